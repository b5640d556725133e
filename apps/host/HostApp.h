// beidou-host: parses the options, builds the configuration model from them or from the file, validates it
// and runs the host object with its standard-input commands.
#pragma once

#include "apps/common/Options.h"
#include "host/config/Config.h"

// The one channel of the command-line options as a configuration model (not yet completed).
config::Config ConfigFromOptions(const CHostOptions& opt);

int RunHost(int argc, char** argv);
