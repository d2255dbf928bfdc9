#include <quenfold/common/result.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace qc = quenfold::common;

namespace {

struct Fault {
    std::string text;
};

qc::Result<std::unique_ptr<int>, Fault> make(bool ok, int value) {
    if (!ok) {
        return qc::unexpected(Fault{"made nothing"});
    }
    return std::make_unique<int>(value);
}

qc::Result<int, Fault> doubled(bool ok) {
    QF_TRY_ASSIGN(auto made, make(ok, 21));
    return *made * 2;
}

qc::Result<void, Fault> check(bool first, bool second, int& reached) {
    QF_TRY(make(first, 1));
    reached = 1;
    std::unique_ptr<int> later;
    QF_TRY_ASSIGN(later, make(second, 2));
    reached = *later;
    return {};
}

TEST(Result, TryPassesValuesOnAndReturnsTheFirstError) {
    EXPECT_EQ(doubled(true).value(), 42);
    EXPECT_EQ(doubled(false).error().text, "made nothing");

    int reached = 0;
    EXPECT_TRUE(check(true, true, reached).has_value());
    EXPECT_EQ(reached, 2);
    reached = 0;
    EXPECT_EQ(check(false, true, reached).error().text, "made nothing");
    EXPECT_EQ(reached, 0);
    EXPECT_EQ(check(true, false, reached).error().text, "made nothing");
    EXPECT_EQ(reached, 1);
}

} // namespace
