// Survival under line faults on a smaller stream than the benchmark's: per family and fault kind, in reads
// of 1..64 bytes and of 4 KiB, the message after every fault gets through intact wherever a sound check
// exists, nothing corrupted is dispatched there, and no forged terminal value takes effect.
#include <gtest/gtest.h>

#include "tests/kit/Survival.h"

namespace {

// Faults that no sound check can see: a CSCT sentence carries nothing that tells a cut or flipped message
// from a whole one.
bool Undetectable(kit::EFamily f, kit::EFault k) {
    return f == kit::EFamily::Csct && (k == kit::EFault::Truncated || k == kit::EFault::BitFlip);
}

TEST(Survival, TheMessageAfterEachFaultGetsThrough) {
    for (kit::EFamily f : {kit::EFamily::Cst, kit::EFamily::Csct, kit::EFamily::Ri}) {
        for (kit::EFault k : kit::FaultsOf(f)) {
            for (uint32_t seed : {1u, 2u}) {
                const kit::CFaultStream s = kit::BuildFaultStream(f, k, 300, seed);
                for (int reads : {64, -4096}) {
                    SCOPED_TRACE(::testing::Message() << kit::FamilyName(f) << ", " << kit::FaultName(k) << ", seed "
                                                      << seed << ", reads " << reads);
                    const kit::CSurvival r = kit::RunSurvival(f, s, reads, seed);
                    EXPECT_EQ(r.nForged, 0);
                    if (Undetectable(f, k)) {
                        EXPECT_GE(r.SharePercent(), 90.0);
                        continue;
                    }
                    EXPECT_EQ(r.nAfterFaultIntact, r.nAfterFault);
                    EXPECT_EQ(r.nIntact, r.nMessages);
                    EXPECT_EQ(r.nCorrupted, 0);
                }
            }
        }
    }
}

}  // namespace
