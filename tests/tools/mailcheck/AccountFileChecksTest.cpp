// mailcheck --all and --account as a timer runs them: the real mailcheck
// and mail_daemon processes, a private Dovecot, account files on disk.
#include "DaemonHarness.h"
#include "NoCoreDump.h"
#include "TcpRelay.h"
#include "TerminalScreen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <pty.h>
#include <set>
#include <sstream>
#include <sys/resource.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using mailtest::MailcheckRun;

// Bounds one wait for a mailcheck process, not a whole test: each wait starts its own count, so a
// test with several runs may take several times as long before it fails.
constexpr std::chrono::seconds kRunDeadline{120};
// "Another user" for the ownership cases: nobody.
constexpr uid_t kOtherUid = 65534;

// One record of an account file, its fields in the order WriteAccounts writes them. destDir may be
// absolute, relative to the account file's directory, or start with "~/"; when it is empty the
// mail stays in the inbox.
struct Account {
    std::string name, user, password, host, destDir;
};

// A multiset, so that a message delivered twice or lost shows up as a difference while the order
// of the files does not matter. The tests use it for destination directories as well as for the
// inbox.
std::multiset<std::string> Contents(const fs::path& dir)
{
    return mailtest::InboxContents(dir.string());
}

// The newline that ends the text adds no empty line: "a\nb\n" gives two lines, and an empty text
// gives none. A last line without its newline still counts, so a comparison through here does not
// notice a missing one.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The usual order in a test: StartDaemon, NewUser for the mailboxes, For and WriteAccounts for the
// file, then a MailcheckRun passed to Run. The results are read from three places: what is left on
// the server, what lies in the destinations, and what lies in the inbox.
class MailcheckAccounts : public mailtest::DovecotSuite {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so the tests may use server_
        // without checking it again.
        ASSERT_NE(server_, nullptr);
        // Both must exist before a test goes on: WriteAccounts opens its file in the first and
        // creates no directory itself, and the second is the HOME that mailcheck runs with.
        fs::create_directories(Conf());
        fs::create_directories(Home());
    }

    // The daemon trusts the fixture's certificate on its implicit-TLS port
    // and on a relay's port in front of it.
    void StartDaemon(uint16_t relayPort = 0)
    {
        // The settings name a host together with its port, so Dovecot's own port and the relay's
        // port each need a section, though the same server and certificate stand behind both. They
        // are written before the daemon starts.
        std::string settings = "[daemon]\nautostart = no\n" + Section(server_->Pop3sPort());
        if (relayPort != 0)
            settings += Section(relayPort);
        env_.WriteDaemonSettings(settings);
        // ASSERT_TRUE leaves this function only; a test whose daemon did not start is marked as
        // failed but goes on.
        ASSERT_TRUE(daemon_.Start(env_.Root() + "/daemon.log"));
    }
    // Static although it reads server_, which works because server_ is a static member of the
    // base: the tests share one Dovecot. That is why they make new users instead of reusing a
    // mailbox.
    static std::string Section(uint16_t port)
    {
        return "[host 127.0.0.1:" + std::to_string(port) +
               "]\ntls = implicit\nca_file = " + server_->CaFile() + "\n";
    }
    static std::string Host(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

    // A fresh Dovecot user with `n` messages; returns the user and its messages.
    std::string NewUser(int n, std::multiset<std::string>* messages = nullptr)
    {
        // The password follows from the user name, "m7" having "pw-m7", and For depends on that
        // rule. The user name and the index are part of each message, so the contents alone tell
        // whose mail arrived where. Messages are added to the caller's set without clearing it, so
        // one set can gather the mail of several users.
        std::string user = "m" + std::to_string(++serial_);
        server_->AddUser(user, "pw-" + user);
        for (int i = 0; i < n; ++i) {
            // Bytes as they are: a line starting with a dot, 8-bit text.
            std::string m = "From: a@example.org\nSubject: " + user + " " + std::to_string(i) +
                            "\n\n.dot\ncaf\xc3\xa9 " + std::to_string(i) + "\n";
            server_->PutMessage(user, m);
            if (messages != nullptr)
                messages->insert(m);
        }
        return user;
    }
    // The password is the one NewUser gave that user. Port 0 stands for Dovecot's own port; a test
    // that puts a relay in between passes the relay's port, which StartDaemon must have been given
    // too.
    Account For(const std::string& name, const std::string& user, const std::string& destDir,
                uint16_t port = 0) const
    {
        return {name, user, "pw-" + user, Host(port != 0 ? port : server_->Pop3sPort()), destDir};
    }

    // Writes five lines for each account with nothing between the records, so two accounts make
    // ten lines and an empty list makes an empty file. Every call replaces the same file, so a
    // path returned earlier then shows the new accounts.
    fs::path WriteAccounts(const std::vector<Account>& accounts, mode_t mode = 0600) const
    {
        fs::path file = Conf() / "corvane.dat";
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        for (const Account& a : accounts)
            out << a.name << '\n'
                << a.user << '\n'
                << a.password << '\n'
                << a.host << '\n'
                << a.destDir << '\n';
        // Closed first, so that the whole content is on disk before the mode changes. The mode is
        // set explicitly because a new file's mode depends on the umask, and a file that is
        // overwritten keeps the mode it had.
        out.close();
        ::chmod(file.c_str(), mode);
        return file;
    }

    // Runs mailcheck to its end; its exit status.
    int Run(MailcheckRun& run)
    {
        // Wait's -1 means that the deadline passed. It is reported with EXPECT because ASSERT
        // cannot be used in a function that returns a value; the -1 then fails the caller's
        // comparison as well.
        int status = run.Wait(kRunDeadline);
        EXPECT_NE(status, -1) << "mailcheck did not end";
        return status;
    }
    // Points "~" at the test's own directory, so that a destination such as "~/Mail/new/c" stays
    // out of the real home of whoever runs the tests.
    std::vector<std::string> ChildEnv() const { return {"HOME=" + Home().string()}; }

    fs::path Conf() const { return fs::path(work_.Path()) / "conf"; }
    fs::path Home() const { return fs::path(work_.Path()) / "home"; }
    fs::path Inbox() const { return env_.Inbox(); }

    // Members are destroyed in reverse order, so daemon_ goes before env_ and work_, the places it
    // and the tests work in. Keep the daemon last when adding members.
    mailtest::ScratchDir work_{"accounts"};
    mailtest::PlatformEnv env_;
    mailtest::DaemonProcess daemon_;
};

