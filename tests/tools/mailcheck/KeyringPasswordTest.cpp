// Passwords kept out of corvane.dat: mailcheck --store-password puts one
// into a real Secret Service (gnome-keyring-daemon on a private session
// bus), the daemon takes it for an account whose password line is empty,
// or runs the host's password_command; a locked keyring is said as such.
#include "DaemonHarness.h"
#include "SessionBus.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using mailtest::MailcheckRun;

// Each test runs mailcheck as a child process against a live POP3 server and daemon, and judges it
// by exit status, output, fetched files and the messages left on the server. SetUp prepares the
// bus, the keyring and a user with two messages but leaves the daemon stopped, so that a test can
// first choose its host settings through StartDaemon. WriteAccount then writes the single account,
// and ChildEnv points the child at the same scratch directory and bus. Both tests fetch the first
// two messages, then add a third that has to stay on the server when no password can be had.
constexpr std::chrono::seconds kRunDeadline{120};

class KeyringPasswords : public mailtest::DovecotSuite {
protected:
    void SetUp() override
    {
        ASSERT_NE(server_, nullptr);
        std::string error;
        bus_ = fixture::SessionBus::Start(work_.Path(), &error);
        ASSERT_NE(bus_, nullptr) << error;
        ASSERT_TRUE(bus_->StartKeyring("login-password", &error)) << error;
        ::unsetenv("DISPLAY");  // no prompt can be shown: a locked keyring stays locked
        // With serial 1 the user is k1 and the password pw-k1; the tests rebuild the password from
        // user_ by the same rule, so both must change together.
        user_ = "k" + std::to_string(++serial_);
        server_->AddUser(user_, "pw-" + user_);
        for (int i = 0; i < 2; ++i)
            server_->PutMessage(user_, "Subject: " + std::to_string(i) + "\n\nhi\n");
    }
    void StartDaemon(const std::string& hostExtra = {})
    {
        // hostExtra is appended last and so falls into the [host] section: it has to consist of
        // whole lines with host keys.
        env_.WriteDaemonSettings("[daemon]\nautostart = no\nsign_in_timeout_seconds = 5\n[host " + Host() +
                                 "]\ntls = implicit\nca_file = " + server_->CaFile() + "\n" + hostExtra);
        ASSERT_TRUE(daemon_.Start(env_.Root() + "/daemon.log"));
    }
    // The same text names the daemon's host section, fills the account's host line and is the
    // server attribute in the keyring lookup, so the three agree.
    std::string Host() const { return "127.0.0.1:" + std::to_string(server_->Pop3sPort()); }
    fs::path WriteAccount(const std::string& password) const
    {
        // A second call replaces the account. An empty password still writes its line, which keeps
        // the host and destination in their places.
        fs::path file = fs::path(work_.Path()) / "corvane.dat";
        std::ofstream(file, std::ios::trunc) << "home\n"
                                             << user_ << '\n'
                                             << password << '\n'
                                             << Host() << "\nmail\n";
        ::chmod(file.c_str(), 0600);
        return file;
    }
    std::vector<std::string> ChildEnv() const
    {
        return {"HOME=" + work_.Path(), "DBUS_SESSION_BUS_ADDRESS=" + bus_->Address()};
    }
    size_t Fetched() const { return mailtest::CountEntries(work_.Path() + "/mail"); }

    // Members are destroyed in reverse order, so the daemon and the bus go before the scratch
    // directory declared first.
    mailtest::ScratchDir work_{"keyring-pw"};
    std::unique_ptr<fixture::SessionBus> bus_;
    mailtest::PlatformEnv env_;
    mailtest::DaemonProcess daemon_;
    std::string user_;
};

TEST_F(KeyringPasswords, AStoredPasswordServesAnAccountWithAnEmptyPasswordLine)
{
    StartDaemon();
    fs::path file = WriteAccount("in-the-file");
    // The password on standard input differs from the one in the file, so the lookup below shows
    // which of them was stored.
    MailcheckRun store({"--store-password", "--account", "home", file.string()}, "pw-" + user_ + "\n",
                       ChildEnv());
    ASSERT_EQ(store.Wait(kRunDeadline), 0) << store.Errors();
    EXPECT_NE(store.Errors().find("is in the keyring"), std::string::npos) << store.Errors();
    std::string read;
    ASSERT_TRUE(bus_->Run({"secret-tool", "lookup", "service", "corvane", "user", user_, "server", Host()},
                          {}, &read));
    EXPECT_EQ(read, "pw-" + user_);
    EXPECT_EQ(Fetched(), 0u) << "storing checks nothing";

    file = WriteAccount("");
    MailcheckRun check({"--all", file.string()}, "", ChildEnv());
    ASSERT_EQ(check.Wait(kRunDeadline), 0) << check.Output() << check.Errors();
    EXPECT_EQ(Fetched(), 2u);
    EXPECT_EQ(mailtest::ReadFile(env_.Root() + "/daemon.log").find("pw-" + user_), std::string::npos);

    // Locked, nobody to unlock it: said so, the mail stays on the server.
    server_->PutMessage(user_, "Subject: later\n\nhi\n");
    // Locking the login collection leaves the stored entry in place but out of reach, with the
    // account file unchanged.
    ASSERT_TRUE(bus_->Run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                           "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                           "array:objpath:/org/freedesktop/secrets/collection/login"}));
    MailcheckRun locked({"--all", file.string()}, "", ChildEnv());
    EXPECT_EQ(locked.Wait(kRunDeadline), 1);
    EXPECT_NE(locked.Output().find("home: Keyring locked"), std::string::npos) << locked.Output();
    // The first two messages left the server when they were fetched, so the one remaining is the
    // later one.
    EXPECT_EQ(server_->MessageCount(user_), 1u);
}

TEST_F(KeyringPasswords, ThePasswordCommandWinsAndItsFailureIsNamed)
{
    const std::string script = work_.Path() + "/pw.sh";
    // The script prints the password for its first argument, or exits with 4 once a file named
    // broken exists beside it.
    std::ofstream(script) << "#!/bin/sh\necho 'looking it up' >&2\n[ -e " << work_.Path()
                          << "/broken ] && exit 4\nprintf 'pw-%s\\n' \"$1\"\n";
    fs::permissions(script, fs::perms::owner_all);
    StartDaemon("password_command = " + script + " " + user_ + "\n");
    const fs::path file = WriteAccount("");
    MailcheckRun check({"--all", file.string()}, "", ChildEnv());
    ASSERT_EQ(check.Wait(kRunDeadline), 0) << check.Output() << check.Errors();
    EXPECT_EQ(Fetched(), 2u);
    const std::string log = mailtest::ReadFile(env_.Root() + "/daemon.log");
    // The command's standard error reaches the log, while the password from its standard output
    // must not.
    EXPECT_NE(log.find("password command: looking it up"), std::string::npos) << log;
    EXPECT_EQ(log.find("pw-" + user_), std::string::npos) << log;

    // Creating the file turns the next lookup into a failure without restarting the daemon or
    // changing its settings.
    std::ofstream(work_.Path() + "/broken") << "";
    server_->PutMessage(user_, "Subject: later\n\nhi\n");
    MailcheckRun failed({"--all", file.string()}, "", ChildEnv());
    EXPECT_EQ(failed.Wait(kRunDeadline), 1);
    EXPECT_NE(failed.Output().find("home: No password"), std::string::npos) << failed.Output();
    EXPECT_NE(failed.Errors().find("the password command failed (exit status 4)"), std::string::npos)
        << failed.Errors();
    EXPECT_EQ(server_->MessageCount(user_), 1u);
}

}  // namespace
