#include <posix/UniqueFd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace {

bool IsOpen(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

// Each descriptor is closed exactly once: by its last owner, never by one
// it was moved away from, never when it is handed back to itself.
TEST(UniqueFdTest, ClosesEachDescriptorOnceByItsLastOwner)
{
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const int a = fds[0], b = fds[1];
    {
        posix::UniqueFd first(a);
        posix::UniqueFd second(std::move(first));
        EXPECT_FALSE(first.Valid());  // NOLINT(bugprone-use-after-move): the moved-from state
        EXPECT_EQ(second.Get(), a);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpragmas"
#pragma GCC diagnostic ignored "-Wself-move"  // the self-move is what this checks
        second = std::move(second);           // self-move keeps it
#pragma GCC diagnostic pop
        EXPECT_TRUE(IsOpen(a));
        second.Reset(a);  // NOLINT(bugprone-use-after-move): after the self-move; same fd: still open
        EXPECT_TRUE(IsOpen(a));

        posix::UniqueFd other(b);
        second = std::move(other);  // closes a, takes b
        EXPECT_FALSE(IsOpen(a));
        EXPECT_EQ(second.Get(), b);
    }
    EXPECT_FALSE(IsOpen(b));
}

TEST(UniqueFdTest, ReleaseGivesUpAndCloseReportsItsError)
{
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    int kept = -1;
    {
        posix::UniqueFd fd(fds[0]);
        kept = fd.Release();
        EXPECT_FALSE(fd.Valid());
    }
    EXPECT_TRUE(IsOpen(kept));
    ::close(kept);

    posix::UniqueFd fd(fds[1]);
    EXPECT_TRUE(fd.Close());
    EXPECT_FALSE(fd.Valid());
    EXPECT_TRUE(fd.Close()) << "closing nothing is no failure";

    // A descriptor someone else closed behind its back shows in Close().
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[1]);
    posix::UniqueFd stale(fds[0]);
    ::close(fds[0]);
    posix::Result<> closed = stale.Close();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.Failure().code, EBADF);
}

}  // namespace
