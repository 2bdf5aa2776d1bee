#include <gtest/gtest.h>
#include "core/error.hpp"
TEST(Smoke, Display) { EXPECT_EQ(zorv::Error::io("x").display(), "IO error: x"); }
