#include <posix/Files.h>

#include "FullDisk.h"
#include "Scoped.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <atomic>
#include <fstream>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

void Put(const fs::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

std::string Contents(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The delivery renames without replacing: a taken name is EEXIST and
// neither file changes.
TEST(FilesTest, RenameWithoutReplaceKeepsBothFiles)
{
    const fs::path dir = testsupport::FreshDir("files-rename");
    Put(dir / "a", "first");
    Put(dir / "b", "second");
    posix::Result<> refused = posix::RenameAt(AT_FDCWD, dir / "a", AT_FDCWD, dir / "b", posix::Replace::No);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.Failure().code, EEXIST);
    EXPECT_EQ(Contents(dir / "a"), "first");
    EXPECT_EQ(Contents(dir / "b"), "second");

    ASSERT_TRUE(posix::RenameAt(AT_FDCWD, dir / "a", AT_FDCWD, dir / "b"));
    EXPECT_EQ(Contents(dir / "b"), "first");
    EXPECT_FALSE(fs::exists(dir / "a"));
}

// What a name below a directory is, a link counting as itself: the answer
// is a failure only where the question cannot be asked.
TEST(FilesTest, ExistsTellsMissingFromUnanswerable)
{
    const fs::path dir = testsupport::FreshDir("files-exists");
    Put(dir / "file", "x");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    const posix::UniqueFd at = posix::OpenAt(AT_FDCWD, dir, O_RDONLY | O_DIRECTORY).TakeValue();
    struct Case {
        const char* name;
        bool ok;
        bool exists;  // when ok
        int code;     // when not
    };
    const Case cases[] = {
        {"file", true, true, 0},
        {"dangling", true, true, 0},
        {"missing", true, false, 0},
        {"file/below", false, false, ENOTDIR},
    };
    for (const Case& c : cases) {
        const posix::Result<bool> got = posix::ExistsAt(at.Get(), c.name);
        ASSERT_EQ(got.Ok(), c.ok) << c.name;
        if (c.ok)
            EXPECT_EQ(got.Value(), c.exists) << c.name;
        else
            EXPECT_EQ(got.Failure().code, c.code) << c.name;
    }
    posix::Result<posix::UniqueFd> followed = posix::OpenToRead(at.Get(), "dangling");
    ASSERT_FALSE(followed);
    EXPECT_EQ(followed.Failure().code, ELOOP);
}

// Reads end at the file's end, and a link's target is whole however long.
TEST(FilesTest, ReadsStopAtTheEndAndLinksComeWhole)
{
    const fs::path dir = testsupport::FreshDir("files-read");
    Put(dir / "ten", "0123456789");
    const posix::UniqueFd fd = posix::OpenToRead(AT_FDCWD, dir / "ten").TakeValue();
    std::string buffer(100, '\0');
    EXPECT_EQ(posix::ReadAt(fd.Get(), buffer, 4).ValueOr(0), 6u);
    EXPECT_EQ(buffer.substr(0, 6), "456789");
    EXPECT_EQ(posix::ReadAt(fd.Get(), buffer, 10).ValueOr(99), 0u);

    for (const size_t length : {size_t{1}, size_t{255}, size_t{256}, size_t{257}, size_t{3000}}) {
        const std::string target(length, 't');
        const fs::path link = dir / ("link" + std::to_string(length));
        fs::create_symlink(target, link);
        posix::Result<std::string> read = posix::ReadLinkAt(AT_FDCWD, link);
        ASSERT_TRUE(read) << length << ": " << read.Failure().Message();
        EXPECT_EQ(read.Value(), target);
    }
    EXPECT_EQ(posix::ReadLinkAt(AT_FDCWD, dir / "ten").Failure().code, EINVAL);
}

// A full disk is a failure, never a write reported as done.
TEST(FilesTest, WriteAtOnAFullDiskFails)
{
    const fs::path dir = testsupport::FreshDir("files-full") / "disk";
    testing_support::FullDisk disk(dir);
    if (!disk.Mounted())
        GTEST_SKIP() << "no right to mount a tmpfs";
    const posix::UniqueFd fd =
        posix::OpenAt(AT_FDCWD, dir / "mail", O_WRONLY | O_CREAT | O_EXCL, 0600).TakeValue();
    ASSERT_TRUE(disk.Fill());
    posix::Result<> written = posix::WriteAt(fd.Get(), std::string(64 * 1024, 'm'), 0);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.Failure().code, ENOSPC);
}

