/*
 * Checks how directories are opened, listed and created on real scratch directories. Walk starts
 * at the directory's own entry and steps with GetNextEntry until the entry stops existing; other
 * tests take a single step to look at one name or path. Failed opens and unset entries are covered
 * too, and must give status codes. Two tests change process-wide state, the current directory and
 * the umask, and put it back before asserting on the results.
 */
#include <storage/Directory.h>
#include <storage/Entry.h>

#include <Scoped.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Walks `dir` the way the program's move step does: from the directory's own
// entry through every next entry, until the entry no longer exists.
std::set<std::string> Walk(BDirectory& dir)
{
    // A set makes the comparison independent of the order in which the file system lists names.
    std::set<std::string> names;
    BEntry entry;
    EXPECT_EQ(dir.GetEntry(&entry), B_OK);
    EXPECT_TRUE(entry.Exists());
    // The guard ends a walk that would never finish; the entry is then still initialised, so the
    // B_NO_INIT check after the loop fails instead of the test hanging.
    for (int guard = 0; entry.Exists() && guard < 100; ++guard) {
        char name[B_FILE_NAME_LENGTH];
        EXPECT_EQ(entry.GetName(name), B_OK);
        names.insert(name);
        (void)dir.GetNextEntry(&entry, false);  // the loop checks the entry
    }
    EXPECT_EQ(entry.InitCheck(), B_NO_INIT);
    return names;
}

TEST(Directory, WalkYieldsFilesSubdirectoriesAndLinksButNotDotEntries)
{
    testsupport::ScratchDir tmp;
    std::string inbox = tmp / "in";
    std::filesystem::create_directory(inbox);
    testsupport::WriteFile(inbox + "/a", "A");
    testsupport::WriteFile(inbox + "/b", "B");
    std::filesystem::create_directory(inbox + "/d");
    // The target does not exist, so this link is listed only if existence is judged on the link
    // itself.
    ASSERT_EQ(::symlink("/nonexistent", (inbox + "/dangling").c_str()), 0);

    BDirectory dir(inbox.c_str());
    ASSERT_EQ(dir.InitCheck(), B_OK);
    // "in" is the directory's own name, which comes from GetEntry at the start of the walk and not
    // from the listing.
    EXPECT_EQ(Walk(dir), (std::set<std::string>{"in", "a", "b", "d", "dangling"}));
    EXPECT_EQ(dir.GetNextEntry(nullptr), B_BAD_VALUE);
}

TEST(Directory, ProbeOpensOnlyRealDirectories)
{
    testsupport::ScratchDir tmp;
    testsupport::WriteFile(tmp / "file", "x");
    std::filesystem::create_directory(tmp / "sub");
    ASSERT_EQ(::symlink((tmp / "sub").c_str(), (tmp / "link-to-sub").c_str()), 0);

    // A link to a directory counts as no directory here: "link-to-sub" must fail although "sub",
    // its target, opens.
    struct Case {
        const char* leaf;
        bool isDirectory;
    } cases[] = {{"file", false}, {"sub", true}, {"link-to-sub", false}, {"missing", false}};
    for (const Case& c : cases) {
        BEntry entry((tmp / c.leaf).c_str());
        BDirectory probe;
        EXPECT_EQ(probe.SetTo(&entry) == B_OK, c.isDirectory) << c.leaf;
        EXPECT_EQ(probe.InitCheck() == B_OK, c.isDirectory) << c.leaf;
    }
    BDirectory probe;
    // An entry that was never set is refused like a path that cannot be opened.
    BEntry unset;
    EXPECT_NE(probe.SetTo(&unset), B_OK);
    EXPECT_EQ(BDirectory().InitCheck(), B_NO_INIT);
}

