// A mail check end to end, as a user makes it: the program on the headless
// display, the real mail daemon process and a private Dovecot on loopback.
#include "DaemonHarness.h"
#include "ProgramHarness.h"

#include <mail/MailKit.h>

#include <MailboxPop3Server.h>
#include <TestAuthServer.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <netinet/in.h>
#include <poll.h>
#include <optional>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <vector>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Drives the mail program through its headless windows against a real daemon and a private POP3
// server, then compares alerts, report text and files on disk. The fixture starts the server
// first, because the settings name its CA file, and the daemon and the program after it. Check()
// runs one whole check and returns the alert text; tests that act during a check click the button
// themselves and poll the report. Mail passes from the server into the inbox and from there to the
// destination, so tests look at both places and at what the server still holds.
constexpr char kHeader[] = "Checking E-Mail:\n\nAccount:       ";
// Stands between the result line and the list of moved files, and is absent when nothing was
// fetched or no destination was given. The spelling is compared byte for byte with the report.
constexpr char kCopying[] = "\n\nCopying E-Mails from Dir. /BeOS/home/mail/in\nto speciefied Directory.\n\n";
constexpr int kCheckMs = 60000;

std::string Message(int n)
{
    // The number makes each message distinct, so a file can be matched to its message by content
    // alone; the tests do not know the file names in advance.
    return "From: a@localhost\nSubject: message " + std::to_string(n) + "\n\nbody " + std::to_string(n) +
           "\n";
}

std::string ReadAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Lists one level only and includes subdirectories. The iterator throws if the directory does not
// exist, so callers create it or test for it first.
std::set<std::string> Names(const fs::path& dir)
{
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

// One user of a private Dovecot, its own platform and daemon, and the program.
class MailCheck : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        // Must come before WriteSettings(), which asks the running server for its CA file.
        fDovecot = fixture::Dovecot::Start(&error);
        ASSERT_TRUE(fDovecot) << error;
        fDovecot->AddUser("anna", "secret");
        WriteSettings("");
        ASSERT_TRUE(fDaemon.Start(fWork.Path() + "/daemon.log"));
        // A home of the test's own for "~" destinations, set before the
        // program's threads run.
        if (const char* home = std::getenv("HOME"))
            fOldHome = home;
        fs::create_directories(Home());
        ::setenv("HOME", Home().c_str(), 1);
        fProgram = std::make_unique<harness::Program>(Work(), harness::Options{false});
    }
    void TearDown() override
    {
        // The program goes first, so that none of its threads can read the environment while HOME
        // is being changed back.
        fProgram.reset();
        if (fOldHome)
            ::setenv("HOME", fOldHome->c_str(), 1);
        else
            ::unsetenv("HOME");
    }

    void WriteSettings(const std::string& extraDaemonLines, int timeoutSeconds = 5)
    {
        fEnv.WriteDaemonSettings("[daemon]\nautostart = no\ntimeout_seconds = " +
                                 std::to_string(timeoutSeconds) + "\n" + extraDaemonLines +
                                 "\n[host 127.0.0.1]\ntls = implicit\n"
                                 "ca_file = " +
                                 fDovecot->CaFile() + "\n");
    }
    std::string Host() const
    {
        return !fHost.empty() ? fHost : "127.0.0.1:" + std::to_string(fDovecot->Pop3sPort());
    }

    // Types the account into the editor as a new entry and presses "Check
    // E-Mail"; waits for the result alert and returns its text.
    std::string Check(const std::string& user, const std::string& password, const std::string& path)
    {
        // Only the first call adds an entry. Later calls type over the same one, so a second user
        // replaces the first as POP account 0 instead of standing beside it.
        if (!fHaveEntry) {
            // These steps use EXPECT because ASSERT cannot be used in a function that returns a
            // value; a failed step is recorded and the check is still attempted.
            EXPECT_TRUE(fProgram->Click("New Entry"));
            fHaveEntry = true;
        }
        EXPECT_TRUE(fProgram->Commit("Account", user));
        EXPECT_TRUE(fProgram->Commit("Password", password));
        EXPECT_TRUE(fProgram->Commit("POPHost", Host()));
        EXPECT_TRUE(fProgram->Commit("Destination Dir:", path));
        // Alerts add up over a test, so success means exactly one more than before the click.
        const size_t before = fProgram->Alerts().size();
        EXPECT_TRUE(fProgram->Click("Check E-Mail"));
        EXPECT_TRUE(fProgram->Idle(kCheckMs));
        auto alerts = fProgram->Alerts();
        if (alerts.size() != before + 1)
            return "(no result alert)";
        EXPECT_EQ(alerts.back().title, "hallo");
        EXPECT_FALSE(alerts.back().waits);
        return alerts.back().text;
    }

    fs::path Inbox() const { return fEnv.Inbox(); }
    // The program runs with this as its working directory, so a relative destination such as
    // "dest" ends up at Work() / "dest".
    fs::path Work() const { return fs::path(fWork.Path()) / "work"; }
    fs::path Home() const { return fs::path(fWork.Path()) / "home"; }
    fs::path Dest() const { return Work() / "dest"; }

    mailtest::ScratchDir fWork{"check"};
    mailtest::PlatformEnv fEnv;
    std::unique_ptr<fixture::Dovecot> fDovecot;
    mailtest::DaemonProcess fDaemon;
    std::unique_ptr<harness::Program> fProgram;
    std::optional<std::string> fOldHome;
    bool fHaveEntry = false;
    std::string fHost;  // another server than the Dovecot
};