TEST_F(MailcheckAccounts, EachAccountsMailReachesItsOwnDirectoryWhileTheChecksOverlap)
{
    // Every server byte waits until all four checks are connected: checks
    // made one after the other would never get there.
    testsupport::TcpRelay relay(server_->Pop3sPort(), 4);
    ASSERT_NE(relay.Port(), 0);
    StartDaemon(relay.Port());
    std::multiset<std::string> a, b, c, d;
    const std::string ua = NewUser(3, &a), ub = NewUser(2, &b), uc = NewUser(4, &c), ud = NewUser(1, &d);
    // This directory and rel-b exist before the run, while "~/Mail/new/c" does not, so the third
    // account also shows that mailcheck makes a missing destination with its parents.
    const fs::path absolute = fs::path(work_.Path()) / "mail" / "a";
    fs::create_directories(absolute);
    fs::create_directories(Conf() / "rel-b");
    fs::path file = WriteAccounts(
        {For("absolute", ua, absolute.string(), relay.Port()), For("relative", ub, "rel-b", relay.Port()),
         For("missing", uc, "~/Mail/new/c", relay.Port()), For("no dir", ud, "", relay.Port())});

    MailcheckRun run({"--all", file.string()}, "", ChildEnv());
    ASSERT_EQ(Run(run), 0) << run.Output() << run.Errors();
    EXPECT_TRUE(relay.ReachedHold()) << "at most " << relay.PeakConnections() << " checks at once";

    EXPECT_EQ(Contents(absolute), a);
    EXPECT_EQ(Contents(Conf() / "rel-b"), b) << "relative to the account file's directory";
    EXPECT_EQ(Contents(Home() / "Mail/new/c"), c);
    struct stat st {};
    ASSERT_EQ(::stat((Home() / "Mail/new/c").c_str(), &st), 0);
    // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky. A
    // directory that mailcheck makes must be open to its owner alone.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(Contents(Inbox()), d) << "only the account without a directory leaves its mail";
    // Zero is expected for "no dir" too: its mail left the server even though it went no further
    // than the inbox.
    for (const std::string& user : {ua, ub, uc, ud})
        EXPECT_EQ(server_->MessageCount(user), 0u) << user;

    std::vector<std::string> lines = Lines(run.Output());
    // Checked before the lines become a set, which would hide a line printed twice. Four accounts
    // and the summary make five.
    ASSERT_EQ(lines.size(), 5u) << run.Output();
    // The total is 3 + 2 + 4 + 1 = 10. The summary has to come last, while the lines above it are
    // compared as a set because checks that overlap may end in any order.
    EXPECT_EQ(lines.back(), "4 accounts checked, 10 messages downloaded, 0 failed");
    lines.pop_back();
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()),
              (std::set<std::string>{"absolute: Downloaded E-Mails: 3", "relative: Downloaded E-Mails: 2",
                                     "missing: Downloaded E-Mails: 4",
                                     "no dir: Downloaded E-Mails: 1, left in the inbox (no "
                                     "destination directory)"}));
    EXPECT_EQ(run.Errors(), "");
}

