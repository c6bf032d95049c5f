// The editor as the user works it: choosing, committing, creating and
// deleting accounts, the refusals, and the account file written on closing.
#include "FullDisk.h"
#include "ProgramHarness.h"

#include <Scoped.h>
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Fields = std::array<std::string, 5>;
using Labels = std::vector<std::string>;

// The order is that of Fields and of the five lines of a record in the account file, so one index
// serves all three.
const char* const kFieldViews[] = {"Name", "Account", "Password", "POPHost", "Destination Dir:"};
// Three records of five lines each: name, user name, password, host, directory. Every value but
// the name is a field letter followed by the entry's name, so a value that lands in the wrong
// field or entry shows up in a comparison.
const std::string kThree = "a\nua\npa\nha\nda\nb\nub\npb\nhb\ndb\nc\nuc\npc\nhc\ndc\n";

using testsupport::FreshDir;

fs::path DirWithFile(const std::string& name, const std::string& bytes)
{
    fs::path dir = FreshDir(name);
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before a program is started on the directory.
    std::ofstream(dir / "corvane.dat", std::ios::binary) << bytes;
    return dir;
}

// A file that cannot be opened reads as an empty string, so a caller that must tell a missing file
// from an empty one has to stat it as well.
std::string Contents(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

Fields Shown(const harness::Program& program)
{
    Fields fields;
    // The text comes from the views, not from the stored entry. To see what was stored, a test
    // first picks another entry and then comes back, which refills the views.
    for (size_t i = 0; i < fields.size(); ++i)
        fields[i] = program.EditorText(kFieldViews[i]);
    return fields;
}

// Checks the one open alert and dismisses it.
void ExpectWarning(harness::Program& program, const std::string& title, const std::string& text)
{
    // A failed ASSERT leaves only this helper; the calling test carries on after it.
    auto alerts = program.Alerts();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].title, title);
    EXPECT_EQ(alerts[0].text, text);
    EXPECT_EQ(alerts[0].kind, display::AlertKind::Warning);
    EXPECT_TRUE(alerts[0].waits);
    EXPECT_EQ(alerts[0].owner, program.Editor());
    ASSERT_TRUE(program.PressOk());
}

// Closes the editor as the user would and returns the account file written.
std::string CloseAndRead(harness::Program& program, const fs::path& dir)
{
    // EXPECT, because gtest's fatal assertions cannot be used in a function that returns a value.
    // The read has to come after the wait: the file is written on closing, and an earlier read
    // could still find the old bytes.
    EXPECT_TRUE(program.Screen().Close(program.Editor()));
    EXPECT_TRUE(program.WaitEnded());
    return Contents(dir / "corvane.dat");
}

TEST(Editor, StartsWithTheFilesEntriesAndNoneChosen)
{
    harness::Program program(DirWithFile("start", kThree));
    EXPECT_EQ(program.MenuLabels(), (Labels{"a", "b", "c"}));
    EXPECT_EQ(Shown(program), (Fields{}));

    ASSERT_TRUE(program.Click("Delete Entry"));
    ExpectWarning(program, "Warning", "Nothing here!");
    // A commit with nothing chosen drops what was typed.
    ASSERT_TRUE(program.Commit("Account", "typed"));
    EXPECT_EQ(Shown(program), (Fields{}));
    EXPECT_TRUE(program.Alerts().empty());

    ASSERT_TRUE(program.Choose("b"));
    EXPECT_EQ(Shown(program), (Fields{"b", "ub", "pb", "hb", "db"}));
    // A pick overwrites typed text that was never committed.
    ASSERT_TRUE(program.Type("POPHost", "not committed"));
    ASSERT_TRUE(program.Choose("c"));
    EXPECT_EQ(Shown(program), (Fields{"c", "uc", "pc", "hc", "dc"}));
    // The directory was not kept in a variable here; this relies on the running program having it
    // as the current directory.
    EXPECT_EQ(CloseAndRead(program, fs::current_path()), kThree);
}

