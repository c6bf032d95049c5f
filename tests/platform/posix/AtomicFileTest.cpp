#include <posix/AtomicFile.h>
#include <posix/UniqueFd.h>

#include "FullDisk.h"
#include "Scoped.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

size_t Entries(const fs::path& dir)
{
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

posix::UniqueFd OpenDir(const fs::path& dir)
{
    return posix::UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

unsigned ModeOf(const fs::path& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : ~0u;
}

// A link planted at the name is replaced by the file, never written
// through: what it points at stays as it was.
TEST(AtomicFileTest, ALinkAtTheNameIsReplacedNeverFollowed)
{
    const fs::path dir = testsupport::FreshDir("atomic-link");
    const fs::path theirs = testsupport::FreshDir("atomic-link-target") / "theirs";
    testsupport::WriteFile(theirs, "their file");
    fs::create_symlink(theirs, dir / "accounts");
    posix::UniqueFd d = OpenDir(dir);
    ASSERT_TRUE(d.Valid());

    posix::Result<void, posix::WriteError> written = posix::WriteFileAt(d.Get(), "accounts", "ours");
    ASSERT_TRUE(written) << written.Failure().code;
    EXPECT_FALSE(fs::is_symlink(dir / "accounts"));
    EXPECT_EQ(testsupport::ReadFile(dir / "accounts"), "ours");
    EXPECT_EQ(testsupport::ReadFile(theirs), "their file");
    EXPECT_EQ(ModeOf(dir / "accounts"), 0600u);
    EXPECT_EQ(Entries(dir), 1u) << "a temporary was left behind";
}

// The new file has the mode asked for, or that of the file it replaces,
// whatever the umask says.
TEST(AtomicFileTest, TheNewFileTakesItsModeNotTheUmasks)
{
    const fs::path dir = testsupport::FreshDir("atomic-mode");
    posix::UniqueFd d = OpenDir(dir);
    const mode_t old = ::umask(0777);
    posix::Result<void, posix::WriteError> plain = posix::WriteFileAt(d.Get(), "plain", "1", {.mode = 0640});
    testsupport::WriteFile(dir / "like", "0");
    ::chmod((dir / "like").c_str(), 0604);
    struct stat like {};
    ::stat((dir / "like").c_str(), &like);
    posix::Result<void, posix::WriteError> same = posix::WriteFileAt(d.Get(), "like", "1", {.like = &like});
    ::umask(old);
    ASSERT_TRUE(plain);
    ASSERT_TRUE(same);
    EXPECT_EQ(ModeOf(dir / "plain"), 0640u);
    EXPECT_EQ(ModeOf(dir / "like"), 0604u);
}

// Two writers replace the same file while a third reads it: every read
// sees one whole version, never a mix or a short file, and no temporary
// outlives its writer.
TEST(AtomicFileTest, ReadersSeeOneWholeVersionWhileOthersReplaceIt)
{
    const fs::path dir = testsupport::FreshDir("atomic-race");
    posix::UniqueFd d = OpenDir(dir);
    constexpr size_t kBytes = 64 * 1024;  // more than one write and one page
    constexpr int kWrites = 40;
    const std::string a(kBytes, 'a'), b(kBytes, 'b');
    ASSERT_TRUE(posix::WriteFileAt(d.Get(), "shared", a));
    std::atomic<int> failures{0};
    auto writer = [&](const std::string& text) {
        for (int i = 0; i < kWrites; ++i)
            if (!posix::WriteFileAt(d.Get(), "shared", text))
                ++failures;
    };
    std::thread first(writer, std::cref(a)), second(writer, std::cref(b));
    int mixed = 0;
    for (int i = 0; i < 4 * kWrites; ++i) {
        posix::Result<std::string> read = posix::ReadFileAt(d.Get(), "shared", 2 * kBytes);
        if (!read || (read.Value() != a && read.Value() != b))
            ++mixed;
    }
    first.join();
    second.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(mixed, 0);
    EXPECT_EQ(Entries(dir), 1u);
}

// A failed write leaves the old file as it was and nothing beside it: a
// directory in the way of the rename, a disk that fills up.
TEST(AtomicFileTest, AFailureLeavesTheOldFileAndNoTemporary)
{
    const fs::path dir = testsupport::FreshDir("atomic-fail");
    fs::create_directories(dir / "busy" / "inside");
    posix::UniqueFd d = OpenDir(dir);
    posix::Result<void, posix::WriteError> renamed = posix::WriteFileAt(d.Get(), "busy", "text");
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.Failure().step, posix::WriteError::Step::Rename);
    EXPECT_TRUE(fs::is_directory(dir / "busy" / "inside"));
    EXPECT_EQ(Entries(dir), 1u);

    testing_support::FullDisk disk(dir / "small");
    if (!disk.Mounted())
        GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    posix::UniqueFd small = OpenDir(dir / "small");
    ASSERT_TRUE(posix::WriteFileAt(small.Get(), "file", "the old text"));
    ASSERT_TRUE(disk.Fill());
    posix::Result<void, posix::WriteError> full =
        posix::WriteFileAt(small.Get(), "file", std::string(16384, 'n'));
    ASSERT_FALSE(full);
    EXPECT_EQ(full.Failure().step, posix::WriteError::Step::Write);
    EXPECT_EQ(full.Failure().code, ENOSPC);
    EXPECT_EQ(testsupport::ReadFile(dir / "small" / "file"), "the old text");
    EXPECT_EQ(Entries(dir / "small"), 2u) << "only the file and the filler";
}

// What ReadFileAt() refuses: a link (not followed), a FIFO (which would
// block an open or a read for ever), a directory, a file over the limit;
// a file of exactly the limit is read.
TEST(AtomicFileTest, ReadsOnlyARegularFileWithinItsLimit)
{
    const fs::path dir = testsupport::FreshDir("atomic-read");
    testsupport::WriteFile(dir / "file", "12345678");
    fs::create_symlink(dir / "file", dir / "link");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_directory(dir / "dir");
    posix::UniqueFd d = OpenDir(dir);

    const struct {
        const char* name;
        size_t limit;
        int error;
    } cases[] = {
        {"file", 8, 0},      {"file", 7, EFBIG}, {"link", 8, ELOOP},
        {"fifo", 8, EINVAL}, {"dir", 8, EINVAL}, {"missing", 8, ENOENT},
    };
    for (const auto& c : cases) {
        posix::Result<std::string> read = posix::ReadFileAt(d.Get(), c.name, c.limit);
        EXPECT_EQ(read ? 0 : read.Failure().code, c.error) << c.name << " limit " << c.limit;
        if (read) {
            EXPECT_EQ(read.Value(), "12345678");
        }
    }
}

}  // namespace
