// The daemon against crashes, foreign peers, bad frames and a second start;
// and what it must never leak.

#include "DaemonHarness.h"

#include <mail/DaemonProtocol.h>
#include <mail/MailKit.h>
#include <mail/MailSettings.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <random>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace {

using mailtest::DaemonProcess;
using mailtest::PlatformEnv;

constexpr std::chrono::seconds kClientDeadline{10};

class DaemonRobustness : public mailtest::DovecotSuite {
protected:
    void SetUp() override
    {
        ASSERT_NE(server_, nullptr);
        user_ = "r" + std::to_string(++serial_);
        password_ = "pw-" + user_ + "-Zq9";
        server_->AddUser(user_, password_);
        env_.WriteDaemonSettings("[host 127.0.0.1:" + std::to_string(server_->Pop3sPort()) +
                                 "]\ntls = implicit\nca_file = " + server_->CaFile() + "\n");
        ASSERT_TRUE(
            mailtest::SaveAccount(user_, password_, "127.0.0.1:" + std::to_string(server_->Pop3sPort())));
    }
    std::string Log() const { return env_.Root() + "/daemon.log"; }

    PlatformEnv env_;
    std::string user_, password_;
};

int RawConnect()
{
    std::string path = mail::DaemonSocketPath();
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends `bytes` and reports whether the daemon closed without a result frame.
bool DaemonDrops(const std::string& bytes)
{
    int fd = RawConnect();
    if (fd < 0)
        return false;
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);  // the daemon may hang up: that is the test
    ::shutdown(fd, SHUT_WR);
    BMessage reply;
    status_t status = mail::ReceiveFrame(fd, &reply, posix::Deadline::In(kClientDeadline));
    ::close(fd);
    return status == B_ENTRY_NOT_FOUND;
}

std::string Frame(uint32_t length, const std::string& body)
{
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<char>(length >> (8 * i));
    return out + body;
}

TEST_F(DaemonRobustness, MalformedFramesAreDroppedAndTheDaemonGoesOn)
{
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.Start(Log()));
    BMessage unknown(0x12345678);
    std::vector<uint8> flat = unknown.Flatten();
    std::string unknownBody(flat.begin(), flat.end());
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"short header", std::string("\x05\x00", 2)},
        {"zero length", Frame(0, "")},
        {"oversized", Frame(0x7fffffff, "abc")},
        {"truncated body", Frame(100, "abc")},
        {"garbage body", Frame(8, "notamsg!")},
        {"unknown request", Frame(static_cast<uint32_t>(unknownBody.size()), unknownBody)},
    };
    for (const Case& c : cases)
        EXPECT_TRUE(DaemonDrops(c.bytes)) << c.name;
    int32 count = -1;
    EXPECT_EQ(check_for_mail(&count), B_OK);
    EXPECT_EQ(daemon.Wait(std::chrono::milliseconds(0)), -1) << "the daemon must still run";
}

