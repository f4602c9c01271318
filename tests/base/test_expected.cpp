// What the callers of parses and checks rely on: a value or its reason, and
// neither lost on the way out of a function.

#include "base/Expected.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using pump::Expected;
using pump::fail;

Expected<std::unique_ptr<int>> make(bool ok)
{
    if (!ok)
        return fail("no value");
    return std::make_unique<int>(7);
}

// A move-only value (a server, a socket) comes out of a function and can be
// taken out of the Expected; the reason of a failure comes out whole.
TEST(Expected, MoveOnlyValuesAndReasonsComeOutOfFunctions)
{
    Expected<std::unique_ptr<int>> made = make(true);
    ASSERT_TRUE(made);
    EXPECT_EQ(**made, 7);
    std::unique_ptr<int> taken = std::move(made).value();
    ASSERT_TRUE(taken);
    EXPECT_EQ(*taken, 7);

    const Expected<std::unique_ptr<int>> failed = make(false);
    EXPECT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "no value");
    EXPECT_THROW((void)failed.value(), pump::BadExpectedAccess);
}

// A parse that gives text and fails with text: which one it holds must
// never be decided by the type.
TEST(Expected, ATextValueIsNotMistakenForTheReason)
{
    const auto parse = [](bool ok) -> Expected<std::string> {
        if (!ok)
            return fail(std::string("bad"));
        return std::string("good");
    };
    const Expected<std::string> good = parse(true);
    ASSERT_TRUE(good.has_value());
    EXPECT_EQ(*good, "good");
    EXPECT_EQ(good->size(), 4u);
    const Expected<std::string> bad = parse(false);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "bad");
    EXPECT_EQ(bad.value_or("fallback"), "fallback");
    EXPECT_EQ(good.value_or("fallback"), "good");
}

TEST(Expected, AVoidCheckPassesByDefaultAndCarriesItsReason)
{
    const auto check = [](int n) -> Expected<void> {
        if (n < 0)
            return fail("negative: " + std::to_string(n));
        return {};
    };
    EXPECT_TRUE(check(1));
    EXPECT_NO_THROW(check(1).value());
    const Expected<void> refused = check(-2);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "negative: -2");
    EXPECT_THROW(refused.value(), pump::BadExpectedAccess);
}

// Where words are not enough (which file a TLS problem is about), the reason
// is a type of the caller's.
TEST(Expected, AReasonMayBeAStructure)
{
    struct Problem
    {
        int which;
        std::string why;
    };
    const Expected<void, Problem> refused = fail(Problem{2, "expired"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().which, 2);
    EXPECT_EQ(refused.error().why, "expired");
}

} // namespace
