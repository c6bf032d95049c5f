// The password command as mpop's passwordeval: real processes, their
// standard error in the daemon's log, never the password.
#include <mail/daemon/Log.h>
#include <mail/daemon/PasswordSource.h>

#include <Scoped.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <signal.h>

namespace {

using mail::daemon::RunPasswordCommand;
using mail::pop3::FetchStatus;
using namespace std::chrono_literals;

// Checks the splitting by itself, without starting a process. Quotes join words and are dropped,
// and blanks at either end add no empty word.
TEST(PasswordCommand, WordsAreTheArgvAndNothingIsExpanded)
{
    EXPECT_EQ(mail::daemon::SplitCommand("pass show mail/home"),
              (std::vector<std::string>{"pass", "show", "mail/home"}));
    EXPECT_EQ(mail::daemon::SplitCommand("  gpg -q --decrypt '/home/a/my pw.gpg' "),
              (std::vector<std::string>{"gpg", "-q", "--decrypt", "/home/a/my pw.gpg"}));
    // The pipe stays inside one argument, so it is the `sh` named in the command that interprets
    // it.
    EXPECT_EQ(mail::daemon::SplitCommand("sh -c \"cat ~/.pw | head -1\""),
              (std::vector<std::string>{"sh", "-c", "cat ~/.pw | head -1"}));
    // Outside quotes too, `$` and `;` are plain characters: only the blank separates words here.
    EXPECT_EQ(mail::daemon::SplitCommand("echo $HOME;rm"), (std::vector<std::string>{"echo", "$HOME;rm"}));
    // An unclosed quote gives no words at all rather than a partial argv; the table below expects
    // "unbalanced quote" for the same command.
    EXPECT_TRUE(mail::daemon::SplitCommand("echo 'open").empty());
}

TEST(PasswordCommand, FirstLineIsThePasswordAndEveryFailureIsNamed)
{
    testsupport::ScratchDir dir("pwcmd");
    const std::string log = dir / "daemon.log";
    // Set before any command runs, since the checks at the end read their standard error back from
    // this file.
    ASSERT_TRUE(mail::daemon::log::UseFile(log));
    const std::string pid = dir / "pid";
    struct Case {
        std::string command;
        FetchStatus status;
        // `detail` is only a part of the expected text; an empty one matches whatever was
        // reported.
        std::string password, detail;
    } cases[] = {
        {"printf 's3cret\\nsecond line\\n'", FetchStatus::Ok, "s3cret", "from the password command"},
        {"printf 'no newline'", FetchStatus::Ok, "no newline", ""},
        {"echo $HOME", FetchStatus::Ok, "$HOME", ""},  // no shell: nothing expanded
        {"true", FetchStatus::NoPassword, "", "printed no password"},
        {"printf '\\n'", FetchStatus::NoPassword, "", "printed no password"},
        {"sh -c 'echo gpg: decryption failed >&2; exit 3'", FetchStatus::NoPassword, "",
         "failed (exit status 3)"},
        {"sh -c 'echo s3cret; echo echoed s3cret >&2'", FetchStatus::Ok, "s3cret", ""},
        {"/nonexistent/pass show x", FetchStatus::NoPassword, "", "could not be started"},
        {"sh -c 'echo $$ > " + pid + "; sleep 600 & wait'", FetchStatus::NoPassword, "",
         "did not finish within 1 s"},
        {"echo 'open", FetchStatus::NoPassword, "", "unbalanced quote"},
    };
    for (const Case& c : cases) {
        const auto started = std::chrono::steady_clock::now();
        // The 1 s limit ends the hung case, whose `sleep 600` would otherwise run far past the 30
        // s allowed below.
        mail::daemon::PasswordFound found = RunPasswordCommand(c.command, {}, 1s);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << c.command;
        EXPECT_EQ(found.status, c.status) << c.command << ": " << found.detail;
        EXPECT_EQ(found.password.View(), c.password) << c.command;
        EXPECT_NE(found.detail.find(c.detail), std::string::npos) << c.command << ": " << found.detail;
    }
    // The hung command's own children went with it.
    std::ifstream in(pid);
    // The hung case wrote `$$`, the pid of its shell, before it began to wait.
    pid_t hung = 0;
    ASSERT_TRUE(in >> hung);
    // Signal 0 sends nothing and only asks whether the pid exists. A zombie would still count as
    // existing, so the shell must have been reaped as well as killed.
    EXPECT_NE(::kill(hung, 0), 0);
    // Standard error is in the log, the password never, even echoed there.
    const std::string text = testsupport::ReadFile(log);
    EXPECT_NE(text.find("password command: gpg: decryption failed"), std::string::npos) << text;
    EXPECT_NE(text.find("password command: echoed ***"), std::string::npos) << text;
    // Searches the whole log, so it covers every case that printed this password, not just the one
    // that echoed it.
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
}

}  // namespace