TEST_F(MailcheckAccounts, AFailedAccountFailsItsOwnLineAndTheStatusOnly)
{
    StartDaemon();
    std::multiset<std::string> good, stayed;
    // ub and un share the set "stayed", since both end in the inbox for different reasons: one has
    // a destination that cannot be made, the other has none. The messages of uw are not recorded,
    // as its login fails and they stay on the server.
    const std::string ug = NewUser(2, &good), uw = NewUser(2), ub = NewUser(1, &stayed),
                      un = NewUser(1, &stayed);
    const fs::path dest = Conf() / "good";
    // A regular file where the path "a-file/sub" needs a directory, so that destination cannot be
    // made, not even by root. The temporary stream closes the file at the end of the statement.
    std::ofstream(Conf() / "a-file") << "in the way";
    Account wrong = For("wrong", uw, "wrong-dir");
    wrong.password = "not-" + wrong.password;
    fs::path file = WriteAccounts(
        {For("good", ug, dest.string()), wrong, For("blocked", ub, "a-file/sub"), For("no dir", un, "")});

    MailcheckRun run({"--all", "--quiet", file.string()}, "", ChildEnv());
    // One failed account is enough for status 1, although "good" was fetched and moved in the same
    // run.
    EXPECT_EQ(Run(run), 1);
    // Quiet: what failed, or stayed in the inbox; nothing else.
    std::vector<std::string> lines = Lines(run.Output());
    // Neither "good" nor the summary may appear here. "no dir" is no failure, yet it is listed,
    // since its mail still waits for someone to take it.
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()),
              (std::set<std::string>{"wrong: Wrong Password",
                                     "blocked: Downloaded E-Mails: 1, 1 not moved (not a directory)",
                                     "no dir: Downloaded E-Mails: 1, left in the inbox (no destination "
                                     "directory)"}))
        << run.Output();
    EXPECT_EQ(lines.size(), 3u);
    // The failure's advice, as the status window gives it.
    EXPECT_NE(run.Errors().find("mailcheck: wrong: what to do: the server refused user " + uw +
                                "; check the password, or whether POP is enabled for the account\n"),
              std::string::npos)
        << run.Errors();
    EXPECT_EQ(Contents(dest), good);
    // The refused login took nothing from the server, and the next check shows that it left no
    // empty destination directory behind either.
    EXPECT_EQ(server_->MessageCount(uw), 2u);
    EXPECT_FALSE(fs::exists(Conf() / "wrong-dir"));
    EXPECT_EQ(Contents(Inbox()), stayed) << "a file that could not move stays in the inbox";
}

// An account whose directory cannot be made keeps its mail in the inbox;
// --pending says whose it is and why; another account's check takes only
// its own; once the directory is fixed, the account's next check takes
// what waited, though it brings nothing new.
TEST_F(MailcheckAccounts, MailThatWaitsIsTheCheckedAccountsAloneAndMovesOnceItsDestinationIsFixed)
{
    StartDaemon();
    std::multiset<std::string> mailOfA, mailOfC;
    const std::string ua = NewUser(2, &mailOfA), uc = NewUser(3, &mailOfC);
    std::ofstream(Conf() / "blocked") << "in the way";
    fs::path file = WriteAccounts({For("a", ua, (Conf() / "a").string()), For("c", uc, "blocked/c")});

    // The blocked account goes first on purpose: its three messages must already lie in the inbox
    // when account "a" is checked, or that run could not show that it leaves them alone.
    MailcheckRun blocked({"--account", "c", file.string()}, "", ChildEnv());
    EXPECT_EQ(Run(blocked), 1);
    EXPECT_EQ(Lines(blocked.Output()),
              (std::vector<std::string>{"c: Downloaded E-Mails: 3, 3 not moved (not a directory)",
                                        "1 account checked, 3 messages downloaded, 1 failed"}))
        << blocked.Output();
    EXPECT_EQ(Contents(Inbox()), mailOfC);
    MailcheckRun pending({"--pending"}, "", ChildEnv());
    // With --pending the status tells whether mail waits: 1 here, and 0 at the end of the test
    // when the inbox is empty.
    EXPECT_EQ(Run(pending), 1);
    EXPECT_NE(pending.Output().find(": 3 messages of " + uc + "@"), std::string::npos) << pending.Output();
    EXPECT_NE(pending.Output().find(", for blocked/c: not a directory\n"), std::string::npos)
        << pending.Output();

    MailcheckRun other({"--account", "a", file.string()}, "", ChildEnv());
    EXPECT_EQ(Run(other), 0) << other.Output();
    EXPECT_EQ(Contents(Conf() / "a"), mailOfA);
    EXPECT_EQ(Contents(Inbox()), mailOfC) << "another account's check takes only its own mail";

    // With the file gone, mailcheck can make "blocked" as a directory, with "c" below it. The
    // account file stays as it was.
    fs::remove(Conf() / "blocked");
    MailcheckRun fixed({"--account", "c", file.string()}, "", ChildEnv());
    EXPECT_EQ(Run(fixed), 0) << fixed.Output();
    // The server had nothing left for this account, so these three messages can only have come
    // from the inbox.
    EXPECT_EQ(Contents(Conf() / "blocked/c"), mailOfC);
    EXPECT_TRUE(Contents(Inbox()).empty());
    MailcheckRun none({"--pending"}, "", ChildEnv());
    EXPECT_EQ(Run(none), 0) << none.Output();
    EXPECT_NE(none.Output().find(": no mail waits\n"), std::string::npos) << none.Output();
}

