// Starting the daemon from an application, and the mailcheck tool.

#include "DaemonHarness.h"

#include <mail/DaemonProtocol.h>
#include <mail/MailKit.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <cstring>
#include <thread>
#include <unistd.h>

namespace {

using mailtest::PlatformEnv;

// Upper bound for each polling loop below. A loop ends as soon as its condition holds, so the full
// ten seconds pass only when something has gone wrong.
constexpr std::chrono::seconds kDeadline{10};

// Replaces PATH for the length of a scope, so that a test decides which mail_daemon a search
// through PATH can find.
class ScopedPath {
public:
    // getenv returns null for an unset variable, and a std::string must not be built from null,
    // hence the empty fallback. The value is copied before setenv runs, since changing the
    // variable may invalidate the pointer getenv gave.
    explicit ScopedPath(const std::string& value) : old_(std::getenv("PATH") ? std::getenv("PATH") : "")
    {
        ::setenv("PATH", value.c_str(), 1);
    }
    ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

private:
    std::string old_;
};

// Takes the daemon's PID from the text of its lock file, the one handle a test has on a daemon it
// did not fork. -1 means that nothing was read.
pid_t LockedPid()
{
    std::string text = mailtest::ReadFile(mail::DaemonLockPath());
    return text.empty() ? -1 : static_cast<pid_t>(std::atol(text.c_str()));
}

// Stops a daemon that was started detached (not our child) by its PID.
bool StopDetached(pid_t pid)
{
    // To kill(), 0 means the caller's own process group and -1 every process it may signal.
    // LockedPid can give either, -1 for no text and 0 for text without a number, so both are
    // turned away here.
    if (pid <= 0 || ::kill(pid, SIGTERM) != 0)
        return false;
    auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
        // Signal 0 delivers nothing and just tells whether the PID exists. waitpid would not work
        // here, as the daemon is not a child of this process.
        if (::kill(pid, 0) != 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    // Even if SIGKILL ends the daemon, the answer stays false: the caller asked for an orderly end
    // on SIGTERM and did not get one in time.
    return false;
}

TEST(DaemonStart, EnsureRunningStartsOneDaemonUnlessAutostartIsOff)
{
    PlatformEnv env;
    std::string dir = std::filesystem::path(mailtest::DaemonExecutable()).parent_path();
    // The search path holds a missing directory and then the one with the daemon under test, so a
    // search has to go on past the first entry and cannot pick up a daemon installed elsewhere.
    ScopedPath path("/nonexistent:" + dir);

    // The refusal has to be tested first: once a daemon runs, DaemonAnswers() would be true
    // whatever autostart says.
    env.WriteDaemonSettings("[daemon]\nautostart = no\n");
    EXPECT_EQ(mail_daemon_ensure_running(), B_NOT_ALLOWED);
    EXPECT_FALSE(mailtest::DaemonAnswers());

    env.WriteDaemonSettings("[daemon]\nautostart = yes\n");
    ASSERT_EQ(mail_daemon_ensure_running(), B_OK);
    EXPECT_TRUE(mailtest::DaemonAnswers());
    pid_t pid = LockedPid();
    EXPECT_EQ(mail_daemon_ensure_running(), B_OK);
    EXPECT_EQ(LockedPid(), pid) << "a running daemon is used, not a second one";
    // The kernel gives /proc/PID/exe as a resolved path, so the expected path is made canonical as
    // well; otherwise a symbolic link in the build directory's path would make the two differ.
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
    // The daemon is already up when its directory is opened to others, so the kit has a live
    // socket within reach and must still turn it down because of the mode.
    ASSERT_EQ(::chmod(mail::DaemonSocketDir().c_str(), 0755), 0);
    int32 count = -1;
    EXPECT_EQ(check_for_mail(&count), B_MAIL_NO_DAEMON);
    std::string reason = mail_last_check_reason();
    EXPECT_NE(reason.find(mail::DaemonSocketDir()), std::string::npos) << reason;
    EXPECT_NE(reason.find("open to other users"), std::string::npos) << reason;
    // With the mode back at 0700 the same daemon answers again, which shows that the refusal came
    // from the permissions and not from a daemon that had died.
    ASSERT_EQ(::chmod(mail::DaemonSocketDir().c_str(), 0700), 0);
    EXPECT_TRUE(mailtest::DaemonAnswers());
}

using testsupport::ScopedEnv;

TEST(DaemonStart, WithoutARuntimeDirectoryTheSocketLivesWhereNoOtherUserCanClaimIt)
{
    PlatformEnv env;
    mailtest::ScratchDir home("home");
    // These come after PlatformEnv because they override the runtime directory it has just set.
    // Destroyed in reverse order, they are gone before PlatformEnv puts the caller's values back.
    ScopedEnv noRuntime("XDG_RUNTIME_DIR", nullptr);
    ScopedEnv noCache("XDG_CACHE_HOME", nullptr);
    ScopedEnv ownHome("HOME", home.Path().c_str());
    // Another user who made the old place first no longer locks us out.
    std::string old = "/tmp/corvane-" + std::to_string(::geteuid());
    // Giving a directory away takes root, so other users run the test without the planted one.
    // mkdir fails if the path exists, which keeps planted false and the rmdir at the end away from
    // a directory the test did not make.
    bool planted =
        ::geteuid() == 0 && ::mkdir(old.c_str(), 0755) == 0 && ::chown(old.c_str(), 65534, 65534) == 0;
    // The session's own runtime directory when there is one, else the home.
    const std::string session = "/run/user/" + std::to_string(::geteuid());
    struct stat st;
    // The session directory counts when it is a real directory (lstat does not follow a link),
    // belongs to this user and is closed to others: 0700 & 077 is 0 and passes, 0755 & 077 is 055
    // and does not.
    const bool hasSession = ::lstat(session.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                            st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
    const std::string dir = hasSession ? session + "/corvane" : home.Path() + "/.cache/corvane/run";
    EXPECT_EQ(mail::DaemonSocketDir(), dir);
    mailtest::DaemonProcess daemon;
    ASSERT_TRUE(daemon.Start(env.Root() + "/daemon.log"));
    // rfind with start position 0 can match at the very beginning only, so a result of 0 means
    // that the socket path starts with the directory.
    EXPECT_EQ(mail::DaemonSocketPath().rfind(dir + "/", 0), 0u);
    EXPECT_TRUE(std::filesystem::exists(mail::DaemonSocketPath()));
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    int32 count = -1;
    // The fresh root has no account, so this code is the daemon's own answer; an unreachable
    // daemon would give B_MAIL_NO_DAEMON.
    EXPECT_EQ(check_for_mail(&count), B_MAIL_NO_ACCOUNT) << "the daemon answers there";
    if (planted)
        ::rmdir(old.c_str());
}

TEST(DaemonStart, ARuntimeDirectoryOfAnotherUserIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give a directory to another user";
    PlatformEnv env;
    mailtest::ScratchDir foreign("foreign");
    ASSERT_EQ(::chown(foreign.Path().c_str(), 65534, 65534), 0);
    // The directory is open to everyone as well as foreign, yet the message expected below names
    // the owner and not the mode.
    ASSERT_EQ(::chmod(foreign.Path().c_str(), 0777), 0);
    ScopedEnv runtime("XDG_RUNTIME_DIR", foreign.Path().c_str());
    posix::Result<> prepared = mail::PrepareSocketDir();
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.Failure().Message(), foreign.Path() + ": belongs to another user");
    // The refusal must come before anything is created below the foreign directory.
    EXPECT_FALSE(std::filesystem::exists(foreign.Path() + "/corvane"));
    mailtest::DaemonProcess daemon;
    // The child inherits XDG_RUNTIME_DIR, so the daemon meets the same refusal on its own and
    // leaves the reason in its log.
    EXPECT_FALSE(daemon.Start(env.Root() + "/daemon.log"));
    EXPECT_NE(mailtest::ReadFile(env.Root() + "/daemon.log").find("belongs to another user"),
              std::string::npos);
    // Nor does the kit talk to a socket below it.
    int32 count = -1;
    EXPECT_EQ(check_for_mail(&count), B_MAIL_NO_DAEMON);
    EXPECT_NE(std::string(mail_last_check_reason()).find("belongs to another user"), std::string::npos)
        << mail_last_check_reason();
}

TEST(DaemonStart, AStartedDaemonLogsToAFileAndEndsWhenIdle)
{
    PlatformEnv env;
    mailtest::ScratchDir state("state");
    ScopedEnv stateHome("XDG_STATE_HOME", state.Path().c_str());
    std::string dir = std::filesystem::path(mailtest::DaemonExecutable()).parent_path();
    ScopedPath path("/nonexistent:" + dir);
    env.WriteDaemonSettings("[daemon]\nidle_exit_seconds = 2\n");
    ASSERT_EQ(mail_daemon_ensure_running(), B_OK);
    pid_t pid = LockedPid();
    ASSERT_GT(pid, 0);
    // A damaged settings line is where a user looks first: the log says it.
    ASSERT_TRUE(mailtest::SaveAccount("joe", "pw", "127.0.0.1:1"));
    env.WriteDaemonSettings("[daemon]\nidle_exit_seconds = 2\nwindow = lots\n");
    int32 count = -1;
    EXPECT_EQ(check_for_mail(&count), B_MAIL_BAD_SETTINGS);
    EXPECT_NE(std::string(mail_last_check_reason()).find("line 3"), std::string::npos);
    const std::string log = state.Path() + "/corvane/mail_daemon.log";
    std::string text = mailtest::ReadFile(log);
    EXPECT_NE(text.find("serving"), std::string::npos) << text;
    EXPECT_NE(text.find("daemon settings, line 3"), std::string::npos) << text;
    struct stat st;
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Started on demand, it does not run for ever.
    bool ended = false;
    // Two idle seconds should end the daemon well inside the deadline. Its end shows when signal 0
    // no longer finds the PID.
    for (auto until = std::chrono::steady_clock::now() + kDeadline;
         !ended && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(50)))
        ended = ::kill(pid, 0) != 0;
    EXPECT_TRUE(ended) << "the idle daemon is still running";
    if (!ended)
        StopDetached(pid);
    EXPECT_NE(mailtest::ReadFile(log).find("exiting"), std::string::npos);
}

// What systemd's socket unit does: bind and listen at `socketPath`, then
// pass it as fd 3 to a daemon logging to `logFile`.
pid_t StartActivated(const std::string& socketPath, const std::string& logFile)
{
    int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    // The socket listens before the fork, so a client can connect at once and wait in the queue
    // until the daemon accepts; callers need not wait for the daemon to come up.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 8) != 0) {
        ::close(listener);
        return -1;
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        // Standard error goes to the log, and the listener becomes fd 3, the first descriptor of
        // systemd's protocol. LISTEN_PID must name the receiving process, so it is set after the
        // fork; exec keeps the PID.
        int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ::dup2(log, 2);
        ::dup2(listener, 3);
        ::setenv("LISTEN_FDS", "1", 1);
        ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
        std::string exe = mailtest::DaemonExecutable();
        ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(listener);
    // The daemon is a direct child here, unlike one started by the kit, so the caller has to reap
    // it with waitpid.
    return pid;
}

TEST(DaemonStart, ASocketHandedOverAsSystemdDoesIsServedAndKept)
{
    PlatformEnv env;
    // With autostart off the kit cannot start a daemon itself, so an answer has to come from the
    // activated one.
    env.WriteDaemonSettings("[daemon]\nautostart = no\nidle_exit_seconds = 1\n");
    // The directory must exist before StartActivated can bind a socket in it.
    posix::Result<> prepared = mail::PrepareSocketDir();
    ASSERT_TRUE(prepared) << prepared.Failure().Message();
    std::string socketPath = mail::DaemonSocketPath();
    std::string logFile = env.Root() + "/daemon.log";
    pid_t pid = StartActivated(socketPath, logFile);
    ASSERT_GT(pid, 0);
    int32 count = -1;
    EXPECT_EQ(check_for_mail(&count), B_MAIL_NO_ACCOUNT) << "served on the handed socket";
    // Activated, it ends when idle, and leaves the socket to systemd.
    int status = -1;
    for (auto until = std::chrono::steady_clock::now() + kDeadline; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(20)))
        if (::waitpid(pid, &status, WNOHANG) == pid)
            break;
    // If the child never ended, status is still -1. Its low seven bits are 127, which WIFEXITED
    // does not take for a normal exit, so the timeout lands here too.
    if (!WIFEXITED(status)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        FAIL() << "the activated daemon did not end when idle";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(mailtest::ReadFile(logFile).find("on " + socketPath + " (socket activation)"),
              std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(socketPath)) << "systemd's socket was removed";
}

TEST(DaemonStart, TheLogNamesTheHandedSocketWhereverItIs)
{
    PlatformEnv env;
    env.WriteDaemonSettings("[daemon]\nautostart = no\nidle_exit_seconds = 1\n");
    // This path lies outside DaemonSocketDir(), so the log line can be right only if it names the
    // socket handed over and not the usual place.
    const std::string socketPath = env.Root() + "/handed.sock";
    const std::string logFile = env.Root() + "/daemon.log";
    pid_t pid = StartActivated(socketPath, logFile);
    ASSERT_GT(pid, 0);
    int status = -1;
    for (auto until = std::chrono::steady_clock::now() + kDeadline;
         mailtest::ReadFile(logFile).find("serving") == std::string::npos &&
         std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(20)))
        if (::waitpid(pid, &status, WNOHANG) == pid)
            break;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, &status, 0);
    // Read after the child has been reaped, so the log is complete.
    const std::string log = mailtest::ReadFile(logFile);
    EXPECT_NE(log.find("on " + socketPath + " (socket activation)"), std::string::npos) << log;
}

TEST(Mailcheck, ReadsThePasswordFromStandardInputAndPrintsTheResult)
{
    std::string error;
    auto server = fixture::Dovecot::Start(&error);
    ASSERT_NE(server, nullptr) << error;
    server->AddUser("mc", "mc-password");
    server->PutMessage("mc", "Subject: hi\n\nbody\n");
    PlatformEnv env;
    // The fixture's port is known only at run time, so the host section is built around it, with
    // the fixture's own CA file to check its certificate against.
    env.WriteDaemonSettings(
        "[daemon]\nautostart = no\n[host 127.0.0.1:" + std::to_string(server->Pop3sPort()) +
        "]\ntls = implicit\nca_file = " + server->CaFile() + "\n");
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
    // The wrong password goes first; the single message found in the inbox at the end then also
    // shows that the failed check delivered nothing.
    for (const Case& c : cases) {
        // A shell pipeline ends with the status of its last command, so pclose below reports
        // mailcheck's exit status and not that of printf.
        std::string command = "printf '%s\\n' '" + std::string(c.password) + "' | " + CORVANE_TEST_MAILCHECK +
                              " mc 127.0.0.1:" + std::to_string(server->Pop3sPort());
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
