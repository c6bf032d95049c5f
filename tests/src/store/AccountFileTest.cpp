// The account file: what the reader makes of a file's bytes (well-formed or
// not), the round trip, and the writer's guarantees: replace or keep, and
// never into or through anything of another user's.
#include "store/AccountFile.h"

#include "FullDisk.h"

#include <Scoped.h>
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Record = std::array<std::string, 5>;

// "Another user" for the ownership cases: nobody, nogroup.
constexpr uid_t kOtherUid = 65534;
constexpr gid_t kOtherGid = 65534;

// Every field must hold its terminator within its width.
void ExpectTerminated(const Eintrag& e)
{
    // The search stops at the field's own width, so a field without its terminator is reported
    // here instead of being read on into the next one.
    EXPECT_NE(std::memchr(e.name, 0, sizeof e.name), nullptr);
    EXPECT_NE(std::memchr(e.user, 0, sizeof e.user), nullptr);
    EXPECT_NE(std::memchr(e.password, 0, sizeof e.password), nullptr);
    EXPECT_NE(std::memchr(e.popHost, 0, sizeof e.popHost), nullptr);
    EXPECT_NE(std::memchr(e.destDir, 0, sizeof e.destDir), nullptr);
}

// Runs the reader over a file's bytes until it reports no further record. One Eintrag serves for
// the whole run, so a field the reader leaves alone would show the previous record's value: for
// "a, u, p, h, d, b, ub" the second record must come out as b, ub and three empty fields, not with
// p, h and d again.
std::vector<Record> Read(const std::string& bytes)
{
    store::BufferSource source(bytes);
    std::vector<Record> records;
    Eintrag e;
    // The fill byte is not zero, so in the first record a field left without a terminator has no
    // chance zero for ExpectTerminated to find.
    std::memset(&e, 0x55, sizeof e);  // no field may rely on a zeroed record
    while (store::ReadRecord(source, e)) {
        ExpectTerminated(e);
        // Turning a field into a string stops at its first NUL, so whatever lies behind the
        // terminator is not compared.
        records.push_back({e.name, e.user, e.password, e.popHost, e.destDir});
    }
    return records;
}

// The way back from Read: packs the strings into an Eintrag and has the program's own writer turn
// it into text. A value longer than its field is cut without notice, so a round trip can be
// expected only of values that fit.
std::string Format(const std::vector<Record>& records)
{
    std::string out;
    for (const Record& r : records) {
        // Zeroed afresh for each record. The copies below stop one byte short of the field's
        // width, so the last byte stays zero and ends the value, and nothing of a longer value
        // from the record before is left over.
        Eintrag e{};
        std::memcpy(e.name, r[0].data(), std::min(r[0].size(), sizeof e.name - 1));
        std::memcpy(e.user, r[1].data(), std::min(r[1].size(), sizeof e.user - 1));
        std::memcpy(e.password, r[2].data(), std::min(r[2].size(), sizeof e.password - 1));
        std::memcpy(e.popHost, r[3].data(), std::min(r[3].size(), sizeof e.popHost - 1));
        std::memcpy(e.destDir, r[4].data(), std::min(r[4].size(), sizeof e.destDir - 1));
        // Adds to what is already in the string, so the records stand one after another as in a
        // file.
        store::FormatRecord(e, out);
    }
    return out;
}

// A literal with its embedded NULs; the terminator the compiler adds is not part of it.
template <size_t N>
std::string Bytes(const char (&text)[N])
{
    // The length is passed because a string made from the pointer alone would end at the first
    // NUL. "\0x\nu\n\n\n\n" has N = 9 with the compiler's terminator and gives 8 bytes, the first
    // of them NUL.
    return std::string(text, N - 1);
}