TEST_F(MailcheckAccounts, ADestinationOfAnotherUserTakesNoMail)
{
    const fs::path theirs = Conf() / "victim-mail";
    fs::create_directories(theirs);
    // Mode 0777 lets anyone write here, so permissions cannot be what stops the move; the owner is
    // the one reason left to refuse.
    fs::permissions(theirs, fs::perms::all);
    // Tries the chown instead of asking for the user ID, and does so before the daemon is started,
    // so a skipped test costs little.
    if (::chown(theirs.c_str(), kOtherUid, kOtherUid) != 0)
        GTEST_SKIP() << "cannot give a directory to another user here (needs root)";
    StartDaemon();
    std::multiset<std::string> messages;
    const std::string user = NewUser(2, &messages);
    fs::path file = WriteAccounts({For("shared", user, "victim-mail")});

    MailcheckRun run({"--all", file.string()}, "", ChildEnv());
    EXPECT_EQ(Run(run), 1);
    EXPECT_EQ(Lines(run.Output()).front(),
              "shared: Downloaded E-Mails: 2, 2 not moved (belongs to another user)")
        << run.Output();
    EXPECT_TRUE(fs::is_empty(theirs));
    EXPECT_EQ(Contents(Inbox()), messages);
}

// mailcheck --all | head -1: the reader goes away, the checks go on to the
// last account, and the status says that the report was not all written.
TEST_F(MailcheckAccounts, AReaderThatGoesAwayStopsNoCheck)
{
    StartDaemon();
    // Given its full size up front, as NewUser receives pointers to the elements. Each account has
    // its own set, so that mail in the wrong directory is noticed.
    std::vector<std::multiset<std::string>> messages(3);
    std::vector<std::string> users;
    std::vector<Account> accounts;
    for (size_t i = 0; i < messages.size(); ++i) {
        users.push_back(NewUser(2, &messages[i]));
        accounts.push_back(For("a" + std::to_string(i), users.back(), "dir" + std::to_string(i)));
    }
    const fs::path file = WriteAccounts(accounts);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    // Standard error goes to a file, which can be read after mailcheck has ended and needs no
    // reader while it runs.
    const fs::path errors = Conf() / "errors";
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child has to close its copy of the read end too. As long as any process holds that end
    // open, writes to the pipe succeed or block, and mailcheck would not notice that its reader is
    // gone.
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(err, STDERR_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        ::setenv("HOME", Home().c_str(), 1);
        // One check at a time, so that the first line is written while the
        // other accounts still wait.
        ::execl(CORVANE_TEST_MAILCHECK, "mailcheck", "--all", "--jobs", "1", file.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(out[0]);  // gone before the first line
    int status = -1;
    const auto deadline = std::chrono::steady_clock::now() + kRunDeadline;
    // waitpid with WNOHANG returns 0 while the child runs and its pid once it has ended, which
    // also reaps it and fills in status. After that the call below returns -1 and leaves status
    // alone; it returns 0 only for a child that outlived the deadline, which is then killed and
    // reaped.
    while (::waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (::waitpid(pid, &status, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        FAIL() << "mailcheck did not end";
    }
    // Writing to a pipe without a reader raises SIGPIPE, which by default ends the process.
    // mailcheck has to get past that and exit by itself.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    // Every check succeeded, as the loop below confirms, so this 1 stands for the incomplete
    // report alone.
    EXPECT_EQ(WEXITSTATUS(status), 1);
    for (size_t i = 0; i < messages.size(); ++i) {
        EXPECT_EQ(server_->MessageCount(users[i]), 0u) << i;
        EXPECT_EQ(Contents(Conf() / ("dir" + std::to_string(i))), messages[i]) << i;
    }
    std::ifstream in(errors);
    // The whole text is compared, so the complaint must come once, not once for each line that
    // could not be written.
    const std::string said{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(said, "mailcheck: the report could not be written to standard output in full\n");
}

TEST_F(MailcheckAccounts, TheSameAccountTwiceIsCheckedOnceAfterTheOther)
{
    StartDaemon();
    std::multiset<std::string> messages;
    const std::string user = NewUser(3, &messages);
    const Account twice = For("twice", user, "twice");
    // Two identical records. Were they checked at the same time, both could find the three
    // messages; one after the other, the counts must be 3 and 0 and the total 3.
    fs::path file = WriteAccounts({twice, twice});

    MailcheckRun run({"--all", file.string()}, "", ChildEnv());
    ASSERT_EQ(Run(run), 0) << run.Errors();
    // In file order: the first fetches, the second finds nothing left.
    EXPECT_EQ(Lines(run.Output()),
              (std::vector<std::string>{"twice: Downloaded E-Mails: 3", "twice: Downloaded E-Mails: 0",
                                        "2 accounts checked, 3 messages downloaded, 0 failed"}));
    EXPECT_EQ(Contents(Conf() / "twice"), messages);
}

TEST_F(MailcheckAccounts, OneAccountByItsNamePasswordFromTheFileOrStandardInput)
{
    StartDaemon();
    std::multiset<std::string> home, work;
    // uo's single message is a witness: it must still be on the server after the runs for the
    // other accounts and after the refusals below.
    const std::string uh = NewUser(2, &home), uw = NewUser(1, &work), uo = NewUser(1);
    Account noPassword = For("home", uh, "home");
    // Leaves the third line of the record empty, which makes mailcheck look for the password
    // elsewhere, here on standard input.
    noPassword.password = "";
    fs::path file = WriteAccounts({noPassword, For("work", uw, "work"), For("other", uo, "other")});

    MailcheckRun fromInput({"--account", "home", file.string()}, "pw-" + uh + "\n", ChildEnv());
    ASSERT_EQ(Run(fromInput), 0) << fromInput.Errors();
    EXPECT_EQ(Lines(fromInput.Output()),
              (std::vector<std::string>{"home: Downloaded E-Mails: 2",
                                        "1 account checked, 2 messages downloaded, 0 failed"}));
    // The other spelling of the option, with "=". Standard input is empty, so the password can
    // only come from the file.
    MailcheckRun fromFile({"--account=work", file.string()}, "", ChildEnv());
    ASSERT_EQ(Run(fromFile), 0) << fromFile.Errors();
    EXPECT_EQ(Contents(Conf() / "home"), home);
    EXPECT_EQ(Contents(Conf() / "work"), work);
    EXPECT_EQ(server_->MessageCount(uo), 1u) << "only the named account is checked";

    // Requests that mailcheck turns down before any check: a name that is not in the file, a name
    // that is there twice, and a password one byte over the limit (64 against 63). They end with
    // status 2, whereas a check that ran and failed gives 1.
    struct Refused {
        std::vector<Account> accounts;
        std::string name, input, says;
    } refused[] = {
        {{For("work", uo, "x")}, "nothere", "", "no account named \"nothere\""},
        {{For("same", uo, "x"), For("same", uo, "y")}, "same", "", "several accounts named"},
        {{noPassword}, "home", std::string(64, 'x') + "\n", "longer than 63 bytes"},
    };
    for (const Refused& r : refused) {
        file = WriteAccounts(r.accounts);
        MailcheckRun run({"--account", r.name, file.string()}, r.input, ChildEnv());
        EXPECT_EQ(Run(run), 2) << r.says;
        EXPECT_NE(run.Errors().find(r.says), std::string::npos) << run.Errors();
    }
    EXPECT_EQ(server_->MessageCount(uo), 1u);

    // None in the file, none on input, no keyring, no password command:
    // the empty password goes to the server, as it always did.
    file = WriteAccounts({noPassword});
    MailcheckRun none({"--account", "home", file.string()}, "", ChildEnv());
    // Status 1 and not 2: the check did take place, and it was the server that refused.
    EXPECT_EQ(Run(none), 1);
    EXPECT_EQ(Lines(none.Output()).at(0), "home: Wrong Password") << none.Output();
}

TEST_F(MailcheckAccounts, AnAccountFileThatOthersCouldReadOrPlantIsRefused)
{
    StartDaemon();
    const std::string user = NewUser(1);
    const std::vector<Account> accounts = {For("box", user, "box")};
    const bool root = ::geteuid() == 0;
    // make runs just before its case is checked, not when the table is built: several cases write
    // the same corvane.dat, and the last of them would otherwise decide the content and mode for
    // all. says is a piece of the message expected on standard error.
    struct Case {
        const char* what;
        std::function<fs::path()> make;
        const char* says;
        bool needsRoot;
    } cases[] = {
        {"mode 0644", [&] { return WriteAccounts(accounts, 0644); }, "chmod 600", false},
        {"mode 0640", [&] { return WriteAccounts(accounts, 0640); }, "(mode 0640)", false},
        {"group may write", [&] { return WriteAccounts(accounts, 0620); }, "chmod 600", false},
        {"another user's file",
         [&] {
             fs::path f = WriteAccounts(accounts);
             // EXPECT, as the lambda returns a path and ASSERT would not compile in it.
             EXPECT_EQ(::chown(f.c_str(), kOtherUid, kOtherUid), 0);
             return f;
         },
         "belongs to another user (uid 65534)", true},
        {"another user's link to the user's own file",
         [&] {
             fs::path f = WriteAccounts(accounts);
             fs::path link = Conf() / "planted.dat";
             // create_symlink throws if the name already exists, so a leftover is removed first;
             // remove does nothing when there is none.
             fs::remove(link);
             fs::create_symlink(f, link);
             // lchown changes the owner of the link itself, where chown would follow it to the
             // account file.
             EXPECT_EQ(::lchown(link.c_str(), kOtherUid, kOtherUid), 0);
             return link;
         },
         "the link", true},
        {"a directory",
         [&] {
             fs::path dir = Conf() / "dir.dat";
             fs::create_directories(dir);
             return dir;
         },
         "not a regular file", false},
        {"a FIFO",
         [&] {
             // Nobody writes to this FIFO, so a plain blocking open for reading would hang.
             // mailcheck has to find out what it is without waiting; a hang would show as status
             // -1 at the deadline.
             fs::path fifo = Conf() / "fifo.dat";
             fs::remove(fifo);
             EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
             return fifo;
         },
         "not a regular file", false},
        {"no file", [&] { return Conf() / "none.dat"; }, "no file", false},
    };
    for (const Case& c : cases) {
        if (c.needsRoot && !root)
            continue;  // only root can give a file away
        fs::path file = c.make();
        MailcheckRun run({"--all", file.string()}, "", ChildEnv());
        EXPECT_EQ(Run(run), 2) << c.what;
        EXPECT_NE(run.Errors().find(c.says), std::string::npos) << c.what << ": " << run.Errors();
        EXPECT_EQ(run.Output(), "") << c.what;
        // The message still being on the server shows that the refusal came before the download,
        // not after it.
        EXPECT_EQ(server_->MessageCount(user), 1u) << c.what << ": nothing may be checked";
    }
}

TEST_F(MailcheckAccounts, AFileWithoutAccountsChecksNothing)
{
    StartDaemon();
    fs::path file = WriteAccounts({});
    MailcheckRun run({"--all", file.string()}, "", ChildEnv());
    EXPECT_EQ(Run(run), 0);
    // An empty file is no error, but the user is told; the usual summary is not printed. With
    // --quiet even this line is left out.
    EXPECT_EQ(run.Output(), file.string() + " holds no accounts\n");
    MailcheckRun quiet({"--all", "--quiet", file.string()}, "", ChildEnv());
    EXPECT_EQ(Run(quiet), 0);
    EXPECT_EQ(quiet.Output(), "");
}

TEST_F(MailcheckAccounts, SigtermCancelsTheRunningChecksAndEachStillGetsItsLine)
{
    // The server's bytes are held until far more checks than there are
    // connect: the check waits on its greeting until it is cancelled.
    testsupport::TcpRelay relay(server_->Pop3sPort(), 99, std::chrono::seconds(60));
    ASSERT_NE(relay.Port(), 0);
    StartDaemon(relay.Port());
    const std::string user = NewUser(2);
    fs::path file = WriteAccounts({For("held", user, "held", relay.Port())});
    MailcheckRun run({"--all", file.string()}, "", ChildEnv());
    auto until = std::chrono::steady_clock::now() + kRunDeadline;
    // The signal must not be sent before the check has reached the relay: sent earlier, it could
    // hit mailcheck before there is a check to cancel.
    while (relay.Connections() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(relay.Connections(), 1) << "the check never reached the server";
    run.Kill(SIGTERM);
    // The 30 seconds are half the relay's 60, so a mailcheck that merely sat out the relay would
    // make Wait return -1 here.
    EXPECT_EQ(run.Wait(std::chrono::seconds(30)), 1) << "cancelled at once, not at the relay's deadline";
    EXPECT_EQ(Lines(run.Output()),
              (std::vector<std::string>{"held: Mail check cancelled",
                                        "1 account checked, 0 messages downloaded, 1 failed"}));
    // A cancelled check leaves the mailbox as it was, so the next run can still fetch both
    // messages.
    EXPECT_EQ(server_->MessageCount(user), 2u);
}

// Every account's password passes through mailcheck: no core file may take
// them along. It runs as another user, waiting for a password on standard
// input, while the test looks.
TEST(Mailcheck, NoCoreFileCanHoldThePasswords)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to run mailcheck as another user";
    // The test keeps the write end open and writes nothing, so mailcheck blocks reading the
    // password instead of getting an end of file and going on.
    int input[2];
    ASSERT_EQ(::pipe(input), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(input[0], STDIN_FILENO);
        ::close(input[0]);
        ::close(input[1]);
        // Core files of any size are allowed first, so that a lower limit seen later must be
        // mailcheck's own doing. The order matters: raising the hard limit takes root, and so does
        // setgid, so setuid has to come last.
        const struct rlimit cores = {RLIM_INFINITY, RLIM_INFINITY};
        if (::setrlimit(RLIMIT_CORE, &cores) != 0 || ::setgid(kOtherUid) != 0 || ::setuid(kOtherUid) != 0)
            ::_exit(121);
        ::execl(CORVANE_TEST_MAILCHECK, "mailcheck", "anna", "127.0.0.1", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(input[0]);
    // EXPECT rather than ASSERT, so that the child is killed and reaped even when this fails.
    EXPECT_TRUE(testsupport::ShutAwayFromCoreDumps(pid, std::chrono::seconds(10)))
        << "core limits " << testsupport::CoreLimits(pid);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(input[1]);
}

// In a child: becomes mailcheck with `args`, `env` added to the environment.
[[noreturn]] void ExecMailcheck(const std::vector<std::string>& args, const std::vector<std::string>& env)
{
    // argv holds pointers into args, with the program's path first and a null pointer at the end:
    // {"--all", file} becomes four entries. The casts only satisfy execv's signature.
    std::vector<char*> argv = {const_cast<char*>(CORVANE_TEST_MAILCHECK)};
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    // putenv keeps the pointer instead of copying the text, so env has to live until execv, which
    // it does as the caller's vector. If execv fails, _exit(127) ends the child without running
    // the exit handlers it inherited from the test process.
    for (const std::string& entry : env)
        ::putenv(const_cast<char*>(entry.c_str()));
    ::execv(CORVANE_TEST_MAILCHECK, argv.data());
    ::_exit(127);
}

// mailcheck on a pseudo-terminal: the output as the user's terminal gets it.
std::string RunOnTerminal(const std::vector<std::string>& args, const std::vector<std::string>& env,
                          int* status)
{
    int master = -1;
    // 24 rows and 60 columns, set at the start so that the width does not depend on where the
    // tests run.
    struct winsize size = {24, 60, 0, 0};
    // forkpty makes the new terminal the child's controlling terminal and its standard input,
    // output and error, so both kinds of output arrive mixed on master. On failure pid is -1,
    // which skips the loop and the waitpid below and leaves *status at -1.
    pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid == 0) {
        ExecMailcheck(args, env);
    }
    std::string output;
    auto deadline = std::chrono::steady_clock::now() + kRunDeadline;
    while (pid > 0 && std::chrono::steady_clock::now() < deadline) {
        pollfd p = {master, POLLIN, 0};
        // The wait is short so that the deadline is looked at about ten times a second, even when
        // mailcheck prints nothing.
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char buffer[4096];
        ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0)
            break;  // EIO once the child has closed its side
        output.append(buffer, static_cast<size_t>(n));
    }
    *status = -1;
    // A child that a signal ended leaves *status at -1, so a caller that expects an exit status
    // fails on it.
    int raw = 0;
    if (pid > 0 && ::waitpid(pid, &raw, 0) == pid && WIFEXITED(raw))
        *status = WEXITSTATUS(raw);
    if (master >= 0)
        ::close(master);
    return output;
}

TEST_F(MailcheckAccounts, OnATerminalRunningChecksShowLiveLinesThatGiveWayToTheResults)
{
    StartDaemon();
    std::multiset<std::string> messages;
    const std::string user = NewUser(30, &messages);
    const std::string other = NewUser(1);
    fs::path file = WriteAccounts({For("live", user, "live"), For("other", other, "other")});
    int status = -1;
    std::vector<std::string> env = ChildEnv();
    // Set here so that the result does not depend on the TERM, if any, in the environment of the
    // tests.
    env.push_back("TERM=xterm");
    const std::string output = RunOnTerminal({"--all", file.string()}, env, &status);
    ASSERT_EQ(status, 0) << output;
    // Looks at the raw bytes, since the live line must have been shown at some time although it is
    // gone from the final screen. The escape sequence below clears from the cursor to the end of
    // the screen.
    EXPECT_NE(output.find("live: checking"), std::string::npos) << output;
    EXPECT_NE(output.find("\x1b[J"), std::string::npos);
    bool unknown = false;
    // What a user would see at the end, once the cursor movements and clearings have taken effect.
    // Two results and the summary are all that may be left, so a live line that was not cleared
    // makes the size wrong.
    std::vector<std::string> screen = mailchecktest::Screen(output, &unknown);
    EXPECT_FALSE(unknown);
    ASSERT_EQ(screen.size(), 3u) << output;
    EXPECT_EQ(std::set<std::string>(screen.begin(), screen.end() - 1),
              (std::set<std::string>{"live: Downloaded E-Mails: 30", "other: Downloaded E-Mails: 1"}));
    EXPECT_EQ(screen.back(), "2 accounts checked, 31 messages downloaded, 0 failed");
    EXPECT_EQ(Contents(Conf() / "live"), messages);
}

// mailcheck on a pseudo-terminal of the test's own, talked to as a user
// would: the test keeps the terminal's other side open, so it can look at
// the terminal's settings after mailcheck has ended.
class Terminal {
public:
    // If openpty fails, pid_ stays -1 and no child exists; the first WaitFor then fails at its
    // deadline.
    Terminal(const std::vector<std::string>& args, const std::vector<std::string>& env)
    {
        if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0)
            return;
        pid_ = ::fork();
        // setsid frees the child from the test's terminal, and TIOCSCTTY makes the new one its
        // controlling terminal. Without that, a typed Ctrl-C would not become a SIGINT for
        // mailcheck.
        if (pid_ == 0) {
            ::setsid();
            ::ioctl(slave_, TIOCSCTTY, 0);
            for (int fd : {0, 1, 2})
                ::dup2(slave_, fd);
            ::close(master_);
            ::close(slave_);
            // Does not return, so the child cannot run on into the test's code.
            ExecMailcheck(args, env);
        }
    }
    ~Terminal()
    {
        // Kills only a child that Wait has not reaped. After that the pid may belong to another
        // process.
        if (pid_ > 0 && status_ == -2) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(master_);
        ::close(slave_);
    }
    // The object owns two descriptors and a child process; a copy would close and kill them a
    // second time.
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    pid_t Pid() const { return pid_; }
    // What the terminal showed so far.
    const std::string& Shown() const { return shown_; }
    // Reads what the terminal shows until it holds `text`; false at the deadline.
    bool WaitFor(const std::string& text)
    {
        // Searches everything shown so far, so text that came earlier counts at once. As the test
        // holds the slave side open, the end of mailcheck does not end the reading: text that does
        // not come costs the full deadline.
        const auto deadline = std::chrono::steady_clock::now() + kRunDeadline;
        while (shown_.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline)
            Read(100);
        return shown_.find(text) != std::string::npos;
    }
    // Writes to the master side, which is the keyboard as far as mailcheck can tell. The terminal
    // itself handles the bytes: it echoes them if echo is on and turns control characters into
    // signals.
    void Type(const std::string& keys)
    {
        EXPECT_EQ(::write(master_, keys.data(), keys.size()), ssize_t(keys.size()));
    }
    // Waits for the end, reading what is shown; the exit status, 128 + the
    // signal that ended it, or -1 at the deadline.
    int Wait()
    {
        const auto deadline = std::chrono::steady_clock::now() + kRunDeadline;
        while (status_ == -2 && std::chrono::steady_clock::now() < deadline) {
            // Reading goes on while waiting, since a child whose output nobody takes would block
            // once the terminal's buffer is full. The 10 ms also set the pace of the loop.
            Read(10);
            int raw = 0;
            // The same numbers a shell gives: SIGINT, signal 2, becomes 130. An exit with status
            // 130 looks the same here.
            if (::waitpid(pid_, &raw, WNOHANG) == pid_)
                status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        }
        // Picks up what was written between the last read and the end, so that Shown() is complete
        // for the checks that follow.
        Read(0);
        return status_ == -2 ? -1 : status_;
    }
    // The settings belong to the terminal and not to the process, so this can be asked while
    // mailcheck runs and after it has ended. It is also false if the settings cannot be read.
    bool Echoes() const
    {
        struct termios settings {};
        return ::tcgetattr(slave_, &settings) == 0 && (settings.c_lflag & ECHO) != 0;
    }

private:
    void Read(int waitMs)
    {
        pollfd p = {master_, POLLIN, 0};
        // The first poll waits up to waitMs; after that the wait is 0, so the loop takes what is
        // already there and returns. Read(100) therefore blocks for 100 ms at most when nothing is
        // shown.
        while (::poll(&p, 1, waitMs) > 0) {
            char buffer[4096];
            const ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n <= 0)
                return;
            shown_.append(buffer, static_cast<size_t>(n));
            waitMs = 0;
        }
    }

    int master_ = -1;
    int slave_ = -1;
    pid_t pid_ = -1;
    // Wait alone changes it. It stays -2 for a child that has ended but has not been reaped yet,
    // which is what the destructor goes by.
    int status_ = -2;  // -2: still running
    std::string shown_;
};

// A password typed at the prompt never shows, in either form, and the
// terminal echoes again afterwards.
TEST_F(MailcheckAccounts, APasswordTypedOnATerminalIsNotEchoed)
{
    // No daemon is started, since the test ends at the password: any exit status will do below, as
    // long as mailcheck ends.
    env_.WriteDaemonSettings("[daemon]\nautostart = no\n");
    Account noPassword = For("home", NewUser(1), "home");
    noPassword.password = "";
    const fs::path file = WriteAccounts({noPassword});
    const std::string secret = "typed-secret-42";
    struct Case {
        std::vector<std::string> args;
        std::string prompt;
    } cases[] = {
        {{"anna", "127.0.0.1:1"}, "Password for anna at 127.0.0.1:1: "},
        {{"--account", "home", file.string()}, "Password for home: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prompt);
        Terminal terminal(c.args, ChildEnv());
        // Typing before the prompt would be too early: the terminal might still echo, and the
        // password would show through no fault of the prompt.
        ASSERT_TRUE(terminal.WaitFor(c.prompt)) << terminal.Shown();
        terminal.Type(secret + "\n");
        EXPECT_NE(terminal.Wait(), -1);
        // Wait has read the last of the output by now, so this covers all that was shown, messages
        // after the prompt included.
        EXPECT_EQ(terminal.Shown().find(secret), std::string::npos) << terminal.Shown();
        EXPECT_TRUE(terminal.Echoes());
    }
}

// Ctrl-C or SIGTERM at the prompt ends mailcheck as they would, and the
// terminal gets its echo back: no shell has to restore it.
TEST_F(MailcheckAccounts, EndingMailcheckAtThePasswordPromptGivesTheTerminalItsEchoBack)
{
    Account noPassword = For("home", NewUser(1), "home");
    noPassword.password = "";
    const fs::path file = WriteAccounts({noPassword});
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        Terminal terminal({"--account", "home", file.string()}, ChildEnv());
        ASSERT_TRUE(terminal.WaitFor("Password for home: ")) << terminal.Shown();
        // Asked as soon as the prompt is seen, so mailcheck must turn echo off before it prints
        // the prompt, not after.
        EXPECT_FALSE(terminal.Echoes()) << "asked for with echo on";
        if (signal == SIGINT)
            terminal.Type("\x03");  // Ctrl-C, as the terminal sends it
        else
            ::kill(terminal.Pid(), SIGTERM);
        // 130 for SIGINT and 143 for SIGTERM: whoever started mailcheck can tell that it was
        // interrupted and did not merely fail.
        EXPECT_EQ(terminal.Wait(), 128 + signal);
        EXPECT_TRUE(terminal.Echoes());
    }
}

}  // namespace
