/*
 * Runs posix::OpenOwnDirectory, CheckOwn and CheckPrivate against real directories built afresh
 * for each test. OpenOwnDirectory walks a relative path below a base, given either as a path or as
 * an open descriptor, and yields a descriptor of the last component or a failure with an errno
 * code and a text. The tests check both that answer and what the walk left on disk, since a
 * refusal must not create anything on its way. The two checks take a descriptor that is already
 * open, plus the name to use for it.
 */
#include <posix/OwnDirectory.h>

#include "Scoped.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

constexpr uid_t kOtherUid = 65534;  // nobody

// Whatever is left at `dir`/path after the call, for the checks below.
bool IsOwnDirectory(const fs::path& path)
{
    struct stat st {};
    // lstat() does not follow a link in the last component, so a symbolic link to a directory of
    // ours does not count as one.
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

// Missing components are made with the mode asked for, present ones are
// entered, and the descriptor is the last one's.
TEST(OwnDirectoryTest, MakesWhatIsMissingAndOpensTheLast)
{
    const fs::path base = testsupport::FreshDir("own-make");
    fs::create_directory(base / "home");
    // The doubled slash, the "." and the trailing slash add no components: the walk is home, mail,
    // in. Only home exists beforehand, so one call covers both entering and making.
    posix::Result<posix::UniqueFd> dir = posix::OpenOwnDirectory(base.string(), "home//mail/./in/", 0700);
    ASSERT_TRUE(dir) << dir.Failure().Message();
    EXPECT_TRUE(IsOwnDirectory(base / "home" / "mail" / "in"));
    EXPECT_EQ(fs::status(base / "home" / "mail").permissions(), fs::perms::owner_all);
    // Making an entry relative to the descriptor and finding it under "in" proves which directory
    // was opened.
    ASSERT_EQ(::mkdirat(dir.Value().Get(), "here", 0700), 0);
    EXPECT_TRUE(fs::is_directory(base / "home" / "mail" / "in" / "here"));

    // With createBase off, a missing base is a failure with ENOENT and stays missing.
    posix::Result<posix::UniqueFd> missing =
        posix::OpenOwnDirectory((base / "none").string(), "in", 0700, /*createBase=*/false);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.Failure().code, ENOENT);
    EXPECT_FALSE(fs::exists(base / "none"));
}

// Whatever another user could plant where a directory of ours belongs is
// refused with its own reason, naming the component, and nothing is made
// through it.
TEST(OwnDirectoryTest, RefusesWhatIsPlantedInTheWay)
{
    const fs::path base = testsupport::FreshDir("own-planted");
    const fs::path elsewhere = testsupport::FreshDir("own-elsewhere");
    fs::create_directory(base / "a");
    fs::create_directory_symlink(elsewhere, base / "a" / "link");
    // The target does not exist, so a check that followed the link would take the component for
    // missing. Anything made through it would show up in elsewhere.
    fs::create_directory_symlink(elsewhere / "new", base / "a" / "dangling");
    testsupport::WriteFile(base / "a" / "file", "x");
    fs::create_directory(base / "a" / "parent");

    // The text names the path only as far as the component that stopped the walk: "a/link/in"
    // fails at "a/link". In the last case a/parent is a real directory, so the EINVAL is due to
    // the ".." itself.
    const struct {
        const char* relative;
        int error;
        const char* words;
    } cases[] = {
        {"a/link/in", ELOOP, "a/link: is a symbolic link"},
        {"a/dangling/in", ELOOP, "a/dangling: is a symbolic link"},
        {"a/file/in", ENOTDIR, "a/file: is not a directory"},
        {"a/parent/../link", EINVAL, "a/parent/..: leaves its parent"},
    };
    // With a descriptor as base, the texts start at the relative path; with a path as base, they
    // start with that path.
    posix::UniqueFd baseFd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (const auto& c : cases) {
        posix::Result<posix::UniqueFd> dir = posix::OpenOwnDirectory(baseFd.Get(), c.relative, 0700);
        ASSERT_FALSE(dir) << c.relative;
        EXPECT_EQ(dir.Failure().code, c.error) << c.relative;
        EXPECT_EQ(dir.Failure().what, c.words);
    }
    EXPECT_TRUE(fs::is_empty(elsewhere)) << "something was made through a link";
}

// A directory of another user is refused wherever it stands, and so is
// one that others may enter where it must be private.
TEST(OwnDirectoryTest, AnotherUsersDirectoryIsNeverOurs)
{
    // Giving a directory away with chown() takes privilege, so an ordinary user's run skips this
    // test.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give a directory to another user";
    const fs::path base = testsupport::FreshDir("own-theirs");
    fs::create_directories(base / "theirs");
    ASSERT_EQ(::chown((base / "theirs").c_str(), kOtherUid, kOtherUid), 0);

    posix::Result<posix::UniqueFd> below = posix::OpenOwnDirectory(base.string(), "theirs/in", 0700);
    ASSERT_FALSE(below);
    EXPECT_EQ(below.Failure().code, EPERM);
    EXPECT_EQ(below.Failure().what, base.string() + "/theirs: belongs to another user");
    EXPECT_FALSE(fs::exists(base / "theirs" / "in"));

    posix::UniqueFd theirs(::open((base / "theirs").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_EQ(posix::CheckOwn(theirs.Get(), "theirs").Failure().code, EPERM);
    EXPECT_EQ(posix::CheckPrivate(theirs.Get(), "theirs").Failure().code, EPERM);
}

// Ownership and privacy are separate questions: the same directory of ours passes CheckOwn while
// CheckPrivate still refuses it.
TEST(OwnDirectoryTest, PrivateMeansNobodyElseMayEnter)
{
    const fs::path base = testsupport::FreshDir("own-private");
    fs::create_directory(base / "open");
    // Mode 0710: the group may pass through but neither list nor write, and that single bit is
    // enough to be refused.
    fs::permissions(base / "open", fs::perms::owner_all | fs::perms::group_exec);
    posix::UniqueFd open(::open((base / "open").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_TRUE(posix::CheckOwn(open.Get(), "open"));
    posix::Result<> shared = posix::CheckPrivate(open.Get(), "open");
    ASSERT_FALSE(shared);
    EXPECT_EQ(shared.Failure().code, EPERM);
    // The descriptor opened before the change is checked again, so the answer must follow the
    // current mode, not the one at opening.
    fs::permissions(base / "open", fs::perms::owner_all);
    EXPECT_TRUE(posix::CheckPrivate(open.Get(), "open"));

    testsupport::WriteFile(base / "file", "x");
    // The file is ours, so ENOTDIR comes from its type and not from its owner.
    posix::UniqueFd file(::open((base / "file").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(posix::CheckOwn(file.Get(), "file").Failure().code, ENOTDIR);
}

}  // namespace
