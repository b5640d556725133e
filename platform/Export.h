// Symbol visibility for the shared libraries: the host library exports its interfaces, the module only its
// entry.
#pragma once

#define VRX_EXPORT __attribute__((visibility("default")))
