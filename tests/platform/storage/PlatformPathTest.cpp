/*
 * Checks how the root directory is picked from environment variables and how paths below /BeOS are
 * rewritten onto it. Two tests run tables of inputs through the path functions; the last opens a
 * directory by its /BeOS path and reads back a real file. Environment changes are held by scoped
 * objects, so each case sets its own values.
 */
#include <storage/Directory.h>
#include <storage/PlatformPath.h>

#include <Scoped.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace {

using testsupport::ScopedEnv;

TEST(PlatformPath, RootComesFromBeosRootThenXdgDataHomeThenHome)
{
    // A null leaves the variable unset. An empty BEOS_ROOT counts as unset too, a relative
    // XDG_DATA_HOME is skipped, and a trailing slash is dropped: "/h/" gives
    // "/h/.local/share/corvane/root". With nothing set the root is empty.
    struct Case {
        const char* beosRoot;
        const char* xdgData;
        const char* home;
        const char* root;
    } cases[] = {
        {"/tmp/r/", "/x", "/h", "/tmp/r"},
        {"", "/x", "/h", "/x/corvane/root"},
        {nullptr, "relative/ignored", "/h", "/h/.local/share/corvane/root"},
        {nullptr, nullptr, "/h/", "/h/.local/share/corvane/root"},
        {nullptr, nullptr, nullptr, ""},
    };
    for (const Case& c : cases) {
        ScopedEnv a("BEOS_ROOT", c.beosRoot), b("XDG_DATA_HOME", c.xdgData), d("HOME", c.home);
        EXPECT_EQ(storage::PlatformRoot(), c.root) << (c.beosRoot ? c.beosRoot : "(unset)");
    }
}

TEST(PlatformPath, OnlyPathsUnderBeosAreMapped)
{
    ScopedEnv root("BEOS_ROOT", "/tmp/root");
    // The prefix must end at a whole path component, so "/BeOSX/home" passes through unchanged, as
    // do relative paths.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"/BeOS/home/mail/in", "/tmp/root/home/mail/in"},
        {"/BeOS", "/tmp/root"},
        {"/BeOSX/home", "/BeOSX/home"},
        {"/home/user/mail", "/home/user/mail"},
        {"relative/dir", "relative/dir"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(storage::MapPath(c.in), c.out) << c.in;
}

TEST(PlatformPath, DirectoryOpensTheMappedInbox)
{
    testsupport::ScratchDir tmp;
    ScopedEnv root("BEOS_ROOT", tmp.Path().c_str());
    ASSERT_TRUE(storage::MakeDirectories(tmp / "home/mail/in", 0700));
    testsupport::WriteFile(tmp / "home/mail/in/m1", "x");
    BDirectory inbox("/BeOS/home/mail/in");
    ASSERT_EQ(inbox.InitCheck(), B_OK);
    BEntry entry;
    ASSERT_EQ(inbox.GetNextEntry(&entry), B_OK);
    std::string path;
    ASSERT_EQ(entry.GetPath(&path), B_OK);
    // The entry reports the mapped path, not the /BeOS one it was opened by.
    EXPECT_EQ(path, tmp / "home/mail/in/m1");
}

}  // namespace
