#include <gtest/gtest.h>
TEST(OsError, Placeholder) {}
