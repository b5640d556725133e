// Survival under line faults: for every family and fault kind, a stream of valid messages with a fault
// before a tenth of them, fed in reads of 1..64 bytes and of 4 KiB. Prints, per row, the share of the
// messages right after a fault that were dispatched intact, the share of all messages dispatched, the
// dispatches that match no message sent, and how often a forged address, beam or clock setting (from a
// station's message bytes) took effect.
// Usage: survival_bench [messages per stream (1000)] [seed (1)] [v: list the messages lost after a fault]
#include <cstdio>
#include <cstdlib>

#include "tests/kit/Survival.h"

int main(int argc, char** argv) {
    const int nMessages = argc > 1 ? std::atoi(argv[1]) : 1000;
    const uint32_t nSeed = argc > 2 ? static_cast<uint32_t>(std::atoi(argv[2])) : 1;
    const bool bVerbose = argc > 3;
    std::printf(
        "| family | fault | next, 1..64-byte reads | next, 4 KiB reads | dispatched (1..64 / 4 KiB) | "
        "corrupted (1..64 / 4 KiB) | forged (1..64 / 4 KiB) |\n|---|---|---|---|---|---|---|\n");
    for (kit::EFamily f : {kit::EFamily::Cst, kit::EFamily::Csct, kit::EFamily::Ri}) {
        for (kit::EFault k : kit::FaultsOf(f)) {
            const kit::CFaultStream s = kit::BuildFaultStream(f, k, nMessages, nSeed);
            const kit::CSurvival small = kit::RunSurvival(f, s, 64, nSeed);
            const kit::CSurvival big = kit::RunSurvival(f, s, -4096, nSeed);
            std::printf("| %s | %s | %.1f %% | %.1f %% | %.1f / %.1f %% | %d / %d | %d / %d |\n",
                        kit::FamilyName(f), kit::FaultName(k), small.NextPercent(), big.NextPercent(),
                        small.SharePercent(), big.SharePercent(), small.nCorrupted, big.nCorrupted,
                        small.nForged, big.nForged);
            if (bVerbose) {
                for (int i : small.lostAfterFault)
                    std::printf("    lost in 1..64-byte reads: message %d\n", i);
                for (int i : big.lostAfterFault) std::printf("    lost in 4 KiB reads: message %d\n", i);
            }
            std::fflush(stdout);
        }
    }
    return 0;
}
