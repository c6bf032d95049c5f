// Debian's own MDAs behind the command destination, delivering into a
// Maildir that Python's mailbox module and our own eyes read back.
#include "DeliverTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
using mail::deliver::OpenCommand;
using testsupport::ReadFile;

// CI installs every MDA (tools/install-deps.sh); a developer without one
// sees the test skipped, CI sees it fail.
#define REQUIRE_PROGRAM(path)                                                                                \
    do {                                                                                                     \
        if (access((path), X_OK) != 0) {                                                                     \
            if (std::getenv("CI"))                                                                           \
                FAIL() << (path) << " is missing: run tools/install-deps.sh";                                \
            GTEST_SKIP() << (path) << " is not installed";                                                   \
        }                                                                                                    \
    } while (0)

// The files of Maildir/new, their bytes in the order of their names.
std::vector<std::string> NewMessages(const fs::path& maildir)
{
    // A directory is listed in no particular order, hence the sort. A missing "new" directory
    // makes the iterator throw, which fails the test.
    std::vector<fs::path> names;
    for (const auto& entry : fs::directory_iterator(maildir / "new"))
        names.push_back(entry.path());
    std::sort(names.begin(), names.end());
    std::vector<std::string> messages;
    for (const fs::path& name : names)
        messages.push_back(ReadFile(name));
    return messages;
}

// Creates the three directories that make a Maildir, along with any missing parents; those already
// there are left as they are.
void MakeMaildir(const fs::path& dir)
{
    for (const char* sub : {"cur", "new", "tmp"})
        fs::create_directories(dir / sub);
}

TEST(Mda, ProcmailDeliversTheExactBytes)
{
    REQUIRE_PROGRAM("/usr/bin/procmail");
    testsupport::ScratchDir dir("procmail");
    // The slash at the end of DEFAULT makes procmail treat the path as a Maildir, with one file
    // per message, rather than append to a single mbox file. The directory is not made beforehand;
    // procmail creates it.
    testsupport::WriteFile(dir / "rc", "DEFAULT=" + (dir / "Maildir").string() + "/\n");
    auto mda = OpenCommand("/usr/bin/procmail -m -f %F " + (dir / "rc").string(), {});
    ASSERT_TRUE(mda.Ok());
    deliver_test::Inbox inbox;
    // The second message's Return-Path holds shell text that would create the file "ran" if a
    // shell ever executed it. The third has a body of 2 MiB, far more than a pipe holds at once.
    const std::string messages[] = {
        deliver_test::TrickyMessage(),
        deliver_test::TrickyMessage("<'; touch " + (dir / "ran").string() + "; '@x>"),
        "Subject: big\n\n" + std::string(2 << 20, 'b') + "\n"};
    for (const std::string& message : messages) {
        auto delivered = mda.Value()->Deliver(inbox.Put("m", message));
        ASSERT_TRUE(delivered.Ok()) << delivered.Failure().reason << ": " << delivered.Failure().serverText;
    }
    EXPECT_EQ(NewMessages(dir / "Maildir").size(), 3U);
    // File names need not sort in the order of sending, so each stored message is looked up among
    // those sent. The bytes must match whole, Return-Path and missing final line end included.
    for (const std::string& stored : NewMessages(dir / "Maildir"))
        EXPECT_TRUE(std::find(std::begin(messages), std::end(messages), stored) != std::end(messages));
    EXPECT_FALSE(fs::exists(dir / "ran"));
}

TEST(Mda, MaildropDeliversAndReportsItsRefusal)
{
    REQUIRE_PROGRAM("/usr/bin/maildrop");
    testsupport::ScratchDir dir("maildrop");
    MakeMaildir(dir / "Maildir");
    testsupport::WriteFile(dir / "filter", "to \"" + (dir / "Maildir").string() + "/\"\n");
    // maildrop refuses a filter file that its group or others have permissions on, and the mode of
    // a newly written file depends on the umask.
    ASSERT_EQ(chmod((dir / "filter").c_str(), 0600), 0);
    auto mda = OpenCommand("/usr/bin/maildrop -f %F " + (dir / "filter").string(), {});
    ASSERT_TRUE(mda.Ok());
    deliver_test::Inbox inbox;
    // maildrop ends a last line that has no line end; all else stays.
    const std::string message = deliver_test::TrickyMessage() + "\n";
    // This delivery also shows that the filter and the command line work, so the failure further
    // down can be put down to the removed Maildir.
    ASSERT_TRUE(mda.Value()->Deliver(inbox.Put("m", message)).Ok());
    const std::vector<std::string> stored = NewMessages(dir / "Maildir");
    ASSERT_EQ(stored.size(), 1U);
    EXPECT_EQ(stored[0], message);

    // A Maildir it cannot write: maildrop says so and asks to try again.
    fs::remove_all(dir / "Maildir");
    auto refused = mda.Value()->Deliver(inbox.Put("m", message));
    ASSERT_FALSE(refused.Ok());
    EXPECT_TRUE(refused.Failure().temporary);
    // Status 75 is EX_TEMPFAIL in sysexits.h, by which a mail program asks for another try; that
    // is why the failure counts as temporary. The server text holds what the command itself
    // printed.
    EXPECT_EQ(refused.Failure().reason, "the command exited with status 75");
    EXPECT_NE(refused.Failure().serverText.find("maildrop"), std::string::npos)
        << refused.Failure().serverText;
}

TEST(Mda, PythonReadsWhatProcmailDelivered)
{
    REQUIRE_PROGRAM("/usr/bin/procmail");
    REQUIRE_PROGRAM("/usr/bin/python3");
    testsupport::ScratchDir dir("procmail-py");
    testsupport::WriteFile(dir / "rc", "DEFAULT=" + (dir / "Maildir").string() + "/\n");
    // The bare name is looked up through PATH here, unlike the full path in the other procmail
    // test.
    auto mda = OpenCommand("procmail -m " + (dir / "rc").string(), {});
    ASSERT_TRUE(mda.Ok());
    deliver_test::Inbox inbox;
    // All five use the same inbox name, so each Put() replaces the file before it. That works
    // because a delivery is over when Deliver() returns.
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(
            mda.Value()->Deliver(inbox.Put("m", "Subject: n" + std::to_string(i) + "\n\nbody\n")).Ok());
    // With create=False a missing Maildir is an error instead of an empty mailbox. The script uses
    // single quotes only, since the shell command below wraps it in double quotes, and it sorts
    // the subjects because a Maildir has no fixed order.
    const std::string script = "import mailbox,sys; m=mailbox.Maildir(sys.argv[1], create=False); "
                               "print(sorted(x['subject'] for x in m))";
    const std::string command =
        "python3 -c \"" + script + "\" " + (dir / "Maildir").string() + " > " + (dir / "out").string();
    // A Python exception gives a nonzero exit status and stops the test here, before the output is
    // compared.
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(ReadFile(dir / "out"), "['n0', 'n1', 'n2', 'n3', 'n4']\n");
}

}  // namespace