// A record is five lines in the order name, user, password, host, directory. The table pins down
// what happens when lines are missing, too long or hold odd bytes; above all, an over-long line
// must be consumed to its LF, or the following fields would slip by one.
TEST(AccountFileReader, ReadsRecordsByTheFormatsRules)
{
    const std::string h63(63, 'h');
    const std::string n31(31, 'n');
    // One byte short of a full name, so a two-byte sequence after it straddles the limit: 30 + 2 =
    // 32 bytes, of which 31 fit. The half that would fit is dropped too, and 30 bytes remain.
    const std::string e30(30, 'e');
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<Record> records;
    };
    // Some rows differ by a single byte. An LF after a complete record starts another, empty
    // record, while a file ending right after the fifth LF has none to add. In the UTF-8 rows 29 +
    // 2 bytes fit the name exactly and stay, 29 + 3 fall back to 29, and 28 + 4 to 28. Forty stray
    // continuation bytes have no lead byte to fall back to, so 31 of them are kept.
    const Case cases[] = {
        {"empty file", "", {}},
        {"three records",
         "a\nua\npa\nha\nda\nb\nub\npb\nhb\ndb\nc\nuc\npc\nhc\ndc\n",
         {{"a", "ua", "pa", "ha", "da"}, {"b", "ub", "pb", "hb", "db"}, {"c", "uc", "pc", "hc", "dc"}}},
        {"last line without its LF", "a\nu\np\nh\nd", {{"a", "u", "p", "h", "d"}}},
        {"record cut after two lines",
         "a\nu\np\nh\nd\nb\nub\n",
         {{"a", "u", "p", "h", "d"}, {"b", "ub", "", "", ""}}},
        {"extra empty line", "a\nu\np\nh\nd\n\n", {{"a", "u", "p", "h", "d"}, {"", "", "", "", ""}}},
        {"empty fields keep the next record in step",
         "new\n\n\n\n\nb\nu\np\nh\nd\n",
         {{"new", "", "", "", ""}, {"b", "u", "p", "h", "d"}}},
        {"two records with the same name",
         "x\n1\n\n\n\nx\n2\n\n\n\n",
         {{"x", "1", "", "", ""}, {"x", "2", "", "", ""}}},
        {"spaces belong to the value", " a \n u\np \n\n\n", {{" a ", " u", "p ", "", ""}}},
        {"CR is a byte of the value", "a\r\nu\r\n\r\n\n\n", {{"a\r", "u\r", "\r", "", ""}}},
        {"63 bytes in lines 4 and 5 are read whole",
         "a\n\n\n" + h63 + "\n" + h63 + "\n",
         {{"a", "", "", h63, h63}}},
        {"64 bytes in line 4 keep 63, next record in step",
         "a\n\n\n" + h63 + "X\nd\nb\n\n\n\n\n",
         {{"a", "", "", h63, "d"}, {"b", "", "", "", ""}}},
        {"32 bytes in line 1 keep 31", n31 + "X\nu\n\n\n\n", {{n31, "u", "", "", ""}}},
        {"31, 32 and 63 bytes of user name and password are read whole",
         "a\n" + std::string(31, 'u') + "\n" + std::string(32, 'p') + "\n\n\nb\n" + std::string(63, 'u') +
             "\n" + std::string(63, 'p') + "\n\n\n",
         {{"a", std::string(31, 'u'), std::string(32, 'p'), "", ""},
          {"b", std::string(63, 'u'), std::string(63, 'p'), "", ""}}},
        {"64 bytes of user name and password keep 63, next record in step",
         "a\n" + std::string(64, 'u') + "\n" + std::string(64, 'p') + "\n\n\nb\n",
         {{"a", std::string(63, 'u'), std::string(63, 'p'), "", ""}, {"b", "", "", "", ""}}},
        {"a very long line keeps its field's bytes, drops the rest",
         std::string(5000, 'n') + "\nu\n\n\n\nb\n",
         {{n31, "u", "", "", ""}, {"b", "", "", "", ""}}},
        {"NUL ends the value, the rest of its line is dropped",
         Bytes("ab\0cd\nu\0\n\n\n\n"),
         {{"ab", "u", "", "", ""}}},
        {"NUL first gives an empty value", Bytes("\0x\nu\n\n\n\n"), {{"", "u", "", "", ""}}},
        {"a cut does not split a two-byte sequence",
         e30 + "\xC3\xA9"
               "\nu\n\n\n\n",
         {{e30, "u", "", "", ""}}},
        {"a whole sequence that fits is kept",
         std::string(29, 'e') + "\xC3\xA9"
                                "X\n\n\n\n\n",
         {{std::string(29, 'e') + "\xC3\xA9", "", "", "", ""}}},
        {"a cut does not split a three-byte sequence",
         std::string(29, 'e') + "\xE2\x82\xAC"
                                "\n\n\n\n\n",
         {{std::string(29, 'e'), "", "", "", ""}}},
        {"a cut does not split a four-byte sequence",
         std::string(28, 'e') + "\xF0\x9F\x98\x80"
                                "\n\n\n\n\n",
         {{std::string(28, 'e'), "", "", "", ""}}},
        {"stray continuation bytes are bytes like any other",
         std::string(40, '\x80') + "\n\n\n\n\n",
         {{std::string(31, '\x80'), "", "", "", ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A mismatch does not stop the loop, so one run shows all the rows that fail.
        EXPECT_EQ(Read(c.bytes), c.records);
    }
}

TEST(AccountFileReader, WhatItWritesReadsBackToTheSameBytes)
{
    // The values sit at the limits (31 bytes for the name, 63 for the others) or are of the kind a
    // reader might trim or alter: a lone CR, a single space, a two-byte character, empty fields.
    const std::vector<Record> records = {
        {"Home", "me", "s3cret pass", "pop.example.org", "/home/me/mail"},
        {"new", "", "", "", ""},
        {std::string(31, 'n'), std::string(31, 'u'), std::string(31, 'p'), std::string(63, 'h'),
         std::string(63, 'd')},
        {"long", std::string(63, 'u'), std::string(63, 'p'), "h", "d"},
        {"Anfang", "\xC3\xA4", "\r", " ", "Ende"},
    };
    const std::string bytes = Format(records);
    EXPECT_EQ(Read(bytes), records);
    // The check before compares values, this one the file's text: loading and saving without a
    // change must not alter a byte.
    EXPECT_EQ(Format(Read(bytes)), bytes);
}

// Gives each test a directory and the account file's path in it, with helpers that look at the
// disk independently of the store's own code.
class AccountFileWriter : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = testsupport::FreshDir("writer");
        // Just the path: nothing is created, so a test starts without an account file unless it
        // puts one there.
        file = dir / "corvane.dat";
    }

    static std::string Contents(const fs::path& path)
    {
        // A file that cannot be opened reads as empty, so an empty result does not prove that the
        // file exists.
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    static void Put(const fs::path& path, const std::string& bytes)
    {
        // The temporary stream is closed at the end of the statement, so the bytes are in the file
        // before the next step looks at it. A new file's mode depends on the umask; tests that
        // care about the mode set it themselves.
        std::ofstream(path, std::ios::binary) << bytes;
    }
    // The failure of a save that must fail (a save that succeeds fails the test).
    static store::SaveFailure Refusal(const fs::path& path, const std::string& content)
    {
        auto saved = store::WritePrivateFile(path.string(), content);
        // An EXPECT, as gtest's ASSERT macros cannot be used in a function that returns a value.
        EXPECT_FALSE(saved) << path << " was saved";
        // There is no failure to take from a save that succeeded, so the caller then gets a
        // default one and the test goes on, already marked as failed.
        return saved ? store::SaveFailure{} : saved.TakeFailure();
    }
    static mode_t Mode(const fs::path& path)
    {
        struct stat st {};
        // Follows links, so for a link this is the mode of the file it leads to.
        EXPECT_EQ(stat(path.c_str(), &st), 0);
        // The mask keeps the set-id and sticky bits as well: an expected 0600 also says that none
        // of these is set.
        return st.st_mode & 07777;
    }
    // Only the target (and links the test made) may be left: no temporary.
    void ExpectOnly(std::vector<std::string> names) const
    {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(dir))
            found.push_back(entry.path().filename().string());
        // A directory is listed in no particular order, so both lists are sorted before they are
        // compared.
        std::sort(found.begin(), found.end());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(found, names);
    }

    fs::path dir;
    fs::path file;
};