// Both kinds of lock refuse a second holder at once, without waiting: the
// record lock another process, the whole-file lock another open file.
TEST(FilesTest, LocksRefuseASecondHolder)
{
    const fs::path dir = testsupport::FreshDir("files-lock");
    Put(dir / "box", "");
    const posix::UniqueFd mine = posix::OpenAt(AT_FDCWD, dir / "box", O_RDWR).TakeValue();
    ASSERT_TRUE(posix::TryLock(mine.Get(), posix::Lock::Record));
    ASSERT_TRUE(posix::TryLock(mine.Get(), posix::Lock::Whole));

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = ::open((dir / "box").c_str(), O_RDWR | O_CLOEXEC);
        posix::Result<> record = posix::TryLock(fd, posix::Lock::Record);
        const bool refused = !record && (record.Failure().code == EAGAIN || record.Failure().code == EACCES);
        ::_exit(refused ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the record lock was not refused";

    const posix::UniqueFd second = posix::OpenAt(AT_FDCWD, dir / "box", O_RDWR).TakeValue();
    posix::Result<> whole = posix::TryLock(second.Get(), posix::Lock::Whole);
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.Failure().code, EWOULDBLOCK);
}

// A symbolic link is made as itself (never over a taken name) and resolved
// whole, and a write-back head start works on a file's pages and refuses
// what has none.
TEST(FilesTest, LinksAreMadeAndResolvedAndWritebackNeedsAFile)
{
    const fs::path dir = testsupport::FreshDir("files-symlink");
    Put(dir / "taken", "kept");
    const posix::UniqueFd at = posix::OpenAt(AT_FDCWD, dir, O_RDONLY | O_DIRECTORY).TakeValue();
    ASSERT_TRUE(posix::MakeSymbolicLinkAt("../elsewhere", at.Get(), "link"));
    EXPECT_EQ(posix::ReadLinkAt(at.Get(), "link").ValueOr(""), "../elsewhere");
    posix::Result<> refused = posix::MakeSymbolicLinkAt("x", at.Get(), "taken");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.Failure().code, EEXIST);
    EXPECT_EQ(Contents(dir / "taken"), "kept");

    const posix::UniqueFd file = posix::OpenAt(at.Get(), "taken", O_RDWR).TakeValue();
    ASSERT_TRUE(posix::WriteAt(file.Get(), "written", 0));
    EXPECT_TRUE(posix::StartWriteback(file.Get(), 0, 7));
    EXPECT_EQ(Contents(dir / "taken"), "written");
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const posix::UniqueFd in(ends[0]), out(ends[1]);
    posix::Result<> pipe = posix::StartWriteback(out.Get(), 0, 1);
    ASSERT_FALSE(pipe);
    EXPECT_EQ(pipe.Failure().code, ESPIPE);

    fs::create_directory(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "via");
    const std::string real = fs::canonical(dir / "real");
    EXPECT_EQ(posix::ResolvedPath(dir / "via" / ".." / "via" / ".").ValueOr(""), real);
    EXPECT_EQ(posix::ResolvedPath(dir / "via" / "missing").Failure().code, ENOENT);
}

// Descriptor flags and the working directory.

