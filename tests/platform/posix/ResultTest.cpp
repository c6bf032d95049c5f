/*
 * Checks that posix::Result holds either a value or an error, and that the TRY macro hands a
 * failure up through nested calls. The first tests build results directly and ask them the right
 * and the wrong questions. The later ones chain small steps and count how many ran before the
 * failure came back.
 */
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
    // The fallback 3 differs from the 7 held above, so the two ValueOr checks cannot pass by
    // returning the wrong one.
    EXPECT_EQ(failure.ValueOr(3), 3);
}

// Code that otherwise never throws must not meet a bad_variant_access: the
// wrong question aborts at once, saying what was asked.
TEST(ResultDeathTest, AskingForWhatItDoesNotHoldAborts)
{
    // The threadsafe style runs the test binary anew for each death instead of carrying on in a
    // bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            IntResult failure = posix::Error(EIO);
            (void)failure.Value();
        },
        "posix::Result: Value\\(\\) of a failure");
    // Value() is asked of a const result here, which may pick a different overload than the call
    // above.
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

namespace {

posix::Result<int> Half(int n)
{
    // Comparing with 0 also catches negative odd numbers, where the remainder is -1.
    if (n % 2 != 0)
        return posix::Error(EINVAL, "odd: " + std::to_string(n));
    return n / 2;
}

posix::Result<> Even(int n)
{
    if (n % 2 != 0)
        return posix::Error(EDOM);
    return {};
}

// The steps after a failed one never run: `*reached` counts the steps taken.
posix::Result<int> Quarter(int n, int* reached)
{
    // On failure TRY returns from Quarter at once, so the count below stays untouched; on success
    // it yields the value, as the next use shows.
    TRY(Even(n));
    ++*reached;
    const int half = TRY(Half(n));
    ++*reached;
    return TRY(Half(half));
}

TEST(Result, TryPassesTheFirstFailureOn)
{
    struct Case {
        int n;
        bool ok;
        int value;  // when ok
        int code;   // when not
        int reached;
    };
    // 8 passes Even, halves to 4, then to 2. 6 passes Even and halves to 3, which the last Half
    // refuses after both counts. 3 fails in Even, whose EDOM tells it apart from Half's EINVAL.
    const Case cases[] = {
        {8, true, 2, 0, 2},
        {6, false, 0, EINVAL, 2},  // the second Half fails
        {3, false, 0, EDOM, 0},    // the void step fails first
    };
    for (const Case& c : cases) {
        int reached = 0;
        const posix::Result<int> got = Quarter(c.n, &reached);
        ASSERT_EQ(got.Ok(), c.ok) << c.n;
        if (c.ok)
            EXPECT_EQ(got.Value(), c.value);
        else
            EXPECT_EQ(got.Failure().code, c.code) << c.n;
        EXPECT_EQ(reached, c.reached) << c.n;
    }
    int reached = 0;
    // The text names 3, the half of 6, so the inner error arrives with its message intact.
    EXPECT_EQ(Quarter(6, &reached).Failure().Message(), "odd: 3");
}

}  // namespace