TEST_F(AccountFileWriter, NewFileIsPrivateWhateverTheUmask)
{
    // With a umask of 0 nothing is masked out, so the 0600 found below must come from the writer
    // itself.
    const mode_t old = umask(0);
    const auto result = store::WritePrivateFile(file.string(), "a\n\n\n\n\n");
    // Restored before the first ASSERT: that may leave the test, and the umask belongs to the
    // whole process, later tests included.
    umask(old);
    ASSERT_TRUE(result) << store::Describe(result.Failure());
    EXPECT_EQ(Contents(file), "a\n\n\n\n\n");
    EXPECT_EQ(Mode(file), 0600u);
    ExpectOnly({"corvane.dat"});

    // Empty content is a valid save: it replaces the 6 bytes from before with a file of size 0 and
    // is not taken as nothing to do.
    ASSERT_TRUE(store::WritePrivateFile(file.string(), ""));
    EXPECT_EQ(fs::file_size(file), 0u);
}

TEST_F(AccountFileWriter, ReplacingTheUsersOwnFileKeepsItsModeAndGroup)
{
    Put(file, "old\n\n\n\n\n");
    // Differs from the 0600 that a new file gets, so the check below can tell a mode carried over
    // from a default.
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    // Only root may give its file any group; others keep their own.
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(file.c_str(), geteuid(), kOtherGid), 0);
    }
    ASSERT_TRUE(store::WritePrivateFile(file.string(), "new\n\n\n\n\n"));
    EXPECT_EQ(Contents(file), "new\n\n\n\n\n");
    EXPECT_EQ(Mode(file), 0640u);
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, geteuid());
    if (root) {
        EXPECT_EQ(st.st_gid, kOtherGid);
    }
    ExpectOnly({"corvane.dat"});
}

