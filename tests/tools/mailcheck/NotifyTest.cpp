// mailcheck --all --notify against a real notification server: a private
// session bus with dunst under Xvfb, every Notify call read back through
// dbus-monitor, the "Open" action clicked through dunstctl.
#include "DaemonHarness.h"
#include "SessionBus.h"
#include "XDesktop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using mailtest::MailcheckRun;

// The tests run mailcheck as a child process and compare the Notify calls seen on the bus with
// what each account brought. The X desktop is shared by the suite, while the bus, the notification
// server, the daemon and its settings are set up for each test. NewUser fills mailboxes,
// WriteAccounts lists them in an account file, and ChildEnv leads the child to the private bus. A
// bubble about new mail keeps mailcheck running until it is clicked or closed, so those tests wait
// for the calls, act on the bubble, and only then wait for the exit.
constexpr std::chrono::seconds kRunDeadline{120};

class MailcheckNotify : public mailtest::DovecotSuite {
protected:
    static void SetUpTestSuite()
    {
        // The static method here hides the base one, so the base setup has to be called by name or
        // the suite's server would not be started through it.
        DovecotSuite::SetUpTestSuite();
        std::string error;
        // The suite outlives each fixture object, so ownership moves to a static raw pointer that
        // TearDownTestSuite deletes.
        desktop_ = fixture::XDesktop::Start("", 800, 600, &error).release();
        if (desktop_ == nullptr)
            FAIL() << "X desktop: " << error;
    }
    static void TearDownTestSuite()
    {
        delete desktop_;
        desktop_ = nullptr;
        DovecotSuite::TearDownTestSuite();
    }

    void SetUp() override
    {
        ASSERT_NE(server_, nullptr);
        ASSERT_NE(desktop_, nullptr);
        fs::create_directories(Conf());
        std::string error;
        bus_ = fixture::SessionBus::Start(work_.Path(), &error);
        ASSERT_NE(bus_, nullptr) << error;
        ASSERT_TRUE(bus_->StartNotifications(&error)) << error;
        // The reader records what it was asked to open.
        const fs::path reader = fs::path(work_.Path()) / "reader";
        // The script writes one argument per line to a .part file and renames it when done. A test
        // that polls for the final name therefore never reads a half-written record.
        std::ofstream(reader) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << Opened() << ".part && mv "
                              << Opened() << ".part " << Opened() << "\n";
        fs::permissions(reader, fs::perms::owner_all);
        // The reader is configured with an argument of its own, so --new has to come first in the
        // record, before the path to open.
        env_.WriteDaemonSettings("[daemon]\nautostart = no\nmail_reader = " + reader.string() +
                                 " --new\n[host 127.0.0.1:" + std::to_string(server_->Pop3sPort()) +
                                 "]\ntls = implicit\nca_file = " + server_->CaFile() + "\n");
        ASSERT_TRUE(daemon_.Start(env_.Root() + "/daemon.log"));
    }

    std::string NewUser(int n)
    {
        std::string user = "n" + std::to_string(++serial_);
        server_->AddUser(user, "pw-" + user);
        for (int i = 0; i < n; ++i)
            server_->PutMessage(user, "From: a@example.org\nSubject: " + std::to_string(i) + "\n\nhi\n");
        return user;
    }
    // Lines of name, user, password, host, destination.
    fs::path WriteAccounts(const std::vector<std::vector<std::string>>& accounts) const
    {
        // The host is the same for each account and is put in between password and destination, so
        // callers give four values. An empty fourth value writes a blank destination line.
        fs::path file = Conf() / "corvane.dat";
        std::ofstream out(file, std::ios::trunc);
        const std::string host = "127.0.0.1:" + std::to_string(server_->Pop3sPort());
        for (const auto& a : accounts)
            out << a[0] << '\n' << a[1] << '\n' << a[2] << '\n' << host << '\n' << a[3] << '\n';
        // Closing flushes the text before the path is handed to a child process that reads it.
        out.close();
        ::chmod(file.c_str(), 0600);
        return file;
    }
    std::vector<std::string> ChildEnv() const
    {
        return {"HOME=" + work_.Path(), "DBUS_SESSION_BUS_ADDRESS=" + bus_->Address()};
    }
    // Proves the monitor saw everything before: a probe's call is the last.
    std::vector<std::vector<std::string>> CallsBeforeProbe()
    {
        // If two calls were seen so far, this waits for a third, checks by its summary at index 2
        // that it is the probe, and returns the first two. A call still on its way is thus not
        // missed by a test that expects none.
        const size_t before = bus_->NotifyCalls().size();
        EXPECT_TRUE(bus_->Run({"dunstify", "probe"}));
        EXPECT_TRUE(bus_->WaitForNotifyCalls(before + 1));
        auto calls = bus_->NotifyCalls();
        EXPECT_EQ(calls.back().at(2), "probe");
        calls.pop_back();
        return calls;
    }
    // This lies below HOME rather than being HOME, so mail and opened paths found here show that
    // relative destinations start from the account file's directory.
    fs::path Conf() const { return fs::path(work_.Path()) / "conf"; }
    std::string Opened() const { return work_.Path() + "/opened"; }

    static inline fixture::XDesktop* desktop_ = nullptr;
    mailtest::ScratchDir work_{"notify"};
    mailtest::PlatformEnv env_;
    mailtest::DaemonProcess daemon_;
    std::unique_ptr<fixture::SessionBus> bus_;
};

