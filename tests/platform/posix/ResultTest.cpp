#include <posix/Result.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using IntResult = posix::Result<int>;

TEST(Result, HoldsWhatItWasGiven)
{
    IntResult value = 7;
    ASSERT_TRUE(value);
    EXPECT_EQ(value.Value(), 7);
    EXPECT_EQ(value.ValueOr(3), 7);

    IntResult failure = posix::Error(ENOENT, "opening x");
    ASSERT_FALSE(failure);
    EXPECT_EQ(failure.Failure().code, ENOENT);
    EXPECT_EQ(failure.Failure().Message(), "opening x");
    EXPECT_EQ(failure.ValueOr(3), 3);
}

// Code that otherwise never throws must not meet a bad_variant_access: the
// wrong question aborts at once, saying what was asked.
TEST(ResultDeathTest, AskingForWhatItDoesNotHoldAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            IntResult failure = posix::Error(EIO);
            (void)failure.Value();
        },
        "posix::Result: Value\\(\\) of a failure");
    EXPECT_DEATH(
        {
            const IntResult failure = posix::Error(EIO);
            (void)failure.Value();
        },
        "Value\\(\\) of a failure");
    EXPECT_DEATH(
        {
            posix::Result<std::string> failure = posix::Error(EIO);
            (void)failure.TakeValue();
        },
        "TakeValue\\(\\) of a failure");
    EXPECT_DEATH(
        {
            IntResult value = 1;
            (void)value.Failure();
        },
        "Failure\\(\\) of a value");
    EXPECT_DEATH(
        {
            IntResult value = 1;
            (void)value.TakeFailure();
        },
        "TakeFailure\\(\\) of a value");
}

}  // namespace