TEST_F(AccountFileWriter, TheUsersOwnLinkChainIsFollowedAndStays)
{
    fs::create_directories(dir / "real");
    Put(dir / "real" / "accounts", "old\n\n\n\n\n");
    // Again not the 0600 of a new file, to show that the mode is taken from the file at the end of
    // the chain.
    ASSERT_EQ(chmod((dir / "real" / "accounts").c_str(), 0604), 0);
    fs::create_symlink("real/accounts", dir / "hop");
    fs::create_symlink("hop", file);  // two hops, both relative
    ASSERT_TRUE(store::WritePrivateFile(file.string(), "new\n\n\n\n\n"));
    EXPECT_TRUE(fs::is_symlink(file));
    // The links must still be links with their old targets: a writer that put its new file in
    // place of the name it was given would have replaced the first link and left the real file
    // old.
    EXPECT_EQ(fs::read_symlink(file), "hop");
    EXPECT_EQ(fs::read_symlink(dir / "hop"), "real/accounts");
    EXPECT_EQ(Contents(dir / "real" / "accounts"), "new\n\n\n\n\n");
    EXPECT_EQ(Mode(dir / "real" / "accounts"), 0604u);

    // A dangling link names the file to create.
    fs::remove(file);
    // An absolute target this time, where the chain above had relative ones.
    fs::create_symlink(dir / "real" / "fresh", file);
    ASSERT_TRUE(store::WritePrivateFile(file.string(), "x\n\n\n\n\n"));
    EXPECT_TRUE(fs::is_symlink(file));
    EXPECT_EQ(Contents(dir / "real" / "fresh"), "x\n\n\n\n\n");
    // There was no earlier file to take a mode from, so the private default applies.
    EXPECT_EQ(Mode(dir / "real" / "fresh"), 0600u);
}

// What is on disk, byte for byte and with its owner, to show that a refused
// save touched nothing.
struct Snapshot {
    std::string kind;   // "file", "link" or "other"
    std::string bytes;  // a file's content, a link's target
    uid_t uid = 0;
    // The whole st_mode, file type included, not just the permission bits.
    mode_t mode = 0;
    bool operator==(const Snapshot&) const = default;
};

std::map<std::string, Snapshot> Take(const fs::path& dir)
{
    std::map<std::string, Snapshot> taken;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        struct stat st {};
        // Looks at a link itself and not at what it leads to, so the owner is the link's, and a
        // dangling link is no error.
        EXPECT_EQ(lstat(entry.path().c_str(), &st), 0);
        // Directories, FIFOs and the like stay "other" and are not opened; reading a FIFO here
        // could block the test.
        Snapshot s{"other", "", st.st_uid, st.st_mode};
        if (S_ISLNK(st.st_mode)) {
            s = {"link", fs::read_symlink(entry.path()).string(), st.st_uid, st.st_mode};
        } else if (S_ISREG(st.st_mode)) {
            std::ifstream in(entry.path(), std::ios::binary);
            s = {"file", {std::istreambuf_iterator<char>(in), {}}, st.st_uid, st.st_mode};
        }
        taken[fs::relative(entry.path(), dir).string()] = s;
    }
    return taken;
}

