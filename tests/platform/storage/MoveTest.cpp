/*
 * Moves entries between directories, first within one file system and then onto a separately
 * mounted tmpfs, where a rename cannot work and the file has to be copied. The tests check the
 * status, both ends of the move and the path the entry holds afterwards. Refused moves must leave
 * the source in place and nothing extra at the destination. The mounted tests share a fixture and
 * are skipped where mounting is not permitted.
 */
#include <storage/Directory.h>
#include <storage/Entry.h>

#include <Scoped.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Collects leaf names only, so a test can compare the whole content of a directory and notice any
// stray file.
std::set<std::string> Names(const std::string& dir)
{
    std::set<std::string> names;
    for (const auto& item : std::filesystem::directory_iterator(dir))
        names.insert(item.path().filename().string());
    return names;
}

TEST(Move, ReplacesSameNamedFileOnlyWithClobber)
{
    testsupport::ScratchDir tmp;
    std::filesystem::create_directory(tmp / "in");
    std::filesystem::create_directory(tmp / "dest");
    testsupport::WriteFile(tmp / "in/m", "new");
    testsupport::WriteFile(tmp / "dest/m", "old");
    BDirectory dest((tmp / "dest").c_str());

    BEntry entry((tmp / "in/m").c_str());
    // Without clobber a taken name is an error, and the entry still refers to its source, so the
    // same entry can be moved again below.
    EXPECT_EQ(entry.MoveTo(&dest, nullptr, false), B_FILE_EXISTS);
    EXPECT_EQ(testsupport::ReadFile(tmp / "dest/m"), "old");
    EXPECT_TRUE(entry.Exists());

    ASSERT_EQ(entry.MoveTo(&dest, nullptr, true), B_OK);
    EXPECT_EQ(testsupport::ReadFile(tmp / "dest/m"), "new");
    EXPECT_FALSE(std::filesystem::exists(tmp / "in/m"));
    // After a successful move the entry follows the file to its new path.
    std::string path;
    ASSERT_EQ(entry.GetPath(&path), B_OK);
    EXPECT_EQ(path, tmp / "dest/m");
}

TEST(Move, FailedMoveLeavesTheFileWhereItWas)
{
    testsupport::ScratchDir tmp;
    testsupport::WriteFile(tmp / "m", "x");
    // This directory never opened, so it is no usable destination, just like the null pointer
    // below.
    BDirectory missing((tmp / "no-such-dir").c_str());
    BEntry entry((tmp / "m").c_str());
    EXPECT_NE(entry.MoveTo(&missing, nullptr, true), B_OK);
    EXPECT_NE(entry.MoveTo(nullptr, nullptr, true), B_OK);
    EXPECT_EQ(testsupport::ReadFile(tmp / "m"), "x");
    BEntry unset;
    BDirectory here(tmp.Path().c_str());
    EXPECT_EQ(unset.MoveTo(&here, nullptr, true), B_NO_INIT);
}

// A tmpfs mounted for the test, so that a move crosses file systems.
class OtherFileSystem : public ::testing::Test {
protected:
    // Skipping leaves mounted_ false, so TearDown does not unmount something that was never
    // mounted.
    void SetUp() override
    {
        std::filesystem::create_directory(mount_);
        if (::mount("tmpfs", mount_.c_str(), "tmpfs", 0, "size=16m") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs (needs root)";
        mounted_ = true;
    }
    void TearDown() override
    {
        // TearDown runs before the members are destroyed, so the mount is off the tree before tmp_
        // goes. MNT_DETACH takes it off even while something in it is still open.
        if (mounted_)
            ::umount2(mount_.c_str(), MNT_DETACH);
    }
    testsupport::ScratchDir tmp_;
    // Built from tmp_, so it must stay declared after it: members are initialised in order of
    // declaration.
    std::string mount_ = tmp_ / "other";
    bool mounted_ = false;
};

TEST_F(OtherFileSystem, FileIsCopiedWholeThenRemovedAtItsSource)
{
    // 3 MiB and 17 bytes is 3145745, an odd size, so a copy in blocks of a power of two ends on a
    // partial block. It fits well within the 16 MiB mount.
    std::string body(3 * 1024 * 1024 + 17, 'q');
    testsupport::WriteFile(tmp_ / "m", body);
    // The copy is a new file, so this mode reaches the destination only if the move carries it
    // over.
    ASSERT_EQ(::chmod((tmp_ / "m").c_str(), 0640), 0);
    testsupport::WriteFile(mount_ + "/m", "old");
    BDirectory dest(mount_.c_str());
    BEntry entry((tmp_ / "m").c_str());

    EXPECT_EQ(entry.MoveTo(&dest, nullptr, false), B_FILE_EXISTS);
    EXPECT_EQ(Names(mount_), std::set<std::string>{"m"});  // no temporary left behind
    EXPECT_EQ(testsupport::ReadFile(mount_ + "/m"), "old");

    ASSERT_EQ(entry.MoveTo(&dest, nullptr, true), B_OK);
    EXPECT_EQ(testsupport::ReadFile(mount_ + "/m"), body);
    EXPECT_FALSE(std::filesystem::exists(tmp_ / "m"));
    EXPECT_EQ(Names(mount_), std::set<std::string>{"m"});
    struct stat st;
    ASSERT_EQ(::stat((mount_ + "/m").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(OtherFileSystem, LinksMoveAndDirectoriesStay)
{
    // The target text names nothing that exists; the link must be recreated with the same text,
    // not followed.
    ASSERT_EQ(::symlink("target-text", (tmp_ / "link").c_str()), 0);
    std::filesystem::create_directory(tmp_ / "d");
    BDirectory dest(mount_.c_str());

    BEntry link((tmp_ / "link").c_str());
    ASSERT_EQ(link.MoveTo(&dest, nullptr, true), B_OK);
    EXPECT_EQ(std::filesystem::read_symlink(mount_ + "/link"), "target-text");

    BEntry dir((tmp_ / "d").c_str());
    EXPECT_EQ(dir.MoveTo(&dest, nullptr, true), B_NOT_ALLOWED);
    EXPECT_TRUE(std::filesystem::is_directory(tmp_ / "d"));
    // The refused directory must not leave an empty or partial one at the destination.
    EXPECT_EQ(Names(mount_), std::set<std::string>{"link"});
}

}  // namespace
