/*
 * A minimal test that passes once the test program builds and runs.
 */
#include "support/TestHost.h"
TEST(Smoke, Builds) { EXPECT_TRUE(true); }
