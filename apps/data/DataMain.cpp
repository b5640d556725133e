// beidou-data's entry point.
#include <unistd.h>

#include <iostream>

#include "apps/data/DataApp.h"

// Hands the arguments, the standard streams and whether stdout is a terminal to RunData.
int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    return RunData(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr, isatty(1) == 1);
}