// Both the links on the way and the file at the end must belong to the user. Each row sets up one
// breach of that and says which status and which path the refusal must name: the link or file that
// is foreign, not simply the path that was asked for.
TEST_F(AccountFileWriter, ALinkOrFileOfAnotherUserIsRefusedAndNothingChanges)
{
    // The attacker's file that a planted link would have the passwords written into.
    const fs::path trap = dir / "trap";
    struct Case {
        const char* what;
        std::function<void()> plant;
        store::SaveStatus status;
        std::string where;
    };
    const std::string theirs = "their\naccounts\n\n\n\n";
    // Changes the owner of a link itself where chown would change its target's. It fails without
    // the privilege to give files away.
    auto foreign = [](const fs::path& path) { return lchown(path.c_str(), kOtherUid, kOtherGid) == 0; };
    // Set by the row's plant function, which captures it by reference; false means that the scene
    // could not be set up.
    bool planted = true;
    // The order within a plant function matters: a link made after the call to foreign still
    // belongs to the user. Files given away get mode 0666 first, so a refusal must come from their
    // owner and not from their permissions.
    const Case cases[] = {
        {"another user's link to the user's own file",
         [&] {
             Put(dir / "mine", "mine\n\n\n\n\n");
             fs::create_symlink("mine", file);
             planted = foreign(file);
         },
         store::SaveStatus::ForeignLink, file.string()},
        {"the user's link to another user's file",
         [&] {
             Put(trap, theirs);
             planted = chmod(trap.c_str(), 0666) == 0 && foreign(trap);
             fs::create_symlink(trap, file);
         },
         store::SaveStatus::ForeignFile, trap.string()},
        {"another user's file in place",
         [&] {
             Put(file, theirs);
             planted = chmod(file.c_str(), 0666) == 0 && foreign(file);
         },
         store::SaveStatus::ForeignFile, file.string()},
        {"another user's link in the middle of the user's chain",
         [&] {
             Put(dir / "mine", "mine\n\n\n\n\n");
             fs::create_symlink("mine", dir / "hop");
             planted = foreign(dir / "hop");
             fs::create_symlink("hop", file);
         },
         store::SaveStatus::ForeignLink, (dir / "hop").string()},
        {"another user's dangling link",
         [&] {
             fs::create_symlink("fresh", file);
             planted = foreign(file);
         },
         store::SaveStatus::ForeignLink, file.string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The rows reuse the same names, and creating a link fails where one already exists.
        fs::remove_all(dir);
        fs::create_directories(dir);
        c.plant();
        if (!planted)
            GTEST_SKIP() << "cannot give a file to another user here (needs root)";
        // Taken after planting, so the comparison at the end covers just what the save did.
        const auto before = Take(dir);
        const store::SaveFailure result = Refusal(file, "secret\n");
        EXPECT_EQ(result.status, c.status) << store::Describe(result);
        EXPECT_EQ(result.where, c.where);
        EXPECT_EQ(result.owner, kOtherUid);
        EXPECT_NE(store::Describe(result).find(c.where + " belongs to another user"), std::string::npos)
            << store::Describe(result);
        EXPECT_EQ(Take(dir), before);
    }
}

TEST_F(AccountFileWriter, AnythingButARegularFileIsRefusedWithoutBeingOpened)
{
    // Opening a FIFO would block until a writer comes: the save must not.
    ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
    store::SaveFailure result = Refusal(file, "x\n");
    EXPECT_EQ(result.status, store::SaveStatus::NotAFile);
    EXPECT_TRUE(fs::is_fifo(file));
    ExpectOnly({"corvane.dat"});

    // Frees the name for the link: a link to a directory must be refused as well, and the refusal
    // names the directory that it leads to.
    fs::remove(file);
    fs::create_directories(dir / "sub");
    fs::create_symlink("sub", file);
    result = Refusal(file, "x\n");
    EXPECT_EQ(result.status, store::SaveStatus::NotAFile);
    EXPECT_EQ(result.where, (dir / "sub").string());
    // A temporary file made beside or inside the wrong target would show here.
    EXPECT_TRUE(fs::is_empty(dir / "sub"));
}

TEST_F(AccountFileWriter, ALinkLoopIsRefusedAndChangesNothing)
{
    // The target is the link's own name, so following it leads back to the link without end.
    fs::create_symlink("corvane.dat", file);
    const store::SaveFailure result = Refusal(file, "x\n");
    EXPECT_EQ(result.status, store::SaveStatus::ResolveFailed);
    EXPECT_EQ(result.error, ELOOP);
    EXPECT_TRUE(fs::is_symlink(file));
    ExpectOnly({"corvane.dat"});
}

TEST_F(AccountFileWriter, AMissingDirectoryFailsWithoutCreatingAnything)
{
    // It is the parent directory that is missing. The save must report this when it tries to
    // create its file, and not make the directory.
    const fs::path inside = dir / "missing" / "corvane.dat";
    const store::SaveFailure result = Refusal(inside, "x\n");
    EXPECT_EQ(result.status, store::SaveStatus::CreateFailed);
    EXPECT_EQ(result.error, ENOENT);
    ExpectOnly({});
}

TEST_F(AccountFileWriter, AFullDiskLeavesTheOldFileExactlyAsItWas)
{
    testing_support::FullDisk disk(dir / "small");
    if (!disk.Mounted())
        GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    const fs::path target = dir / "small" / "corvane.dat";
    const std::string old = "old\nuser\npass\nhost\n/dir\n";
    // The old file is written before the disk is filled, as there would be no room for it
    // afterwards.
    Put(target, old);
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    struct stat before {};
    ASSERT_EQ(stat(target.c_str(), &before), 0);
    ASSERT_TRUE(disk.Fill());

    const store::SaveFailure result = Refusal(target, std::string(16 * 1024, 'n'));
    // Either status will do: a full disk may refuse the new file itself or only the bytes written
    // to it.
    EXPECT_TRUE(result.status == store::SaveStatus::WriteFailed ||
                result.status == store::SaveStatus::CreateFailed)
        << store::Describe(result);
    struct stat after {};
    ASSERT_EQ(stat(target.c_str(), &after), 0);
    // The same inode shows that the old file itself is still there; equal bytes alone could also
    // be a copy put in its place.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(Contents(target), old);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir / "small"))
        left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    // The filler is what took up the space; another name here would be a temporary file left
    // behind by the failed save.
    EXPECT_EQ(left, (std::vector<std::string>{"corvane.dat", "filler"}));
}

}  // namespace

