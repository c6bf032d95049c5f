// An MDA as a destination, with real shells and commands.
#include "DeliverTestSupport.h"
#include "CommandRun.h"
#include "Envelope.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace {

using mail::deliver::Destination;
using mail::deliver::OpenCommand;
using mail::deliver::Options;
using testsupport::ReadFile;

std::unique_ptr<Destination> Command(const std::string& line, const Options& options = {})
{
    auto opened = OpenCommand(line, options);
    EXPECT_TRUE(opened.Ok()) << (opened.Ok() ? "" : opened.Failure().reason);
    return opened.Ok() ? opened.TakeValue() : nullptr;
}

TEST(Command, GivesTheExactBytesOnStandardInput)
{
    deliver_test::Inbox inbox;
    testsupport::ScratchDir out("mda-out");
    // Far more than a pipe holds, so the feeding loop must wait on the reader.
    std::string big = deliver_test::TrickyMessage() + "\n" + std::string(3 * 1024 * 1024, 'x');
    for (const std::string& bytes : {deliver_test::TrickyMessage(), big, std::string()}) {
        auto mda = Command("cat > " + (out / "copy").string());
        ASSERT_TRUE(mda->Deliver(inbox.Put("m1", bytes)).Ok());
        EXPECT_TRUE(mda->Commit().Ok());
        EXPECT_EQ(ReadFile(out / "copy"), bytes);
    }
}

TEST(Command, FillsInSenderAndRecipient)
{
    deliver_test::Inbox inbox;
    testsupport::ScratchDir out("mda-out");
    Options options;
    options.recipient = "bob";
    auto mda = Command("cat >/dev/null; printf '%s|%s|%s\\n' %F \"%T\" '100%%' > " + (out / "args").string(),
                       options);
    ASSERT_TRUE(mda->Deliver(inbox.Put("m", "Return-Path: <alice@example.org>\n\nhi\n")).Ok());
    EXPECT_EQ(ReadFile(out / "args"), "alice@example.org|bob|100%\n");

    // No recipient: the local user; no Return-Path: an empty sender.
    auto local = Command("cat >/dev/null; printf '[%s] %s' %F %T > " + (out / "args").string());
    ASSERT_TRUE(local->Deliver(inbox.Put("m", "Subject: x\n\nhi\n")).Ok());
    EXPECT_EQ(ReadFile(out / "args"), "[] " + mail::deliver::detail::LocalUserName());
}

// Each hostile value in each quoting a placeholder may stand in comes out
// of a real /bin/sh as the same bytes, and runs nothing.
TEST(Command, QuotesEveryValueForTheShell)
{
    testsupport::ScratchDir dir("mda-quote");
    const std::string marker = (dir / "ran").string();
    const std::string values[] = {"$(touch " + marker + ")",
                                  "`touch " + marker + "`",
                                  "'; touch " + marker + "; '",
                                  "\"; touch " + marker + "; \"",
                                  "a\\'b\\\"c\\\\",
                                  "$HOME ${IFS} !x * ~",
                                  "",
                                  "'\"'\"'"};
    const std::string templates[] = {"printf %s %F", "printf %s '%F'", "printf %s \"%F\"", "printf %s x'%F'y",
                                     "printf %s \\\"%F"};
    const std::string prefix[] = {"", "", "", "x", "\""};
    for (const std::string& value : values) {
        for (size_t t = 0; t < std::size(templates); ++t) {
            const std::string line = mail::deliver::detail::ExpandCommand(templates[t], value, "r") + " > " +
                                     (dir / "out").string();
            ASSERT_EQ(std::system(line.c_str()), 0) << line;
            const std::string suffix = t == 3 ? "y" : "";
            EXPECT_EQ(ReadFile(dir / "out"), prefix[t] + value + suffix) << line;
            EXPECT_FALSE(std::filesystem::exists(marker)) << line;
        }
    }
}

