/*
 * Creates files that have no directory entry, writes them through their descriptors and gives them
 * a name only afterwards. The one test takes two such files through a fresh directory: the first
 * is dropped unnamed, the second is refused a name in use and then gets a free one. The
 * directory's descriptor stays open throughout, since both opening and naming take it.
 */
#include <posix/Io.h>
#include <posix/UniqueFd.h>

#include "Scoped.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

// Directory iterators skip "." and "..", so an empty directory counts as 0.
size_t Entries(const fs::path& dir)
{
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// A file without a name is seen by nobody until it is named, never takes
// another file's name, and is gone when closed unnamed (as after a crash).
TEST(NewFileTest, IsInvisibleUntilNamedAndNeverReplacesAName)
{
    const fs::path dir = testsupport::FreshDir("new-file");
    posix::UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(d.Valid());
    {
        // The result owns the descriptor; leaving this scope closes it before the entries are
        // counted again.
        posix::Result<posix::NewFile> f = posix::OpenNewFile(d.Get(), "m1");
        ASSERT_TRUE(f) << f.Failure().Message();
        EXPECT_FALSE(f.Value().named) << "this file system makes files without a name";
        ASSERT_TRUE(posix::WriteAll(f.Value().fd.Get(), "never named"));
        EXPECT_EQ(Entries(dir), 0u);
    }
    EXPECT_EQ(Entries(dir), 0u);

    testsupport::WriteFile(dir / "taken", "the first");
    posix::Result<posix::NewFile> file = posix::OpenNewFile(d.Get(), "m2");
    ASSERT_TRUE(file);
    const int f = file.Value().fd.Get();
    ASSERT_TRUE(posix::WriteAll(f, "the message"));
    posix::Result<> taken = posix::NameNewFile(f, d.Get(), "taken");
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.Failure().code, EEXIST);
    EXPECT_EQ(testsupport::ReadFile(dir / "taken"), "the first");
    // The refusal must leave the descriptor usable, because the same file is named again here.
    ASSERT_TRUE(posix::NameNewFile(f, d.Get(), "m2"));
    EXPECT_EQ(testsupport::ReadFile(dir / "m2"), "the message");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "m2").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_nlink, 1u);
}

}  // namespace