// ---- Reading for mailcheck: the program's records, through the user's own
// links only, from a file nobody else may read or change. (Refusals of
// files of other users are run against the real mailcheck.)

TEST_F(AccountFileWriter, PrivateReadGivesTheReadersRecordsThroughTheUsersOwnLinks)
{
    // The second record ends after two lines, so its last three fields must come out empty here
    // too.
    const std::string bytes = "home\nanna\nsecret\npop.example.org\n~/Mail\n"
                              "cut short\nbob\n";
    fs::create_directories(dir / "real");
    Put(dir / "real" / "accounts", bytes);
    // Needed for the read to succeed, since a file open to others is refused, as shown further
    // down.
    ASSERT_EQ(chmod((dir / "real" / "accounts").c_str(), 0600), 0);
    fs::create_symlink("real/accounts", file);
    auto read = store::ReadPrivateAccounts(file.string());
    ASSERT_TRUE(read) << store::Describe(read.Failure());
    std::vector<Record> records;
    for (const Eintrag& e : read.Value()) {
        ExpectTerminated(e);
        // The records come as separate values: not linked to each other and not numbered.
        EXPECT_EQ(e.next, nullptr);
        EXPECT_EQ(e.number, 0u);
        records.push_back({e.name, e.user, e.password, e.popHost, e.destDir});
    }
    // Holds this way of reading to the plain reader's result for the same bytes, so the two cannot
    // drift apart.
    EXPECT_EQ(records, Read(bytes));

    // Nothing but the mode changes: read permission for others turns the read that just succeeded
    // into a refusal.
    ASSERT_EQ(chmod((dir / "real" / "accounts").c_str(), 0604), 0);
    auto refused = store::ReadPrivateAccounts(file.string());
    ASSERT_FALSE(refused);
    const store::ReadFailure& open = refused.Failure();
    EXPECT_EQ(open.status, store::ReadStatus::OpenToOthers);
    // Named as the links lead to it: the file to change.
    EXPECT_NE(store::Describe(open).find("chmod 600 " + (dir / "real" / "accounts").string()),
              std::string::npos)
        << store::Describe(open);
    // A file that does not exist is a failure with a status of its own, not an empty list of
    // accounts.
    auto missing = store::ReadPrivateAccounts((dir / "none").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.Failure().status, store::ReadStatus::Missing);
}