TEST_F(DaemonRobustness, PeerOfAnotherUserIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.Start(Log()));
    server_->PutMessage(user_, "Subject: x\n\nbody\n");
    pid_t child = ::fork();
    if (child == 0) {
        // Another uid for the socket's peer credentials, root's only for the
        // directory walk, so the daemon's own check is what refuses it.
        if (::setresgid(65534, 65534, 0) != 0 || ::setresuid(65534, 65534, 0) != 0)
            ::_exit(3);
        ::setfsuid(0);
        std::vector<uint8> flat = BMessage(mail::kCheckRequest).Flatten();
        bool dropped =
            DaemonDrops(Frame(static_cast<uint32_t>(flat.size()), std::string(flat.begin(), flat.end())));
        ::_exit(dropped ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(server_->MessageCount(user_), 1u) << "a refused peer must not start a check";
    EXPECT_NE(mailtest::ReadFile(Log()).find("another user"), std::string::npos);
}

TEST_F(DaemonRobustness, SecondDaemonExitsAndStaleSocketIsReplaced)
{
    DaemonProcess first;
    ASSERT_TRUE(first.Start(Log()));
    DaemonProcess second;
    ASSERT_TRUE(second.Launch(Log()));
    EXPECT_EQ(second.Wait(kClientDeadline), 0);  // finds the first and leaves
    EXPECT_NE(mailtest::ReadFile(Log()).find("another mail daemon serves this root"), std::string::npos);
    EXPECT_TRUE(mailtest::DaemonAnswers());

    first.Kill(SIGKILL);
    ASSERT_NE(first.Wait(kClientDeadline), -1);
    ASSERT_TRUE(std::filesystem::exists(mail::DaemonSocketPath()));  // left behind
    int32 count = -1;
    EXPECT_EQ(check_for_mail(&count), B_MAIL_NO_DAEMON);
    DaemonProcess third;
    ASSERT_TRUE(third.Start(Log()));
    EXPECT_EQ(check_for_mail(&count), B_OK);
}

TEST_F(DaemonRobustness, KilledMidFetchLeavesEveryMessageExactlyOnce)
{
    // Enough that eight kills, each landing some way past its target (the
    // fetch reads on while its batches are committed), stay inside it.
    constexpr int kMessages = 800;
    // Small batches, so that a kill can fall between many commits.
    env_.WriteDaemonSettings("[daemon]\nwindow = 4\n[host 127.0.0.1:" + std::to_string(server_->Pop3sPort()) +
                             "]\ntls = implicit\nca_file = " + server_->CaFile() + "\n");
    std::set<std::string> expected;
    std::string filler(3000, 'f');
    for (int i = 0; i < kMessages; ++i) {
        std::string m = "Subject: " + std::to_string(i) + "\n\n" + filler + "\n";
        server_->PutMessage(user_, m);
        expected.insert(m);
    }
    std::mt19937 random(12345);
    size_t before = 0;
    for (int round = 0; round < 8; ++round) {
        DaemonProcess daemon;
        ASSERT_TRUE(daemon.Start(Log()));
        std::thread client([] {
            int32 count = 0;
            (void)check_for_mail(&count);  // only its effect on the daemon counts
        });
        // Each round fetches from the first message again (nothing was
        // expunged without QUIT): kill it a little past where the last stopped.
        size_t target = std::min<size_t>(before + 1 + random() % 25, kMessages - 1);
        auto deadline = std::chrono::steady_clock::now() + kClientDeadline;
        while (mailtest::DeliveredCount(env_.Root()) < target && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
        daemon.Kill(SIGKILL);
        ASSERT_NE(daemon.Wait(kClientDeadline), -1);
        client.join();
        // What the killed checks made durable is held, each a whole message,
        // none twice; nothing reached the inbox without a finished check.
        auto delivered = mailtest::DeliveredContents(env_.Root());
        for (const std::string& m : delivered)
            EXPECT_EQ(expected.count(m), 1u) << "partial or foreign file of " << m.size() << " bytes";
        EXPECT_EQ(std::set<std::string>(delivered.begin(), delivered.end()).size(), delivered.size());
        EXPECT_GE(delivered.size(), before);
        EXPECT_EQ(mailtest::CountEntries(env_.Inbox()), 0u);
        before = delivered.size();
    }
    EXPECT_GT(before, 0u) << "no kill fell after a commit";
    EXPECT_LT(before, static_cast<size_t>(kMessages)) << "no kill fell inside the fetch";
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.Start(Log()));
    int32 count = -1;
    ASSERT_EQ(check_for_mail(&count), B_OK);
    EXPECT_EQ(count, kMessages);
    auto inbox = mailtest::InboxContents(env_.Inbox());
    EXPECT_EQ(inbox.size(), static_cast<size_t>(kMessages));
    EXPECT_EQ(std::set<std::string>(inbox.begin(), inbox.end()), expected);
    EXPECT_EQ(mailtest::DeliveredContents(env_.Root()).size(), inbox.size()) << "something stayed held";
    EXPECT_EQ(server_->MessageCount(user_), 0u);
}

std::string ProcFile(pid_t pid, const char* name)
{
    return mailtest::ReadFile("/proc/" + std::to_string(pid) + "/" + name);
}

TEST_F(DaemonRobustness, PasswordStaysInTheOwnersSettingsFileOnly)
{
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.Start(Log()));
    server_->PutMessage(user_, "Subject: y\n\nbody\n");
    int32 count = -1;
    ASSERT_EQ(check_for_mail(&count), B_OK);
    ASSERT_TRUE(mailtest::SaveAccount(user_, "not-" + password_,
                                      "127.0.0.1:" + std::to_string(server_->Pop3sPort())));
    EXPECT_EQ(check_for_mail(&count), B_MAIL_WRONG_PASSWORD);

    struct stat st;
    std::string settings = mail::MailSettingsDir() + "/pop_accounts";
    ASSERT_EQ(::stat(settings.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    for (const auto& item : std::filesystem::directory_iterator(mail::MailSettingsDir()))
        EXPECT_EQ(item.path().filename().string().find(".tmp-"), std::string::npos);
    for (const std::string& text :
         {mailtest::ReadFile(Log()), ProcFile(daemon.Pid(), "cmdline"), ProcFile(daemon.Pid(), "environ")})
        EXPECT_EQ(text.find(password_), std::string::npos);
    EXPECT_NE(mailtest::ReadFile(Log()).find("check ended"), std::string::npos);
}

TEST_F(DaemonRobustness, NoPasswordIsLeftInTheDaemonsMemoryAfterItsCheck)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "reading the memory of a process that is not dumpable needs root";
    DaemonProcess daemon;
    ASSERT_TRUE(daemon.Start(Log()));
    // Short and long passwords live in different places of a std::string.
    // A freed heap block loses its first 16 bytes to the allocator's list,
    // so a long one is looked for by its tail.
    for (const std::string& password :
         {std::string("Kq7-short"), std::string("Zr8-pass-with-a-long-tail-31by")}) {
        SCOPED_TRACE(password);
        // A user of its own: Dovecot reads a new passwd-file at once.
        const std::string user = user_ + "-" + std::to_string(password.size());
        server_->AddUser(user, password);
        server_->PutMessage(user, "Subject: z\n\nbody\n");
        ASSERT_TRUE(
            mailtest::SaveAccount(user, password, "127.0.0.1:" + std::to_string(server_->Pop3sPort())));
        int32 count = -1;
        ASSERT_EQ(check_for_mail(&count), B_OK);
        ASSERT_TRUE(mailtest::SaveAccount(user, password + "-wrong",
                                          "127.0.0.1:" + std::to_string(server_->Pop3sPort())));
        EXPECT_EQ(check_for_mail(&count), B_MAIL_WRONG_PASSWORD);
        std::string memory = mailtest::WritableMemory(daemon.Pid());
        ASSERT_NE(memory.find(env_.Root()), std::string::npos) << "the search cannot see the daemon's memory";
        const std::string telltale = password.size() > 24 ? password.substr(16) : password;
        EXPECT_EQ(memory.find(telltale), std::string::npos) << "the password outlived its check";
    }
}

TEST_F(DaemonRobustness, TheDaemonIsNotDumpable)
{
    // A process that is not dumpable has its /proc files (not the directory)
    // owned by root, whoever it runs as: so it must run as someone else here.
    const uid_t runAs = ::geteuid() == 0 ? 65534 : ::geteuid();
    mailtest::ScratchDir root("undumpable-root"), runtime("undumpable-run");
    for (const std::string& dir : {root.Path(), runtime.Path()})
        ASSERT_EQ(::chown(dir.c_str(), runAs, runAs), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("BEOS_ROOT", root.Path().c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", runtime.Path().c_str(), 1);
        if (::setgid(runAs) != 0 || ::setuid(runAs) != 0)
            ::_exit(3);
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 1);
        ::dup2(null, 2);
        std::string exe = mailtest::DaemonExecutable();
        ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    // It has made itself undumpable once it listens: wait for its socket.
    bool up = false;
    for (auto until = std::chrono::steady_clock::now() + kClientDeadline;
         !up && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
        std::error_code ignored;
        for (const auto& item : std::filesystem::directory_iterator(runtime.Path() + "/corvane", ignored))
            up |= item.path().extension() == ".sock";
    }
    struct stat st;
    bool statted = ::stat(("/proc/" + std::to_string(pid) + "/mem").c_str(), &st) == 0;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(up) << "the daemon did not come up";
    ASSERT_TRUE(statted);
    EXPECT_EQ(st.st_uid, 0u) << "a core or ptrace could read a password";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