TEST(Editor, ACommitFromAnyFieldStoresAllFive)
{
    for (size_t sender = 0; sender < std::size(kFieldViews); ++sender) {
        SCOPED_TRACE(kFieldViews[sender]);
        const fs::path dir = DirWithFile("commit-" + std::to_string(sender), kThree);
        harness::Program program(dir);
        ASSERT_TRUE(program.Choose("b"));
        // For the Name view expected[0] becomes "changed", so the menu label and the later pick
        // must use expected[0] and not "b".
        Fields expected = {"b", "ub", "pb", "hb", "db"};
        expected[sender] = "changed";
        ASSERT_TRUE(program.Commit(kFieldViews[sender], "changed"));
        EXPECT_TRUE(program.Alerts().empty());
        EXPECT_EQ(program.MenuLabels(), (Labels{"a", expected[0], "c"}));
        // Going to "a" and back refills the views from the stored entry; without it the check
        // would only see the text still standing in them.
        ASSERT_TRUE(program.Choose("a"));
        ASSERT_TRUE(program.Choose(expected[0]));
        EXPECT_EQ(Shown(program), expected);
        // Only the middle record may differ from kThree, in the one line that was changed.
        EXPECT_EQ(CloseAndRead(program, dir), "a\nua\npa\nha\nda\n" + expected[0] + "\n" + expected[1] +
                                                  "\n" + expected[2] + "\n" + expected[3] + "\n" +
                                                  expected[4] + "\nc\nuc\npc\nhc\ndc\n");
    }
}

TEST(Editor, RenamingOntoAnotherNameIsRefusedAndTypedFieldsStay)
{
    harness::Program program(DirWithFile("clash", kThree));
    ASSERT_TRUE(program.Choose("a"));
    ASSERT_TRUE(program.Type("Name", "b"));
    // Leaving the Name field commits it; the refusal waits for OK.
    ASSERT_TRUE(program.Type("POPHost", "typed host"));
    ExpectWarning(program, "Hallo", "Same account-name already available!");
    // The refused name falls back to the stored "a", while the host typed after it stays in its
    // view, still uncommitted.
    EXPECT_EQ(Shown(program), (Fields{"a", "ua", "pa", "typed host", "da"}));
    EXPECT_EQ(program.MenuLabels(), (Labels{"a", "b", "c"}));

    // Nothing was stored: picking the entry again shows what it held.
    ASSERT_TRUE(program.Choose("a"));
    EXPECT_EQ(Shown(program), (Fields{"a", "ua", "pa", "ha", "da"}));
    // The next commit that passes the name test stores the typed text.
    ASSERT_TRUE(program.Commit("POPHost", "typed host"));
    // The detour over "b" makes the views show what is stored in "a" and not what was typed.
    ASSERT_TRUE(program.Choose("b"));
    ASSERT_TRUE(program.Choose("a"));
    EXPECT_EQ(Shown(program), (Fields{"a", "ua", "pa", "typed host", "da"}));
}