TEST(Command, ASenderWithShellTextRunsNothing)
{
    deliver_test::Inbox inbox;
    testsupport::ScratchDir out("mda-out");
    const std::string marker = (out / "ran").string();
    // A Return-Path cannot hold "(...)" (a comment there), but backquotes,
    // quotes and ';' it can.
    const std::string sender = "`touch${IFS}" + marker + "`';touch${IFS}" + marker + ";'x@example.org";
    auto mda = Command("printf %s %F > " + (out / "args").string() + "; cat >/dev/null");
    ASSERT_TRUE(mda->Deliver(inbox.Put("m", "Return-Path: <" + sender + ">\n\nhi\n")).Ok());
    EXPECT_EQ(ReadFile(out / "args"), sender);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

struct FailureCase {
    const char* command;
    bool temporary;
    std::string reason;
    std::string serverText;
};

TEST(Command, LeavesTheMessageWithTheReason)
{
    const FailureCase cases[] = {
        {"cat >/dev/null; echo 'no such user: alice' >&2; echo second >&2; exit 67", false,
         "the command exited with status 67", "no such user: alice"},
        {"cat >/dev/null; printf 'disk full\\r\\n' >&2; exit 75", true, "the command exited with status 75",
         "disk full"},
        {"cat >/dev/null; printf 'a\\033[2Jb' >&2; kill -9 $$", false,
         "the command was killed by signal 9 (Killed)", "a?[2Jb"},
        {"exec 2>&-; exec /nonexistent/mda", false, "the command exited with status 127", ""},
        // Exits 0 but took only part of the message: it may have stored a cut copy.
        {"head -c 10 >/dev/null", false, "the command exited 0 without reading the whole message", ""},
        {"exec 0<&-; sleep 0", false, "the command exited 0 without reading the whole message", ""},
    };
    deliver_test::Inbox inbox;
    for (const FailureCase& c : cases) {
        auto mda = Command(c.command);
        auto delivered = mda->Deliver(inbox.Put("m", "Subject: x\n\n" + std::string(1000, 'b') + "\n"));
        ASSERT_FALSE(delivered.Ok()) << c.command;
        EXPECT_EQ(delivered.Failure().reason, c.reason) << c.command;
        EXPECT_EQ(delivered.Failure().serverText, c.serverText) << c.command;
        EXPECT_EQ(delivered.Failure().temporary, c.temporary) << c.command;
    }
}

TEST(Command, AFirstErrorLineIsBounded)
{
    deliver_test::Inbox inbox;
    auto mda = Command("cat >/dev/null; head -c 100000 /dev/zero | tr '\\0' e >&2; exit 1");
    auto delivered = mda->Deliver(inbox.Put("m", "x\n"));
    ASSERT_FALSE(delivered.Ok());
    EXPECT_EQ(delivered.Failure().serverText, std::string(mail::deliver::detail::kMaxErrorLineBytes, 'e'));
}

bool Gone(pid_t pid)
{
    // A zombie that init has not reaped yet is gone too.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    return !std::getline(stat, line) || line.find(") Z ") != std::string::npos;
}

TEST(Command, AHangingCommandIsKilledWithItsGroup)
{
    deliver_test::Inbox inbox;
    testsupport::ScratchDir out("mda-out");
    Options options;
    options.timeout = std::chrono::seconds(1);
    const std::string pidFile = (out / "pid").string();
    const std::string shellFile = (out / "shell").string();
    auto mda = Command(
        "echo $$ > " + shellFile + "; sleep 300 & echo $! > " + pidFile + "; cat >/dev/null; wait", options);
    const auto start = std::chrono::steady_clock::now();
    auto delivered = mda->Deliver(inbox.Put("m", "x\n"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    ASSERT_FALSE(delivered.Ok());
    EXPECT_TRUE(delivered.Failure().temporary);
    EXPECT_EQ(delivered.Failure().reason, "the command did not finish within 1 s");
    const pid_t sleeper = std::stoi(ReadFile(pidFile));
    for (int i = 0; i < 500 && !Gone(sleeper); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(Gone(sleeper));
    // The shell, our child, was reaped: not even a zombie of it is left.
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(std::stoi(ReadFile(shellFile)))));
}

TEST(Command, ACommandThatNeverReadsIsKilledToo)
{
    deliver_test::Inbox inbox;
    Options options;
    options.timeout = std::chrono::seconds(1);
    auto mda = Command("exec sleep 300", options);
    auto delivered = mda->Deliver(inbox.Put("m", std::string(1 << 20, 'z')));
    ASSERT_FALSE(delivered.Ok());
    EXPECT_TRUE(delivered.Failure().temporary);
}

TEST(Command, KeepsNothingOfOursOpenInTheChild)
{
    deliver_test::Inbox inbox;
    testsupport::ScratchDir out("mda-out");
    const int leak = open("/dev/null", O_RDONLY);  // no O_CLOEXEC: would be inherited by a plain fork
    ASSERT_GE(leak, 3);
    // The shell's own descriptors, each looked at with a stat (a glob would
    // open one) while it has no redirection open.
    auto mda = Command("for i in $(seq 0 64); do [ -e /proc/$$/fd/$i ] && n=\"$n $i\"; done; "
                       "one=$(readlink /proc/$$/fd/1); "
                       "cat >/dev/null; echo \"$n|$one\" > " +
                       (out / "fds").string());
    ASSERT_TRUE(mda->Deliver(inbox.Put("m", "x\n")).Ok());
    close(leak);
    EXPECT_EQ(ReadFile(out / "fds"), " 0 1 2|/dev/null\n");
}

TEST(Command, RunsWithSignalsAtTheirDefaults)
{
    deliver_test::Inbox inbox;
    testsupport::ScratchDir out("mda-out");
    // A daemon ignores SIGPIPE; its MDA must not inherit that.
    struct sigaction ignore {};
    struct sigaction old {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old);
    // The shell reads its own status with builtins only: while it starts a
    // child it blocks every signal for a moment, which a child reading the
    // shell's status could catch.
    auto mda = Command("while read -r l; do case $l in Sig*) echo \"$l\";; esac; done < /proc/$$/status > " +
                       (out / "sig").string() + "; cat >/dev/null");
    auto delivered = mda->Deliver(inbox.Put("m", "x\n"));
    sigaction(SIGPIPE, &old, nullptr);
    ASSERT_TRUE(delivered.Ok());
    // Bits 0-30 are signals 1-31; glibc keeps its own two (32, 33) above.
    const std::string sig = ReadFile(out / "sig");
    EXPECT_NE(sig.find("SigBlk:\t0000000000000000"), std::string::npos) << sig;
    const size_t ignored = sig.find("SigIgn:\t");
    ASSERT_NE(ignored, std::string::npos) << sig;
    EXPECT_EQ(std::stoull(sig.substr(ignored + 8, 16), nullptr, 16) & 0x7fffffffULL, 0U) << sig;
}

TEST(Command, RefusesAnEmptyCommand)
{
    EXPECT_FALSE(OpenCommand("  ", {}).Ok());
    EXPECT_FALSE(OpenCommand(std::string("cat\0x", 5), {}).Ok());
}

TEST(Command, AMissingInboxFileStaysAFailure)
{
    deliver_test::Inbox inbox;
    auto mda = Command("cat > /dev/null");
    auto delivered = mda->Deliver(mail::deliver::Message{inbox.Put("present", "x\n").inboxDir, "absent"});
    EXPECT_FALSE(delivered.Ok());
}

}  // namespace