// Only the checked mailbox's files move: a file of the inbox that no check
// of this mailbox placed there stays, and so does a subdirectory.
TEST_F(MailCheck, FetchedFilesAreMovedOtherFilesAndSubdirectoriesStay)
{
    fDovecot->PutMessage("anna", Message(1));
    fDovecot->PutMessage("anna", Message(2));
    fs::create_directories(Inbox() / "d");
    fs::create_directories(Dest());
    std::ofstream(Inbox() / "a") << "older mail";
    ASSERT_TRUE(fs::exists(Inbox() / "a"));
    std::ofstream(Dest() / "a") << "to be replaced";

    EXPECT_EQ(Check("anna", "secret", "dest"), "anna: Downloaded E-Mails: 2");
    const std::string report = fProgram->Report();
    const std::string top = std::string(kHeader) + "anna\nPOP3-Host:  " + Host() +
                            "\n\nChecking Email-Account: Downloaded E-Mails: 2" + kCopying;
    ASSERT_EQ(report.substr(0, top.size()), top);
    std::set<std::string> listed;
    std::istringstream lines(report.substr(top.size()));
    for (std::string line; std::getline(lines, line);)
        listed.insert(line);
    auto moved = Names(Dest());
    moved.erase("a");
    EXPECT_EQ(listed, moved);
    EXPECT_EQ(moved.size(), 2u);
    EXPECT_EQ(ReadAll(Dest() / "a"), "to be replaced");
    EXPECT_EQ(Names(Inbox()), (std::set<std::string>{"a", "d"}));
    std::multiset<std::string> bodies;
    for (const auto& name : moved)
        if (name != "a")
            bodies.insert(ReadAll(Dest() / name));
    EXPECT_EQ(bodies, (std::multiset<std::string>{Message(1), Message(2)}));
    EXPECT_EQ(fDovecot->MessageCount("anna"), 0u);
}