TEST(Editor, NamesAreComparedExactly)
{
    struct Case {
        std::string rename;  // entry "a" of a, b, c is renamed to this
        bool refused;
    };
    // "B" and "b " differ from "b" by case and by a trailing space, and the empty name is a name
    // like others, so these are accepted. Only "c" equals the name of another entry.
    const Case cases[] = {
        {"B", false}, {"b ", false}, {"Anfang", false}, {"Ende", false}, {"", false}, {"c", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("'" + c.rename + "'");
        // Each case gets a new program on a fresh copy of the file, so a rename accepted in one
        // case cannot clash in the next.
        harness::Program program(DirWithFile("names", kThree));
        ASSERT_TRUE(program.Choose("a"));
        ASSERT_TRUE(program.Commit("Name", c.rename));
        if (c.refused) {
            ExpectWarning(program, "Hallo", "Same account-name already available!");
            EXPECT_EQ(program.MenuLabels(), (Labels{"a", "b", "c"}));
        } else {
            EXPECT_TRUE(program.Alerts().empty());
            EXPECT_EQ(program.MenuLabels(), (Labels{c.rename, "b", "c"}));
        }
    }
}

TEST(Editor, TwoEmptyNamesClash)
{
    harness::Program program(DirWithFile("empty-names", kThree));
    ASSERT_TRUE(program.Choose("a"));
    // The first empty name is accepted because no other entry has one; it is the second, on "b",
    // that clashes and falls back to "b".
    ASSERT_TRUE(program.Commit("Name", ""));
    ASSERT_TRUE(program.Choose("b"));
    ASSERT_TRUE(program.Commit("Name", ""));
    ExpectWarning(program, "Hallo", "Same account-name already available!");
    EXPECT_EQ(program.MenuLabels(), (Labels{"", "b", "c"}));
    EXPECT_EQ(program.EditorText("Name"), "b");
}

TEST(Editor, OverlongTextIsRefusedNamingTheFieldAndItsLimit)
{
    struct Case {
        // An index into kFieldViews and Fields. The label is what the alert calls the field, which
        // is not the view's name: index 1 is the view "Account" but the label "User Name:".
        size_t field;
        const char* label;
        size_t limit;
    };
    const Case cases[] = {
        {0, "Name:", 31},        {1, "User Name:", 63},       {2, "Password:", 63},
        {3, "POP3 Server:", 63}, {4, "Destination Dir:", 63},
    };
    const Fields stored = {"b", "ub", "pb", "hb", "db"};
    harness::Program program(DirWithFile("overlong", kThree));
    for (const Case& c : cases) {
        const char* view = kFieldViews[c.field];
        SCOPED_TRACE(view);
        ASSERT_TRUE(program.Choose("b"));
        // One byte over the limit: 32 for the name, 64 for the others.
        const std::string tooLong(c.limit + 1, 'x');
        ASSERT_TRUE(program.Commit(view, tooLong));
        ExpectWarning(program, "Warning",
                      std::string(c.label) + " is too long: at most " + std::to_string(c.limit) + " bytes!");
        // Unlike a clashing name, which is put back, text that is too long stays in its view for
        // the user to shorten.
        EXPECT_EQ(program.EditorText(view), tooLong);
        EXPECT_EQ(program.MenuLabels(), (Labels{"a", "b", "c"}));
        ASSERT_TRUE(program.Choose("a"));
        ASSERT_TRUE(program.Choose("b"));
        EXPECT_EQ(Shown(program), stored) << "a refused commit stored something";

        // Exactly the limit fits and is stored whole.
        Fields expected = stored;
        expected[c.field] = std::string(c.limit, 'y');
        ASSERT_TRUE(program.Commit(view, expected[c.field]));
        EXPECT_TRUE(program.Alerts().empty());
        ASSERT_TRUE(program.Choose("a"));
        // In the name case the entry is now called by 31 times "y", so it has to be picked by that
        // name.
        ASSERT_TRUE(program.Choose(expected[0]));
        EXPECT_EQ(Shown(program), expected);
        // One program serves all cases, so the old value is put back; after the name case the next
        // round would otherwise find no "b" to choose.
        ASSERT_TRUE(program.Commit(view, stored[c.field]));
    }
}

TEST(Editor, NewEntryOnceUntilRenamed)
{
    const fs::path dir = FreshDir("new");
    harness::Program program(dir);
    ASSERT_TRUE(program.Click("New Entry"));
    EXPECT_EQ(Shown(program), (Fields{"new", "", "", "", ""}));
    EXPECT_EQ(program.MenuLabels(), (Labels{"new"}));

    // A new entry is always called "new", so a second one clashes with the first until that is
    // renamed.
    ASSERT_TRUE(program.Click("New Entry"));
    ExpectWarning(program, "Hallo", "Same account-name already available!");
    EXPECT_EQ(program.MenuLabels(), (Labels{"new"}));

    ASSERT_TRUE(program.Commit("Name", "renamed"));
    ASSERT_TRUE(program.Commit("Account", "me"));
    ASSERT_TRUE(program.Click("New Entry"));
    EXPECT_TRUE(program.Alerts().empty());
    EXPECT_EQ(Shown(program), (Fields{"new", "", "", "", ""}));
    EXPECT_EQ(program.MenuLabels(), (Labels{"renamed", "new"}));

    // Each record has five lines even where fields are empty: "renamed" and "me" are followed by
    // three empty lines, "new" by four.
    EXPECT_EQ(CloseAndRead(program, dir), "renamed\nme\n\n\n\nnew\n\n\n\n\n");
    struct stat st {};
    ASSERT_EQ(stat((dir / "corvane.dat").c_str(), &st), 0);
    // There was no account file before, so this is the mode a newly created one gets. The mask
    // drops the file type and keeps the permission, setuid, setgid and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(Editor, DeletingShowsTheEntryBeforeOrNone)
{
    struct Case {
        const char* chosen;
        // All five are empty when no entry is shown, which the test below recognizes by the empty
        // name.
        Fields shown;  // after the deletion
        Labels left;
        // The file as the deletion alone would leave it; the commit that follows is worked into it
        // further down.
        std::string file;
    };
    // Deleting "c" shows "b" and deleting "b" shows "a". The first entry has none before it, so
    // deleting "a" shows nothing although "b" and "c" remain.
    const Case cases[] = {
        {"c", {"b", "ub", "pb", "hb", "db"}, {"a", "b"}, "a\nua\npa\nha\nda\nb\nub\npb\nhb\ndb\n"},
        {"b", {"a", "ua", "pa", "ha", "da"}, {"a", "c"}, "a\nua\npa\nha\nda\nc\nuc\npc\nhc\ndc\n"},
        {"a", {}, {"b", "c"}, "b\nub\npb\nhb\ndb\nc\nuc\npc\nhc\ndc\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chosen);
        const fs::path dir = DirWithFile(std::string("delete-") + c.chosen, kThree);
        harness::Program program(dir);
        ASSERT_TRUE(program.Choose(c.chosen));
        ASSERT_TRUE(program.Click("Delete Entry"));
        EXPECT_TRUE(program.Alerts().empty());
        EXPECT_EQ(Shown(program), c.shown);
        EXPECT_EQ(program.MenuLabels(), c.left);
        // The entry shown is the current one: a commit goes to it.
        ASSERT_TRUE(program.Commit("Password", "after"));
        // With no entry current the commit is dropped and a second deletion is refused.
        if (c.shown[0].empty()) {
            EXPECT_EQ(Shown(program), (Fields{}));
            ASSERT_TRUE(program.Click("Delete Entry"));
            ExpectWarning(program, "Warning", "Nothing here!");
        }
        std::string expected = c.file;
        // The commit changed the password of the shown entry. With "b" shown, the 3 bytes "pb\n"
        // become "after\n"; with none shown the file stays as listed.
        if (!c.shown[0].empty())
            expected.replace(expected.find("p" + c.shown[0] + "\n"), 3, "after\n");
        EXPECT_EQ(CloseAndRead(program, dir), expected);
    }
}

TEST(Editor, NumbersOfDeletedEntriesAreLostAndZeroOnlyEmptiesTheFields)
{
    const fs::path dir = DirWithFile("numbers", kThree);
    harness::Program program(dir);
    ASSERT_TRUE(program.Choose("c"));
    ASSERT_TRUE(program.Click("Delete Entry"));
    // The file's entries have the numbers 1 to 3. The number 3 of the deleted "c" is not given out
    // again, so the new entry gets 4 although only three entries exist.
    ASSERT_TRUE(program.Click("New Entry"));  // number 4

    ASSERT_TRUE(program.PostToEditor(3));
    ExpectWarning(program, "Warning", "Entry lost!");
    // The refused number leaves the entry that was shown in place.
    EXPECT_EQ(Shown(program), (Fields{"new", "", "", "", ""}));

    ASSERT_TRUE(program.PostToEditor(2));
    EXPECT_EQ(Shown(program), (Fields{"b", "ub", "pb", "hb", "db"}));
    ASSERT_TRUE(program.PostToEditor(4));
    EXPECT_EQ(Shown(program), (Fields{"new", "", "", "", ""}));
    ASSERT_TRUE(program.PostToEditor(5));  // above count: passed on, nothing shown
    EXPECT_TRUE(program.Alerts().empty());

    // Code 0 empties the fields; the entry stays chosen, so a commit writes to it.
    ASSERT_TRUE(program.Choose("a"));
    ASSERT_TRUE(program.PostToEditor(0));
    EXPECT_EQ(Shown(program), (Fields{}));
    // A commit stores all five fields, and the other four are empty now, so the user name,
    // password, host and directory of "a" are overwritten with nothing. The file below shows this
    // as "zero" and four empty lines.
    ASSERT_TRUE(program.Commit("Name", "zero"));
    EXPECT_EQ(program.MenuLabels(), (Labels{"zero", "b", "new"}));
    EXPECT_EQ(CloseAndRead(program, dir), "zero\n\n\n\n\nb\nub\npb\nhb\ndb\nnew\n\n\n\n\n");
}

TEST(Editor, EntriesOfTheSameNameKeepTheirOwnItems)
{
    // Both records are named "x"; only the user name tells them apart.
    const std::string file = "x\nfirst\n\n\n\nx\nsecond\n\n\n\n";
    {
        harness::Program program(DirWithFile("same-rename", file));
        EXPECT_EQ(program.MenuLabels(), (Labels{"x", "x"}));
        // A label cannot single out one of two equal names, so the item is picked by its position,
        // counted from 0.
        ASSERT_TRUE(program.ChooseIndex(1));
        EXPECT_EQ(program.EditorText("Account"), "second");
        // Its own name clashes with the other entry's until it changes.
        ASSERT_TRUE(program.Commit("Account", "2nd"));
        ExpectWarning(program, "Hallo", "Same account-name already available!");
        // The refusal left "2nd" standing in its view, so this commit stores it together with the
        // new name.
        ASSERT_TRUE(program.Commit("Name", "y"));
        EXPECT_TRUE(program.Alerts().empty());
        EXPECT_EQ(program.MenuLabels(), (Labels{"x", "y"}));
        ASSERT_TRUE(program.Choose("y"));
        EXPECT_EQ(Shown(program), (Fields{"y", "2nd", "", "", ""}));
    }
    {
        harness::Program program(DirWithFile("same-delete", file));
        ASSERT_TRUE(program.ChooseIndex(1));
        ASSERT_TRUE(program.Click("Delete Entry"));
        EXPECT_EQ(Shown(program), (Fields{"x", "first", "", "", ""}));
        ASSERT_EQ(program.MenuLabels(), (Labels{"x"}));
        // The remaining item must belong to the remaining entry. Had the wrong one of the two
        // equal items been removed, this pick would carry the number of the deleted entry.
        ASSERT_TRUE(program.ChooseIndex(0));
        EXPECT_TRUE(program.Alerts().empty()) << "the deleted entry's item was left behind";
        EXPECT_EQ(Shown(program), (Fields{"x", "first", "", "", ""}));
    }
}

TEST(Editor, ClosingWritesTheFileEvenWhenNothingChanged)
{
    struct Case {
        const char* what;
        std::string before;  // no file when empty
        std::string after;
    };
    // In the third case the host of 70 bytes is cut to its limit of 63 and the final "d" gets its
    // LF. In the fourth, a record of two lines is filled up with three empty ones.
    const Case cases[] = {
        {"no file", "", ""},
        {"same bytes", kThree, kThree},
        {"last LF added, long line cut", "a\n\n\n" + std::string(70, 'h') + "\nd",
         "a\n\n\n" + std::string(63, 'h') + "\nd\n"},
        {"short record completed", "a\nu\n", "a\nu\n\n\n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path dir = c.before.empty() ? FreshDir("close") : DirWithFile("close", c.before);
        if (!c.before.empty()) {
            // A mode other than the 0600 of a new file, so the check at the end can tell that
            // replacing a file keeps the mode it had.
            ASSERT_EQ(chmod((dir / "corvane.dat").c_str(), 0644), 0);
        }
        harness::Program program(dir);
        EXPECT_EQ(CloseAndRead(program, dir), c.after);
        struct stat st {};
        // Without an earlier file the expected contents are empty, which a missing file would
        // match too; this stat proves that one was written.
        ASSERT_EQ(stat((dir / "corvane.dat").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.before.empty() ? 0600u : 0644u);
    }
}

TEST(Editor, AnAccountFileThatCannotBeReadOrReplacedIsLeftAlone)
{
    // A directory in its place opens but cannot be read, nor renamed over.
    const fs::path dir = FreshDir("directory");
    fs::create_directories(dir / "corvane.dat" / "inside");
    harness::Program program(dir);
    EXPECT_TRUE(program.MenuLabels().empty());
    ASSERT_TRUE(program.Click("New Entry"));
    // CloseAndRead does not fit here, since a directory stands where it would read the file.
    EXPECT_TRUE(program.Screen().Close(program.Editor()));
    ASSERT_TRUE(program.WaitEnded());
    EXPECT_TRUE(fs::is_directory(dir / "corvane.dat" / "inside"));
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        // The search includes the leading dot, so the directory "corvane.dat" itself does not
        // match.
        EXPECT_EQ(name.find(".corvane.dat"), std::string::npos) << "a temporary file was left";
    }
}

// The start takes another user's file where it may be read, and refuses
// with one line on standard error, without waiting on it, what is no
// regular file.
TEST(Editor, StartsWithAnyReadableFileAndSaysWhyItReadsNoOther)
{
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        bool needsRoot;  // gives the file to another user
        Labels labels;
        std::string said;
    };
    const std::string refused = "corvane: accounts not read: corvane.dat is not a regular file\n";
    // A missing file is no error: no entries and no message. Opening a FIFO for reading normally
    // blocks until a writer comes, and none does here, so a start that waited would hang in the
    // last case.
    const Case cases[] = {
        {"another user's file that all may read",
         [](const fs::path& file) {
             std::ofstream(file, std::ios::binary) << kThree;
             ASSERT_EQ(chmod(file.c_str(), 0644), 0);
             ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
         },
         true,
         {"a", "b", "c"},
         ""},
        {"no file", [](const fs::path&) {}, false, {}, ""},
        {"a directory", [](const fs::path& file) { fs::create_directory(file); }, false, {}, refused},
        {"a FIFO",
         [](const fs::path& file) { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); },
         false,
         {},
         refused},
    };
    testsupport::RootCases root;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (root.Skip(c.needsRoot))
            continue;
        const fs::path dir = FreshDir("start-from");
        c.make(dir / "corvane.dat");
        // The file is read while the program starts, so the capture has to begin before the
        // program is constructed.
        testing::internal::CaptureStderr();
        std::string said;
        {
            harness::Program program(dir);
            said = testing::internal::GetCapturedStderr();
            EXPECT_EQ(program.MenuLabels(), c.labels);
        }
        EXPECT_EQ(said, c.said);
    }
    // The skip is reported only after the loop, so the cases that need no root have run in any
    // case.
    if (root.Skipped() > 0)
        GTEST_SKIP() << "needs root, to give a file to another user";
}

// Text typed but not committed (no Enter, the field not left) is not lost
// at close: it goes into the shown entry by a commit's rules, and what a
// commit would refuse is told on standard error and leaves the stored value.
TEST(Editor, ClosingCommitsWhatWasTypedIntoTheShownEntry)
{
    struct Case {
        const char* what;
        // Into the shown entry "b"; leaving a field commits it, so only the
        // last one typed is still uncommitted at close.
        std::vector<std::pair<const char*, std::string>> typed;
        std::string file;
        std::string said;  // on standard error
    };
    // Exactly the limit, so it is kept; the 64 bytes of the refused case below are one too many.
    // The address used as user name has 33 bytes, which would be too long for a name (31) but fits
    // a user name (63).
    const std::string p63(63, 'p');
    const Case cases[] = {
        {"a corrected password",
         {{"Password", p63}},
         "a\nua\npa\nha\nda\nb\nub\n" + p63 + "\nhb\ndb\nc\nuc\npc\nhc\ndc\n",
         ""},
        {"a new name", {{"Name", "bee"}}, "a\nua\npa\nha\nda\nbee\nub\npb\nhb\ndb\nc\nuc\npc\nhc\ndc\n", ""},
        {"a full address as user name",
         {{"Account", "firstname.lastname@university.edu"}},
         "a\nua\npa\nha\nda\nb\nfirstname.lastname@university.edu\npb\nhb\ndb\nc\nuc\npc\nhc\ndc\n",
         ""},
        {"a name another account has",
         {{"Name", "c"}},
         kThree,
         "corvane: name \"c\" not kept: another account has it\n"},
        {"a password too long",
         {{"Password", std::string(64, 'p')}},
         kThree,
         "corvane: Password: not kept for \"b\": longer than 63 bytes\n"},
        {"nothing changed", {}, kThree, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path dir = DirWithFile("close-typed", kThree);
        harness::Program program(dir);
        ASSERT_TRUE(program.Choose("b"));
        for (const auto& [view, text] : c.typed)
            ASSERT_TRUE(program.Type(view, text));
        // Started just before closing, so that only what the closing itself says is compared.
        testing::internal::CaptureStderr();
        const std::string file = CloseAndRead(program, dir);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(file, c.file);
        EXPECT_EQ(said, c.said);
        // What a commit would show as an alert goes to standard error here, so no alert may be
        // left.
        EXPECT_TRUE(program.Alerts().empty());
    }
    // With no entry chosen, typed text has nowhere to go, as with a commit.
    const fs::path dir = DirWithFile("close-none", kThree);
    harness::Program program(dir);
    ASSERT_TRUE(program.Type("Name", "typed"));
    EXPECT_EQ(CloseAndRead(program, dir), kThree);
}

TEST(Editor, ASaveThatCannotCompleteLeavesTheOldFile)
{
    const fs::path dir = FreshDir("full");
    testing_support::FullDisk disk(dir / "disk");
    if (!disk.Mounted())
        GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    // The old file must be there before the disk is filled, and the program must have read it, so
    // that only the save runs out of room.
    std::ofstream(dir / "disk" / "corvane.dat", std::ios::binary) << kThree;
    harness::Program program(dir / "disk");
    ASSERT_TRUE(program.Choose("a"));
    // The longest name allowed and the new entry make the file grow from 42 to 80 bytes, so the
    // save has more to write than the old file held.
    ASSERT_TRUE(program.Commit("Name", std::string(31, 'n')));
    ASSERT_TRUE(program.Click("New Entry"));
    ASSERT_TRUE(disk.Fill());
    // The old bytes must be there whole, neither cut short nor mixed with new ones.
    EXPECT_EQ(CloseAndRead(program, dir / "disk"), kThree);
    EXPECT_TRUE(program.Alerts().empty()) << "a failed save shows nothing";
}

}  // namespace