TEST_F(MailcheckNotify, ARunWithMailAndAFailureSendsOneOfEachAndOpenOpensTheDestination)
{
    const std::string home = NewUser(2), work = NewUser(1), none = NewUser(0), wrong = NewUser(1);
    // The last account has a wrong password to make the run fail, and a name with angle brackets
    // to show where markup is escaped.
    const fs::path file = WriteAccounts({{"home", home, "pw-" + home, "mail/home"},
                                         {"empty", none, "pw-" + none, "mail/empty"},
                                         {"work", work, "pw-" + work, "mail/work"},
                                         {"old <pw>", wrong, "stale", "mail/old"}});
    MailcheckRun run({"--all", "--quiet", "--notify", file.string()}, "", ChildEnv());
    ASSERT_TRUE(bus_->WaitForNotifyCalls(2)) << run.Errors();
    // The summary adds 2 and 1 to 3 and leaves out the empty account. The number in open:1 counts
    // accounts with mail from 0: work is second among those, though third in the file.
    auto calls = bus_->NotifyCalls();
    ASSERT_EQ(calls.size(), 2u);
    // app name, icon, summary, body, then key and label of each action
    EXPECT_EQ(calls[0], (std::vector<std::string>{"Corvane", "mail-unread", "3 new messages: home 2, work 1",
                                                  "", "default", "Open", "open:1", "Open work"}));
    ASSERT_GE(calls[1].size(), 4u);
    // The summary carries the name as it is; only the body is escaped.
    EXPECT_EQ(calls[1][2], "Mail check: old <pw> needs you");
    EXPECT_EQ(calls[1][3], "old &lt;pw&gt;: Wrong Password") << "dunst reads the body as markup";

    // The older bubble, the mail's, is dunst's first: its default action.
    ASSERT_TRUE(bus_->Run({"dunstctl", "action", "0"}));
    // The click ends the wait for the mail bubble, but the exit status still reports the failed
    // account.
    EXPECT_EQ(run.Wait(kRunDeadline), 1) << "the wrong password fails the run";
    EXPECT_EQ(run.Errors().find("no notification"), std::string::npos) << run.Errors();
    // The reader runs on its own after mailcheck has ended.
    for (auto end = std::chrono::steady_clock::now() + 30s;
         !fs::exists(Opened()) && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(20ms);
    // The default action opens the first account with mail, home, as a full path although the file
    // gives a relative one.
    EXPECT_EQ(mailtest::ReadFile(Opened()), "--new\n" + (Conf() / "mail/home").string() + "\n");
    EXPECT_EQ(CallsBeforeProbe().size(), 2u) << "one per run, none per message";
}

TEST_F(MailcheckNotify, ARunThatBringsNothingSendsNothing)
{
    const std::string a = NewUser(0), b = NewUser(0);
    const fs::path file = WriteAccounts({{"a", a, "pw-" + a, "mail/a"}, {"b", b, "pw-" + b, ""}});
    // With no bubble to wait for, the run ends by itself, and the probe then confirms that nothing
    // was sent.
    MailcheckRun run({"--all", "--notify", file.string()}, "", ChildEnv());
    ASSERT_EQ(run.Wait(kRunDeadline), 0) << run.Errors();
    EXPECT_EQ(run.Errors(), "");
    EXPECT_TRUE(CallsBeforeProbe().empty());
}

TEST_F(MailcheckNotify, ClosingTheBubbleEndsTheRunWithoutOpeningAnything)
{
    // Account a has mail and a folder, c has mail but no destination, and b fails on its password.
    // Only a can be opened, so the call has a single action.
    const std::string a = NewUser(1), c = NewUser(1), b = NewUser(0);
    const fs::path file =
        WriteAccounts({{"a", a, "pw-" + a, "mail/a"}, {"c", c, "pw-" + c, ""}, {"b", b, "nope", "mail/b"}});
    MailcheckRun run({"--all", "--notify", file.string()}, "", ChildEnv());
    ASSERT_TRUE(bus_->WaitForNotifyCalls(2)) << run.Errors();
    auto calls = bus_->NotifyCalls();
    EXPECT_EQ(calls[0], (std::vector<std::string>{"Corvane", "mail-unread", "2 new messages: a 1, c 1", "",
                                                  "default", "Open"}))
        << "mail left in the inbox has nothing to open";
    EXPECT_EQ(calls[1].at(3), "b: Wrong Password");
    // A result of -1 means the child was still running when the second was over.
    EXPECT_EQ(run.Wait(1s), -1) << "mailcheck waits for a click";
    ASSERT_TRUE(bus_->Run({"dunstctl", "close-all"}));
    EXPECT_EQ(run.Wait(kRunDeadline), 1);
    EXPECT_FALSE(fs::exists(Opened()));
}

TEST_F(MailcheckNotify, WithoutASessionBusTheRunGoesOnAndSaysSoOnce)
{
    const std::string a = NewUser(2), b = NewUser(1);
    const fs::path file = WriteAccounts({{"a", a, "pw-" + a, "mail/a"}, {"b", b, "pw-" + b, "mail/b"}});
    // The address names a socket that does not exist, so connecting fails while the mail check
    // itself can go on.
    std::vector<std::string> env = {"HOME=" + work_.Path(),
                                    "DBUS_SESSION_BUS_ADDRESS=unix:path=" + work_.Path() + "/no-bus"};
    MailcheckRun run({"--all", "--notify", file.string()}, "", env);
    ASSERT_EQ(run.Wait(kRunDeadline), 0) << run.Errors();
    EXPECT_EQ(mailtest::CountEntries((Conf() / "mail/a").string()), 2u);
    EXPECT_EQ(mailtest::CountEntries((Conf() / "mail/b").string()), 1u);
    const std::string errors = run.Errors();
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(errors.rfind("mailcheck: no notification: no session bus", 0), 0u) << errors;
    // Two accounts brought mail, yet a single line break means the complaint was not repeated.
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    EXPECT_NE(run.Output().find("2 accounts checked, 3 messages downloaded, 0 failed"), std::string::npos);
}

}  // namespace