// Three accounts, one whose directory cannot be made: the others' checks
// take only their own mail, and the third's files wait in the inbox, listed
// with their reason, until its own next check after the fix moves them,
// though that check brings nothing new.
TEST_F(MailCheck, EachCheckTakesOnlyItsOwnMailAndAFixedDestinationTakesWhatWaited)
{
    fDovecot->AddUser("bert", "bert-pw");
    fDovecot->AddUser("carl", "carl-pw");
    fs::create_directories(Work());
    std::ofstream(Work() / "blocked") << "a file in the way";
    for (int i = 0; i < 3; ++i)
        fDovecot->PutMessage("carl", Message(10 + i));
    EXPECT_EQ(Check("carl", "carl-pw", "blocked/mail"), "carl: Downloaded E-Mails: 3, 3 not moved");
    const std::string blocked = fProgram->Report();
    EXPECT_EQ(Names(Inbox()).size(), 3u);
    for (const std::string& name : Names(Inbox()))
        EXPECT_NE(blocked.find(name + " (not moved: not a directory)\n"), std::string::npos) << blocked;

    fDovecot->PutMessage("anna", Message(1));
    fDovecot->PutMessage("bert", Message(2));
    fDovecot->PutMessage("bert", Message(3));
    EXPECT_EQ(Check("anna", "secret", "anna-mail"), "anna: Downloaded E-Mails: 1");
    EXPECT_EQ(Check("bert", "bert-pw", "bert-mail"), "bert: Downloaded E-Mails: 2");
    auto bodies = [](const fs::path& dir) {
        std::multiset<std::string> found;
        for (const auto& e : fs::directory_iterator(dir))
            found.insert(ReadAll(e.path()));
        return found;
    };
    EXPECT_EQ(bodies(Work() / "anna-mail"), std::multiset<std::string>{Message(1)});
    EXPECT_EQ(bodies(Work() / "bert-mail"), (std::multiset<std::string>{Message(2), Message(3)}));
    EXPECT_EQ(bodies(Inbox()), (std::multiset<std::string>{Message(10), Message(11), Message(12)}));

    fs::remove(Work() / "blocked");
    EXPECT_EQ(Check("carl", "carl-pw", "blocked/mail"), "carl: Downloaded E-Mails: 0");
    EXPECT_EQ(bodies(Work() / "blocked/mail"),
              (std::multiset<std::string>{Message(10), Message(11), Message(12)}));
    EXPECT_TRUE(fs::is_empty(Inbox()));
    const std::string report = fProgram->Report();
    ASSERT_NE(report.find(kCopying), std::string::npos) << report;
    for (const std::string& name : Names(Work() / "blocked/mail"))
        EXPECT_NE(report.find(name + "\n"), std::string::npos) << report;
}

TEST_F(MailCheck, AnAccountThatCannotBeSavedIsNotCheckedAtAll)
{
    fDovecot->AddUser("bert", "bert-pw");
    fDovecot->PutMessage("anna", Message(1));
    EXPECT_EQ(Check("anna", "secret", "anna-mail"), "anna: Downloaded E-Mails: 1");
    // Saving POP account 0 fails from now on (a directory where its file
    // belongs); the account checked before must not be checked instead.
    const fs::path accounts = fEnv.Root() + "/home/config/settings/Mail/pop_accounts";
    fs::remove(accounts);
    fs::create_directory(accounts);
    fDovecot->PutMessage("anna", Message(2));
    fDovecot->PutMessage("bert", Message(3));
    EXPECT_EQ(Check("bert", "bert-pw", "bert-mail"), "bert: POP account not saved");
    const std::string report = fProgram->Report();
    EXPECT_NE(
        report.find("Checking Email-Account: POP account not saved\nWhy: the mail settings could not be "
                    "written\nWhat to do: "),
        std::string::npos)
        << report;
    EXPECT_EQ(fDovecot->MessageCount("anna"), 1u) << "the old account was checked";
    EXPECT_EQ(fDovecot->MessageCount("bert"), 1u);
    EXPECT_FALSE(fs::exists(Work() / "bert-mail"));
}

TEST_F(MailCheck, NoMailOrNoPathMovesNothing)
{
    fs::create_directories(Inbox());
    std::ofstream(Inbox() / "waiting") << "x";
    fs::create_directories(Dest());
    EXPECT_EQ(Check("anna", "secret", "dest"), "anna: Downloaded E-Mails: 0");
    EXPECT_EQ(fProgram->Report(), std::string(kHeader) + "anna\nPOP3-Host:  " + Host() +
                                      "\n\nChecking Email-Account: Downloaded E-Mails: 0");
    // A waiting file stays although a destination is set: with nothing downloaded, no move is
    // started at all.
    EXPECT_TRUE(fs::exists(Inbox() / "waiting"));

    for (int i = 0; i < 3; ++i)
        fDovecot->PutMessage("anna", Message(i));
    EXPECT_EQ(Check("anna", "secret", ""), "anna: Downloaded E-Mails: 3");
    const std::string report = fProgram->Report();
    EXPECT_EQ(report.substr(report.size() - 21), "Downloaded E-Mails: 3");
    // The three fetched messages and the file that was already waiting; without a destination the
    // mail stays in the inbox.
    EXPECT_EQ(Names(Inbox()).size(), 4u);
    EXPECT_TRUE(fs::is_empty(Dest()));
}

