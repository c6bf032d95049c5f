// Opening an account's destination directory: only a directory of the
// user's own takes mail, whichever way the path leads there, and what is
// made on the way is made for the user alone.
#include <mail/deliver/OwnPath.h>

#include <Scoped.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// "Another user" for the ownership cases: nobody, nogroup.
constexpr uid_t kOtherUid = 65534;

// Reports failure instead of failing the test, so a first call on a scratch directory can probe
// whether this process may change owners.
bool GiveAway(const fs::path& path)
{
    // lchown acts on the path itself and would not follow a link; the one number serves as both
    // uid and gid.
    return ::lchown(path.c_str(), kOtherUid, kOtherUid) == 0;
}

// One directory layout and what opening a path in it must give: either the exact refusal text or a
// descriptor, with the directories made on the way.
struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;  // prepares the scratch directory
    const char* destDir;                        // relative to it
    const char* refused;                        // nullptr: opened
    // Checked only when the open succeeds, so a case with a refusal leaves it empty.
    std::vector<const char*> made;              // directories the open must make, 0700
    bool foreign = false;                       // needs a directory given to another user
};

// Runs each layout in a scratch directory of its own and compares either the failure's message or
// the opened directory with what the case names.
TEST(OwnPath, OnlyADirectoryOfTheUsersOwnIsOpened)
{
    // The probe decides once which cases can run; without the right to change owners, those marked
    // foreign are passed over and the rest still count.
    const fs::path probe = testsupport::FreshDir("dest-probe");
    const bool canGiveAway = GiveAway(probe);
    const Case cases[] = {
        {"another user's directory open to all",
         [](const fs::path& d) {
             fs::create_directory(d / "victim-mail");
             // Open permissions leave ownership as the only ground for refusal. They are set
             // explicitly because the umask limits the mode of a newly created directory.
             fs::permissions(d / "victim-mail", fs::perms::all);
             EXPECT_TRUE(GiveAway(d / "victim-mail"));
         },
         "victim-mail",
         "belongs to another user",
         {},
         true},
        {"the user's link into another user's directory",
         [](const fs::path& d) {
             // Only `inner` changes hands. The link and the directory above it stay the user's, so
             // the refusal must come from the owner of what the link leads to.
             fs::create_directories(d / "theirs/inner");
             fs::permissions(d / "theirs/inner", fs::perms::all);
             EXPECT_TRUE(GiveAway(d / "theirs/inner"));
             fs::create_directory_symlink(d / "theirs/inner", d / "mail");
         },
         "mail",
         "belongs to another user",
         {},
         true},
        {"the user's link to a directory of their own",
         [](const fs::path& d) {
             fs::create_directory(d / "real");
             fs::create_directory_symlink(d / "real", d / "mail");
         },
         "mail",
         nullptr,
         {}},
        {"missing parents are made",
         [](const fs::path& d) { fs::create_directory(d / "top"); },
         "top/new/sub",
         nullptr,
         {"top/new", "top/new/sub"}},
        {"a dangling link is not made into a directory",
         [](const fs::path& d) { fs::create_directory_symlink(d / "elsewhere", d / "mail"); },
         "mail/sub",
         "a link is in the way",
         {}},
        {"a file in the way",
         [](const fs::path& d) { ::close(::creat((d / "f").c_str(), 0600)); },
         "f/mail",
         "not a directory",
         {}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.foreign && !canGiveAway)
            continue;  // only root can give a directory away
        // The number rises only for cases that run, which gives each of them a directory name of
        // its own.
        const fs::path dir = testsupport::FreshDir("dest-" + std::to_string(++n));
        c.make(dir);
        posix::Result<posix::UniqueFd> opened = mail::deliver::OpenOwnPath((dir / c.destDir).string());
        if (c.refused != nullptr) {
            ASSERT_FALSE(opened.Ok());
            EXPECT_EQ(opened.Failure().Message(), c.refused);
            // Matters for the dangling link: making the missing directory through it would create
            // `elsewhere`, the link's target.
            EXPECT_FALSE(fs::exists(dir / "elsewhere"));
            continue;
        }
        ASSERT_TRUE(opened.Ok()) << opened.Failure().Message();
        const posix::UniqueFd destination = opened.TakeValue();
        ASSERT_TRUE(destination.Valid());
        struct stat st {};
        struct stat expected {};
        ASSERT_EQ(::fstat(destination.Get(), &st), 0);
        // stat follows links, so for the case with a link to the user's own directory the inode to
        // match is that of `real`, not of the link.
        ASSERT_EQ(::stat((dir / c.destDir).c_str(), &expected), 0);
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(st.st_ino, expected.st_ino);
        for (const char* made : c.made)
            EXPECT_EQ(fs::status(dir / made).permissions(), fs::perms::owner_all) << made;
    }
    // Comes after the loop so that the cases which need no change of owner have already been
    // checked when the test is marked skipped.
    if (!canGiveAway)
        GTEST_SKIP() << "the cases of another user's directory need root";
}

}  // namespace