TEST(Directory, UnopenableInboxGivesAnEntryThatDoesNotExist)
{
    BDirectory dir("/nonexistent/corvane/inbox");
    EXPECT_NE(dir.InitCheck(), B_OK);
    BEntry entry;
    (void)dir.GetEntry(&entry);  // only that it does not crash
    EXPECT_FALSE(entry.Exists());
    // Stepping on from a directory that failed to open reports the end of the listing and leaves
    // the entry unset.
    EXPECT_EQ(dir.GetNextEntry(&entry), B_ENTRY_NOT_FOUND);
    EXPECT_FALSE(entry.Exists());
}

TEST(Directory, LongestLeafNameIsListedWhole)
{
    testsupport::ScratchDir tmp;
    // NAME_MAX is the longest leaf name without its terminator, so the buffer below must have room
    // for one byte more.
    std::string longName(NAME_MAX, 'n');
    testsupport::WriteFile(tmp / longName, "x");
    BDirectory dir(tmp.Path().c_str());
    BEntry entry;
    ASSERT_EQ(dir.GetNextEntry(&entry), B_OK);
    char name[B_FILE_NAME_LENGTH];
    ASSERT_EQ(entry.GetName(name), B_OK);
    EXPECT_EQ(std::string(name), longName);
}

TEST(Directory, RelativePathCountsFromTheCurrentDirectory)
{
    testsupport::ScratchDir tmp;
    std::filesystem::create_directory(tmp / "rel");
    testsupport::WriteFile(tmp / "rel/f", "x");
    std::filesystem::path old = std::filesystem::current_path();
    std::filesystem::current_path(tmp.Path());
    BDirectory dir("rel");
    BEntry entry;
    status_t next = dir.GetNextEntry(&entry);
    // Restored before the first assertion, which could return early and leave later tests in the
    // wrong directory. It also means the path check below runs from elsewhere.
    std::filesystem::current_path(old);
    ASSERT_EQ(next, B_OK);
    std::string path;
    ASSERT_EQ(entry.GetPath(&path), B_OK);
    EXPECT_EQ(path, tmp / "rel/f");
    EXPECT_TRUE(entry.Exists());  // the entry keeps its absolute path
}

TEST(Directory, CreateDirectoryMakesMissingParentsAndLeavesExistingOnes)
{
    testsupport::ScratchDir tmp;
    ASSERT_EQ(::chmod(tmp.Path().c_str(), 0755), 0);
    // A fixed umask makes the modes predictable: 022 takes nothing from 0700, so the new
    // directories must show exactly 0700. It is restored before any assertion can return.
    const mode_t old = ::umask(022);
    const status_t made = create_directory((tmp / "a/b/c").c_str(), 0700);
    // A second call on a finished path succeeds and creates nothing.
    const status_t again = create_directory((tmp / "a/b/c").c_str(), 0700);
    ::umask(old);
    ASSERT_EQ(made, B_OK);
    EXPECT_EQ(again, B_OK);
    using std::filesystem::perms;
    // The parents made on the way get the requested mode too, not just the last directory.
    for (const char* leaf : {"a", "a/b", "a/b/c"})
        EXPECT_EQ(std::filesystem::status(tmp / leaf).permissions(), perms::owner_all) << leaf;
    // The scratch directory existed with 0755 and must keep it, although 0700 was asked for.
    EXPECT_EQ(std::filesystem::status(tmp.Path()).permissions() & perms::all,
              perms::owner_all | perms::group_read | perms::group_exec | perms::others_read |
                  perms::others_exec);

    testsupport::WriteFile(tmp / "file", "x");
    // A plain file is refused both as a parent and as the final component, and its contents
    // survive.
    EXPECT_EQ(create_directory((tmp / "file/sub").c_str(), 0700), B_NOT_A_DIRECTORY);
    EXPECT_EQ(create_directory((tmp / "file").c_str(), 0700), B_NOT_A_DIRECTORY);
    EXPECT_EQ(testsupport::ReadFile(tmp / "file"), "x");
    EXPECT_EQ(create_directory("", 0700), B_BAD_VALUE);
}

}  // namespace