// A pipe read without waiting says EAGAIN; once blocking again, its flags
// say so too.
TEST(FilesTest, BlockingIsSetAndCleared)
{
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const posix::UniqueFd in(ends[0]), out(ends[1]);
    ASSERT_TRUE(posix::SetBlocking(in.Get(), false));
    char byte = 0;
    posix::Result<size_t> empty = posix::ReadSome(in.Get(), {&byte, 1});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.Failure().code, EAGAIN);
    ASSERT_TRUE(posix::SetBlocking(in.Get(), true));
    EXPECT_EQ(::fcntl(in.Get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(posix::SetBlocking(-1, true).Failure().code, EBADF);
}

// The flags are added to what is set; a closed descriptor is EBADF.
TEST(FilesTest, FlagsAreAddedToADescriptorMadeElsewhere)
{
    posix::UniqueFd read(::open("/dev/null", O_RDONLY));
    posix::UniqueFd write(::open("/dev/null", O_WRONLY | O_APPEND));  // a flag that must stay
    ASSERT_TRUE(read.Valid() && write.Valid());
    ASSERT_TRUE(posix::SetBlocking(write.Get(), false));
    ASSERT_TRUE(posix::SetCloseOnExec(write.Get()));
    EXPECT_EQ(::fcntl(write.Get(), F_GETFL) & (O_NONBLOCK | O_APPEND), O_NONBLOCK | O_APPEND);
    EXPECT_NE(::fcntl(write.Get(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(::fcntl(read.Get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(::fcntl(read.Get(), F_GETFD) & FD_CLOEXEC, 0);

    const int closed = write.Release();
    ::close(closed);
    const std::function<posix::Result<>(int)> setters[] = {
        [](int fd) { return posix::SetBlocking(fd, false); }, posix::SetCloseOnExec};
    for (const auto& set : setters) {
        posix::Result<> failed = set(closed);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.Failure().code, EBADF);
    }
}

// A working directory longer than the first guess comes whole; one that
// was removed is ENOENT.
TEST(FilesTest, CurrentDirectoryIsWholeOrAFailure)
{
    const fs::path before = fs::current_path();
    fs::path deep = testsupport::FreshDir("files-cwd");
    for (int i = 0; i < 12; ++i)
        deep /= std::string(40, static_cast<char>('a' + i));
    fs::create_directories(deep);
    fs::current_path(deep);
    const posix::Result<std::string> whole = posix::CurrentDirectory();
    fs::create_directory(deep / "gone");
    fs::current_path(deep / "gone");
    fs::remove(deep / "gone");
    const posix::Result<std::string> gone = posix::CurrentDirectory();
    fs::current_path(before);
    EXPECT_EQ(whole.ValueOr(""), fs::canonical(deep).string());
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.Failure().code, ENOENT);
}

// The daemon's files: blocking locks, data syncs, second descriptors,
// programs to run.

// A blocking lock waits for the holder (another open file of the same
// file) to let go, and then holds it against the next.
TEST(FilesTest, AWaitedLockIsTakenOnceTheHolderLetsGo)
{
    const fs::path dir = testsupport::FreshDir("files-waitlock");
    Put(dir / "box", "");
    posix::UniqueFd holder = posix::OpenAt(AT_FDCWD, dir / "box", O_RDWR).TakeValue();
    ASSERT_TRUE(posix::TryLock(holder.Get(), posix::Lock::Whole));
    const posix::UniqueFd waiter = posix::OpenAt(AT_FDCWD, dir / "box", O_RDWR).TakeValue();
    std::atomic<bool> taken{false};
    std::thread waiting([&] { taken = posix::WaitForLock(waiter.Get(), posix::Lock::Whole).Ok(); });
    // However long the waiter has waited, it cannot have the lock yet.
    EXPECT_FALSE(taken);
    holder.Reset();
    waiting.join();
    EXPECT_TRUE(taken);
    const posix::UniqueFd third = posix::OpenAt(AT_FDCWD, dir / "box", O_RDWR).TakeValue();
    posix::Result<> refused = posix::TryLock(third.Get(), posix::Lock::Whole);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.Failure().code, EWOULDBLOCK);
}

// A duplicate is the same open file (one position), closed on exec, and
// lives on after the original; a data sync wants a file.
TEST(FilesTest, ADuplicateSharesTheOpenFileAndADataSyncWantsAFile)
{
    const fs::path dir = testsupport::FreshDir("files-duplicate");
    Put(dir / "f", "abcdef");
    posix::UniqueFd original = posix::OpenAt(AT_FDCWD, dir / "f", O_RDWR).TakeValue();
    posix::Result<posix::UniqueFd> copy = posix::Duplicate(original.Get());
    ASSERT_TRUE(copy) << copy.Failure().Message();
    EXPECT_NE(copy.Value().Get(), original.Get());
    EXPECT_NE(::fcntl(copy.Value().Get(), F_GETFD) & FD_CLOEXEC, 0);
    char first[3];
    ASSERT_EQ(posix::ReadSome(original.Get(), first).ValueOr(0), 3U);
    original.Reset();
    char rest[8];
    posix::Result<size_t> got = posix::ReadSome(copy.Value().Get(), rest);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(rest, got.Value()), "def");
    EXPECT_TRUE(posix::SyncData(copy.Value().Get()));
    EXPECT_EQ(posix::Duplicate(-1).Failure().code, EBADF);

    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const posix::UniqueFd in(ends[0]), out(ends[1]);
    posix::Result<> pipe = posix::SyncData(out.Get());
    ASSERT_FALSE(pipe);
    EXPECT_EQ(pipe.Failure().code, EINVAL);
}

// What may be run, links followed; and whether a name exists, with a link
// at its end counted as itself or as what it points to.
TEST(FilesTest, ExecutablesAndNamesAreSeenThroughLinksWhereAsked)
{
    const fs::path dir = testsupport::FreshDir("files-executable");
    Put(dir / "tool", "#!/bin/sh\n");
    fs::permissions(dir / "tool", fs::perms::owner_all);
    Put(dir / "text", "");
    fs::permissions(dir / "text", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_symlink(dir / "tool", dir / "to-tool");
    fs::create_symlink(dir / "missing", dir / "dangling");
    struct Case {
        const char* name;
        bool executable;
        bool exists;        // the link as itself
        bool targetExists;  // what it points to
    };
    const Case cases[] = {
        {"tool", true, true, true},       {"to-tool", true, true, true},
        {"text", false, true, true},  // no execute bit: not even for root
        {"dangling", false, true, false}, {"missing", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(posix::IsExecutable(dir / c.name), c.executable);
        EXPECT_EQ(posix::ExistsAt(AT_FDCWD, dir / c.name).ValueOr(!c.exists), c.exists);
        EXPECT_EQ(posix::ExistsAt(AT_FDCWD, dir / c.name, true).ValueOr(!c.targetExists), c.targetExists);
    }
    EXPECT_FALSE(posix::IsExecutable(""));
}

}  // namespace