TEST_F(MailCheck, AMissingDestinationIsMadeForTheUserAloneAndATildeIsTheHome)
{
    struct Case {
        std::string path;
        fs::path dir;                // where the mail must land
        std::vector<fs::path> made;  // directories the check must make, 0700
    };
    // The cases share one home and run in order, so later ones find what earlier ones left there.
    // The two plain home cases expect no new directories.
    const Case cases[] = {
        {"new/sub/dest",
         Work() / "new/sub/dest",
         {Work() / "new", Work() / "new/sub", Work() / "new/sub/dest"}},
        {"~/Mail/anna", Home() / "Mail/anna", {Home() / "Mail", Home() / "Mail/anna"}},
        {"~", Home(), {}},
        {"~/", Home(), {}},
        {"~x/y", Work() / "~x/y", {Work() / "~x", Work() / "~x/y"}},  // not a home: a relative name
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // What was there before is left out of the comparison below. For "~", the home already
        // holds the "Mail" directory made by the case before it.
        const std::set<std::string> before = fs::exists(c.dir) ? Names(c.dir) : std::set<std::string>{};
        fDovecot->PutMessage("anna", Message(++n));
        EXPECT_EQ(Check("anna", "secret", c.path), "anna: Downloaded E-Mails: 1");
        EXPECT_TRUE(fs::is_empty(Inbox()));
        ASSERT_TRUE(fs::is_directory(c.dir));
        std::vector<std::string> arrived;
        for (const std::string& name : Names(c.dir))
            if (!before.count(name))
                arrived.push_back(name);
        ASSERT_EQ(arrived.size(), 1u);
        EXPECT_EQ(ReadAll(c.dir / arrived[0]), Message(n));
        EXPECT_NE(fProgram->Report().find(arrived[0] + "\n"), std::string::npos);
        // Each directory made on the way is checked, not just the last one, since an open parent
        // would show what lies below it.
        for (const fs::path& made : c.made)
            EXPECT_EQ(fs::status(made).permissions(), fs::perms::owner_all) << made;
    }
}

TEST_F(MailCheck, ADestinationThatCannotBeMadeLeavesEveryFileInTheInboxAndSaysWhy)
{
    std::ofstream(Work() / "blocker") << "a file where a directory would go";
    fDovecot->PutMessage("anna", Message(1));
    fDovecot->PutMessage("anna", Message(2));
    // Two separate counts: both messages were downloaded, and both then stayed in the inbox.
    EXPECT_EQ(Check("anna", "secret", "blocker/mail"), "anna: Downloaded E-Mails: 2, 2 not moved");
    const auto names = Names(Inbox());
    ASSERT_EQ(names.size(), 2u);
    for (const std::string& name : names)
        EXPECT_NE(fProgram->Report().find(name + " (not moved: not a directory)\n"), std::string::npos)
            << fProgram->Report();
    EXPECT_TRUE(fs::is_regular_file(Work() / "blocker"));
}

// A directory of another user's, open to all, is no place for the mail:
// they could read and delete it. Named directly or through a link of the
// user's own, it takes nothing and the mail stays in the inbox.
TEST_F(MailCheck, ADestinationOfAnotherUserTakesNoMail)
{
    const fs::path theirs = Work() / "victim-mail";
    fs::create_directories(theirs);
    // Mode 0777 lets the program write there, so only a check of the owner can turn the mail away.
    fs::permissions(theirs, fs::perms::all);
    if (::chown(theirs.c_str(), 65534, 65534) != 0)
        GTEST_SKIP() << "cannot give a directory to another user here (needs root)";
    fs::create_directory_symlink(theirs, Work() / "link");
    int n = 0;
    // The first message is still in the inbox in the second round, so the alerts read "1, 1 not
    // moved" and then "1, 2 not moved".
    for (const char* path : {"victim-mail", "link"}) {
        SCOPED_TRACE(path);
        fDovecot->PutMessage("anna", Message(++n));
        // The walk takes every file of the inbox, the one left before too.
        EXPECT_EQ(Check("anna", "secret", path),
                  "anna: Downloaded E-Mails: 1, " + std::to_string(n) + " not moved");
        EXPECT_TRUE(fs::is_empty(theirs));
        const auto names = Names(Inbox());
        ASSERT_EQ(names.size(), static_cast<size_t>(n));
        EXPECT_NE(fProgram->Report().find(" (not moved: belongs to another user)\n"), std::string::npos)
            << fProgram->Report();
    }
}

