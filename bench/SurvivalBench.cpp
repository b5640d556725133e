// Survival under line faults: for every family and fault kind, a stream of valid messages with a fault
// before a tenth of them, fed in reads of 1..64 bytes and of 4 KiB. Prints, per row, the share of the
// messages right after a fault that were dispatched intact and how many were not, the share of all messages
// dispatched, the dispatches that match no message sent, and how often a forged address, beam or clock
// setting (from a station's message bytes) took effect.
// Usage: survival_bench [messages per stream (1000)] [seed (1), or FIRST-LAST: the runs of those seeds
// summed]
//                       [v: list, per seed, the messages lost after a fault]
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/kit/Survival.h"

namespace {

void ListLost(uint32_t nSeed, const char* pszReads, const kit::CSurvival& r) {
    for (int i : r.lostAfterFault)
        std::printf("    seed %u, lost in %s reads: message %d\n", nSeed, pszReads, i);
}

}  // namespace

int main(int argc, char** argv) {
    const int nMessages = argc > 1 ? std::atoi(argv[1]) : 1000;
    uint32_t nFirst = 1;
    uint32_t nLast = 1;
    if (argc > 2) {
        nFirst = nLast = static_cast<uint32_t>(std::atoi(argv[2]));
        if (const char* dash = std::strchr(argv[2], '-'))
            nLast = static_cast<uint32_t>(std::atoi(dash + 1));
    }
    const bool bVerbose = argc > 3;
    std::printf(
        "| family | fault | next, 1..64-byte reads | next, 4 KiB reads | lost after a fault (1..64 / 4 KiB) "
        "| "
        "dispatched (1..64 / 4 KiB) | corrupted (1..64 / 4 KiB) | forged (1..64 / 4 KiB) |\n"
        "|---|---|---|---|---|---|---|---|\n");
    for (kit::EFamily f : {kit::EFamily::Cst, kit::EFamily::Csct, kit::EFamily::Ri}) {
        for (kit::EFault k : kit::FaultsOf(f)) {
            kit::CSurvival small;
            kit::CSurvival big;
            for (uint32_t seed = nFirst; seed <= nLast; ++seed) {
                const kit::CFaultStream s = kit::BuildFaultStream(f, k, nMessages, seed);
                const kit::CSurvival rSmall = kit::RunSurvival(f, s, 64, seed);
                const kit::CSurvival rBig = kit::RunSurvival(f, s, -4096, seed);
                small.Add(rSmall);
                big.Add(rBig);
                if (bVerbose) {
                    ListLost(seed, "1..64-byte", rSmall);
                    ListLost(seed, "4 KiB", rBig);
                }
            }
            std::printf("| %s | %s | %.1f %% | %.1f %% | %d / %d | %.1f / %.1f %% | %d / %d | %d / %d |\n",
                        kit::FamilyName(f), kit::FaultName(k), small.NextPercent(), big.NextPercent(),
                        small.Lost(), big.Lost(), small.SharePercent(), big.SharePercent(), small.nCorrupted,
                        big.nCorrupted, small.nForged, big.nForged);
            std::fflush(stdout);
        }
    }
    return 0;
}
