/*
 * Checks that an errno value turns into the system's description followed by its number, including
 * a code the system does not know.
 */
#include <quenfold/common/os_error.hpp>

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(OsError, DescriptionThenCode) {
    EXPECT_EQ(quenfold::common::os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(quenfold::common::os_error_text(EACCES), "Permission denied (os error 13)");
    EXPECT_EQ(quenfold::common::os_error_text(99999), "Unknown error 99999 (os error 99999)");
}

} // namespace