TEST_F(MailCheck, WrongPasswordIsReportedAndReplacesALongReport)
{
    for (int i = 0; i < 30; ++i)
        fDovecot->PutMessage("anna", Message(i));
    fs::create_directories(Dest());
    EXPECT_EQ(Check("anna", "secret", "dest"), "anna: Downloaded E-Mails: 30");
    EXPECT_GT(fProgram->Report().size(), 30u * 64);

    // The longest user name and password the fields hold reach the server
    // whole, and the user name comes whole in the result line.
    const std::string user(63, 'u');
    const std::string password(63, 'p');
    fDovecot->AddUser(user, password);
    fDovecot->PutMessage(user, Message(1));
    EXPECT_EQ(Check(user, password, "dest"), user + ": Downloaded E-Mails: 1");
    EXPECT_EQ(Check(user, "wrong", "dest"), user + ": Wrong Password");
    EXPECT_EQ(fProgram->Report(), std::string(kHeader) + user + "\nPOP3-Host:  " + Host() +
                                      "\n\nChecking Email-Account: Wrong Password\nWhat to do: the server "
                                      "refused user " +
                                      user +
                                      "; check the password, or whether POP is enabled for the account");
    mail_pop_account account{};
    ASSERT_EQ(get_pop_account(&account, 0), B_OK);
    EXPECT_EQ(std::string(account.pop_name), user);
    EXPECT_STREQ(account.pop_password, "wrong");
    EXPECT_EQ(std::string(account.pop_host), Host());
}

