// Starting the daemon from an application, and the mailcheck tool.

#include "DaemonHarness.h"

#include <mail/DaemonProtocol.h>
#include <mail/MailKit.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using mailtest::PlatformEnv;

constexpr std::chrono::seconds kDeadline{10};

class ScopedPath {
public:
    explicit ScopedPath(const std::string& value) : old_(std::getenv("PATH") ? std::getenv("PATH") : "")
    {
        ::setenv("PATH", value.c_str(), 1);
    }
    ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

private:
    std::string old_;
};

pid_t LockedPid()
{
    std::string text = mailtest::ReadFile(mail::DaemonLockPath());
    return text.empty() ? -1 : static_cast<pid_t>(std::atol(text.c_str()));
}

// Stops a daemon that was started detached (not our child) by its PID.
bool StopDetached(pid_t pid)
{
    if (pid <= 0 || ::kill(pid, SIGTERM) != 0)
        return false;
    auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::kill(pid, 0) != 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    return false;
}

TEST(DaemonStart, EnsureRunningStartsOneDaemonUnlessAutostartIsOff)
{
    PlatformEnv env;
    std::string dir = std::filesystem::path(mailtest::DaemonExecutable()).parent_path();
    ScopedPath path("/nonexistent:" + dir);

    env.WriteDaemonSettings("[daemon]\nautostart = no\n");
    EXPECT_EQ(mail_daemon_ensure_running(), B_NOT_ALLOWED);
    EXPECT_FALSE(mailtest::DaemonAnswers());

    env.WriteDaemonSettings("[daemon]\nautostart = yes\n");
    ASSERT_EQ(mail_daemon_ensure_running(), B_OK);
    EXPECT_TRUE(mailtest::DaemonAnswers());
    pid_t pid = LockedPid();
    EXPECT_EQ(mail_daemon_ensure_running(), B_OK);
    EXPECT_EQ(LockedPid(), pid) << "a running daemon is used, not a second one";
    EXPECT_EQ(std::string(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe")),
              std::filesystem::canonical(mailtest::DaemonExecutable()).string());
    EXPECT_NE(::getsid(pid), ::getsid(0)) << "the daemon runs in a session of its own";
    ASSERT_TRUE(StopDetached(pid));
}

TEST(DaemonStart, KitRefusesASocketDirectoryOthersCanEnter)
{
    PlatformEnv env;
    mailtest::DaemonProcess daemon;
    ASSERT_TRUE(daemon.Start(env.Root() + "/daemon.log"));
    ASSERT_EQ(::chmod(mail::DaemonSocketDir().c_str(), 0755), 0);
    int32 count = -1;
    EXPECT_EQ(check_for_mail(&count), B_MAIL_NO_DAEMON);
    ASSERT_EQ(::chmod(mail::DaemonSocketDir().c_str(), 0700), 0);
    EXPECT_TRUE(mailtest::DaemonAnswers());
}

TEST(Mailcheck, ReadsThePasswordFromStandardInputAndPrintsTheResult)
{
    std::string error;
    auto server = fixture::Dovecot::Start(&error);
    ASSERT_NE(server, nullptr) << error;
    server->AddUser("mc", "mc-password");
    server->PutMessage("mc", "Subject: hi\n\nbody\n");
    PlatformEnv env;
    env.WriteDaemonSettings("[daemon]\nautostart = no\n[host 127.0.0.1:" +
                            std::to_string(server->Pop3sPort()) + "]\ntls = implicit\nca_file = " +
                            server->CaFile() + "\n");
    mailtest::DaemonProcess daemon;
    ASSERT_TRUE(daemon.Start(env.Root() + "/daemon.log"));
    struct Case {
        const char* password;
        const char* line;
        int exitStatus;
    } cases[] = {
        {"wrong", "0x80008002 Wrong Password count=0\n", 1},
        {"mc-password", "0x00000000 Mail fetched count=1\n", 0},
    };
    for (const Case& c : cases) {
        std::string command = "printf '%s\\n' '" + std::string(c.password) + "' | " +
                              CORVANE_TEST_MAILCHECK + " mc 127.0.0.1:" +
                              std::to_string(server->Pop3sPort());
        FILE* pipe = ::popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        char buffer[256] = {};
        std::string out;
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
            out += buffer;
        int status = ::pclose(pipe);
        EXPECT_EQ(out, c.line);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.exitStatus);
    }
    EXPECT_EQ(mailtest::InboxContents(env.Inbox()), std::multiset<std::string>{"Subject: hi\n\nbody\n"});
}

}  // namespace
