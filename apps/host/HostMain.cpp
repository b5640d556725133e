// beidou-host: the host runner for one BEIDOU channel.
#include "apps/host/HostApp.h"

int main(int argc, char** argv) {
    return RunHost(argc, argv);
}