// A failed check's report says why (the daemon's reason) and what to do;
// the result line keeps its short form.
TEST_F(MailCheck, AFailedCheckSaysWhyAndWhatToDo)
{
    struct Case {
        const char* what;
        std::string hostSection;  // the lines of [host 127.0.0.1]
        std::string result;
        std::string why;   // the start of the reason
        std::string toDo;  // a piece of the hint
    };
    const std::string pem = "ca_file = " + fDovecot->CaFile() + "\n";
    const Case cases[] = {
        {"a self-signed certificate", "tls = implicit\n", "Server certificate rejected",
         "self-signed certificate: ",
         "put its SHA-256 as pin_sha256 (or its CA as ca_file) in a [host " + Host()},
        {"a pin of another certificate", "tls = implicit\npin_sha256 = " + std::string(64, '0') + "\n",
         "Server certificate rejected", "pin check failed: ", "the server's certificate changed"},
        {"the pin command's output pasted whole",
         "tls = implicit\n" + pem + "pin_sha256 = " + std::string(64, 'a') + "  -\n", "Mail settings invalid",
         fEnv.Root() + "/home/config/settings/Mail/mail_daemon.conf, line 8: pin_sha256 ",
         "correct that line"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fEnv.WriteDaemonSettings("[daemon]\nautostart = no\ntimeout_seconds = 5\n\n[host 127.0.0.1]\n" +
                                 c.hostSection);
        EXPECT_EQ(Check("anna", "secret", ""), "anna: " + c.result);
        const std::string report = fProgram->Report();
        const std::string why = "Checking Email-Account: " + c.result + "\nWhy: " + c.why;
        EXPECT_NE(report.find(why), std::string::npos) << report;
        const size_t toDo = report.find("\nWhat to do: ");
        ASSERT_NE(toDo, std::string::npos) << report;
        EXPECT_NE(report.find(c.toDo, toDo), std::string::npos) << report;
        EXPECT_EQ(report.find('\n', toDo + 1), std::string::npos) << "the hint is the report's last line";
        ASSERT_TRUE(fProgram->PressOk());
    }
}

// A server with a LOGIN-DELAY: the second check is not sent, and the
// result line says when one is allowed instead of "Too soon".
TEST_F(MailCheck, ACheckBeforeTheServersLoginDelayHasPassedSaysWhenOneIsAllowed)
{
    testsupport::MailboxPop3Server server({0, false, 300, {}, {}});
    ASSERT_NE(server.Port(), 0);
    server.Put("a", Message(1));
    fHost = "127.0.0.1:" + std::to_string(server.Port());
    fEnv.WriteDaemonSettings("[daemon]\nautostart = no\n[host " + fHost +
                             "]\ntls = none\nallow_plaintext_password = yes\n");
    EXPECT_EQ(Check("anna", "secret", ""), "anna: Downloaded E-Mails: 1");
    const std::string second = Check("anna", "secret", "");
    EXPECT_EQ(second.rfind("anna: not yet: the server allows a check every 5 min, next at ", 0), 0u)
        << second;
    EXPECT_EQ(server.Sessions(), 1);
}

// Sampled as fast as the display answers during a slow check, the report
// always shows the live line: from the connection on, through every
// message, until the result text takes its place.
TEST_F(MailCheck, ProgressShowsForTheWholeCheckAndEndsWithTheResult)
{
    const std::string big(100 * 1024, 'x');
    for (int i = 0; i < 200; ++i)
        fDovecot->PutMessage("anna", Message(i) + big + "\n");
    EXPECT_TRUE(fProgram->Click("New Entry"));
    fHaveEntry = true;
    EXPECT_TRUE(fProgram->Commit("Account", "anna"));
    EXPECT_TRUE(fProgram->Commit("Password", "secret"));
    EXPECT_TRUE(fProgram->Commit("POPHost", Host()));
    ASSERT_TRUE(fProgram->Screen().Click(fProgram->Editor(), "Check E-Mail"));
    const std::string checking = "\n\nChecking Email-Account: ";
    size_t samples = 0, blank = 0, counted = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (fProgram->Alerts().empty() && std::chrono::steady_clock::now() < deadline) {
        const std::string report = fProgram->Report();
        const size_t at = report.find(checking);
        if (at == std::string::npos)
            continue;  // the header is still going in
        const std::string line = report.substr(at + checking.size());
        ++samples;
        if (line.empty())
            ++blank;
        else if (line.rfind("message ", 0) == 0 && line.find(" of 200 (") != std::string::npos &&
                 line.find(" KiB)") != std::string::npos)
            ++counted;
        else
            EXPECT_TRUE(line.rfind("connecting to " + Host(), 0) == 0 || line.rfind("Downloaded", 0) == 0)
                << line;
    }
    ASSERT_EQ(fProgram->Alerts().size(), 1u);
    EXPECT_EQ(fProgram->Alerts()[0].text, "anna: Downloaded E-Mails: 200");
    EXPECT_GT(counted, 0u);
    EXPECT_EQ(blank, 0u) << "of " << samples << " samples, the line was blank in " << blank;
    const std::string report = fProgram->Report();
    EXPECT_EQ(report.substr(report.find(checking) + checking.size()), "Downloaded E-Mails: 200");
}

// A host that signs in with OAuth 2.0: while the daemon waits for the
// sign-in in the browser, the live line says so; then the mail comes.
TEST_F(MailCheck, TheLiveLineSaysThatTheCheckWaitsForTheSignInInTheBrowser)
{
    std::string error;
    // Start order matters: the mail server needs this server's introspection address, and the
    // daemon settings need values from both.
    auto auth = testsupport::TestAuthServer::Start(fWork.Path(), &error);
    ASSERT_TRUE(auth) << error;
    auth->SetAccount("anna");
    fixture::DovecotOptions options;
    options.mechanisms = "xoauth2 oauthbearer";
    options.oauth2IntrospectionUrl = auth->IntrospectionUrl();
    auto tokens = fixture::Dovecot::Start(&error, options);
    ASSERT_TRUE(tokens) << error;
    tokens->AddUser("anna", "unused");
    tokens->PutMessage("anna", Message(1));
    const mail::oauth::Endpoints e = auth->Endpoints();
    const std::string host = "127.0.0.1:" + std::to_string(tokens->Pop3sPort());
    fEnv.WriteDaemonSettings(
        "[daemon]\nautostart = no\n[host " + host + "]\ntls = implicit\nca_file = " + tokens->CaFile() +
        "\nauth = oauth2\noauth_provider = custom\noauth_client_id = " +
        testsupport::TestAuthServer::kClientId + "\noauth_authorization_endpoint = " + e.authorization +
        "\noauth_token_endpoint = " + e.token + "\noauth_scope = " + e.scope +
        "\noauth_ca_file = " + auth->CaFile() + "\n");
    // The test browser takes its time as a person would; the program's
    // $BROWSER goes with the request.
    fDaemon.Kill(SIGTERM);
    // The variables that steer the test browser are handed over when the daemon starts, so the
    // running one must end first, and cleanly.
    ASSERT_EQ(fDaemon.Wait(10s), 0);
    ASSERT_TRUE(
        fDaemon.Start(fWork.Path() + "/daemon-oauth.log", {"CORVANE_TEST_BROWSER_MODE=approve-late",
                                                           "CORVANE_TEST_BROWSER_CA=" + auth->CaFile()}));
    testsupport::ScopedEnv browser("BROWSER", CORVANE_TEST_BROWSER);
    EXPECT_TRUE(fProgram->Click("New Entry"));
    EXPECT_TRUE(fProgram->Commit("Account", "anna"));
    EXPECT_TRUE(fProgram->Commit("Password", "unused"));
    EXPECT_TRUE(fProgram->Commit("POPHost", host));
    ASSERT_TRUE(fProgram->Screen().Click(fProgram->Editor(), "Check E-Mail"));
    bool sawWaiting = false;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (fProgram->Alerts().empty() && std::chrono::steady_clock::now() < deadline) {
        if (fProgram->Report().find("Checking Email-Account: waiting for the sign-in in the browser") !=
            std::string::npos)
            sawWaiting = true;
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(fProgram->Alerts().size(), 1u);
    EXPECT_EQ(fProgram->Alerts()[0].text, "anna: Downloaded E-Mails: 1");
    EXPECT_TRUE(sawWaiting);
    EXPECT_EQ(fProgram->Report().find("waiting for"), std::string::npos);
    // One sign-in served the whole check; the browser was not sent a second time.
    EXPECT_EQ(auth->Count("authorize"), 1);
}

// A server that takes the connection and never says a word.
class SilentServer {
public:
    // Never calls accept(): the kernel completes connections from the listen queue by itself, so a
    // client connects and then waits for a greeting that does not come.
    SilentServer()
    {
        fFd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(listen(fFd, 4), 0);
        socklen_t len = sizeof addr;
        // The port was left at 0 for the kernel to choose; this reads back which one it took.
        getsockname(fFd, reinterpret_cast<sockaddr*>(&addr), &len);
        fPort = ntohs(addr.sin_port);
    }
    ~SilentServer() { close(fFd); }
    uint16_t Port() const { return fPort; }

private:
    int fFd = -1;
    uint16_t fPort = 0;
};

TEST_F(MailCheck, MovesDuringACheckTakeEffectAfterItAndClosingEndsCleanly)
{
    // The silent server's check fails after its timeout: long enough for the
    // moves below on a loaded machine, short beside a close that waited.
    WriteSettings("", 4);
    SilentServer silent;
    EXPECT_TRUE(fProgram->Click("New Entry"));
    EXPECT_TRUE(fProgram->Commit("Account", "anna"));
    EXPECT_TRUE(fProgram->Commit("POPHost", "127.0.0.1:" + std::to_string(silent.Port())));
    ASSERT_TRUE(fProgram->Screen().Click(fProgram->Editor(), "Check E-Mail"));
    // Wait until the check is under way, then move the editor twice.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (fProgram->Report().find("Checking Email-Account: ") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    auto& screen = fProgram->Screen();
    ASSERT_TRUE(screen.MoveByUser(fProgram->Editor(), 10, 20));
    ASSERT_TRUE(screen.MoveByUser(fProgram->Editor(), 30, 40));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(fProgram->StatusWindow().desc.frame.left, 520) << "moved during the check";
    ASSERT_TRUE(fProgram->Idle(kCheckMs));
    EXPECT_EQ(fProgram->StatusWindow().desc.frame.left, 450);
    EXPECT_EQ(fProgram->StatusWindow().desc.frame.top, 40);
    ASSERT_EQ(fProgram->Alerts().size(), 1u);
    EXPECT_EQ(fProgram->Alerts()[0].text, "anna: Connection failed");
    ASSERT_TRUE(fProgram->PressOk());

    // Closing the editor in the middle of a check: the program ends at
    // once (the check is cancelled, not waited for), writes its account
    // file, and the late result line is dropped.
    ASSERT_TRUE(fProgram->Screen().Click(fProgram->Editor(), "Check E-Mail"));
    while (fProgram->Report().find("Checking Email-Account: ") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline + 10s)
        std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(100ms);  // the daemon is waiting on the server now
    ASSERT_TRUE(screen.Close(fProgram->Editor()));
    EXPECT_TRUE(fProgram->WaitEnded(2000)) << "closing waited for the check";
    ASSERT_TRUE(fProgram->WaitEnded(kCheckMs));
    const std::string saved = ReadAll(fs::path(fWork.Path()) / "work" / "corvane.dat");
    EXPECT_EQ(saved, "new\nanna\n\n127.0.0.1:" + std::to_string(silent.Port()) + "\n\n");
}

}  // namespace
