// Storage for the objects the host hands out and takes back for every message (protocol objects, channel
// definitions). Each thread keeps a few freed blocks of each small size and reuses them, so that a message
// costs no trip through the general allocator. A block freed on another thread joins that thread's blocks.
#pragma once

#include <cstddef>

#include "platform/Export.h"

namespace blockpool {

// n bytes, aligned as operator new aligns them.
VRX_EXPORT void* Allocate(std::size_t n);
// Gives back a block from Allocate(n), with the same n. A class with a virtual destructor that takes its
// storage from here gets the size of the object as it was made, also when deleted through a base pointer.
VRX_EXPORT void Release(void* p, std::size_t n) noexcept;

}  // namespace blockpool
