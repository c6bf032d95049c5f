#pragma once
// A private platform root, runtime directory and mail daemon process for one
// test, and a private Dovecot shared by a test suite.

#include <DovecotFixture.h>
#include <Scoped.h>
#include <mail/MailKit.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>
#include <sys/types.h>

namespace mailtest {

using testsupport::ScratchDir;

// Points BEOS_ROOT and XDG_RUNTIME_DIR of this process (and so of every
// daemon it starts) at fresh directories and unsets DBUS_SESSION_BUS_ADDRESS;
// restores them at the end.
class PlatformEnv {
public:
    PlatformEnv();
    ~PlatformEnv();
    const std::string& Root() const { return root_.Path(); }
    std::string Inbox() const { return root_.Path() + "/home/mail/in"; }
    // Writes the daemon settings file.
    void WriteDaemonSettings(const std::string& text) const;

private:
    ScratchDir root_{"root"};
    ScratchDir runtime_{"run"};
    std::string oldRoot_, oldRuntime_, oldBus_;
    bool hadRoot_ = false, hadRuntime_ = false, hadBus_ = false;
};

// The mail daemon as a child process, its standard error in a log file.
class DaemonProcess {
public:
    DaemonProcess() = default;
    ~DaemonProcess();  // SIGTERM, wait with a deadline, then SIGKILL
    // Starts the daemon and waits until its socket answers. False if it
    // did not come up within the deadline.
    [[nodiscard]] bool Start(const std::string& logFile, const std::vector<std::string>& env = {});
    // Starts the process without waiting for it; `env` holds NAME=value
    // entries for the child only.
    [[nodiscard]] bool Launch(const std::string& logFile, const std::vector<std::string>& env = {});
    void Kill(int signal);
    // Waits for the process to end; its exit status, or -1 past the deadline.
    int Wait(std::chrono::milliseconds timeout);
    pid_t Pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// `mailcheck USER HOST` (or any other arguments) as a process of its own,
// as a cron job runs it: the password on its standard input, its output
// kept in a file.
class MailcheckRun {
public:
    // `env` holds NAME=value entries set for the child only.
    MailcheckRun(const std::string& user, const std::string& host, const std::string& password,
                 const std::vector<std::string>& env = {});
    // mailcheck with these arguments and `input` on its standard input.
    MailcheckRun(const std::vector<std::string>& args, const std::string& input,
                 const std::vector<std::string>& env = {});
    ~MailcheckRun();  // SIGKILL if it still runs
    MailcheckRun(const MailcheckRun&) = delete;
    MailcheckRun& operator=(const MailcheckRun&) = delete;
    // Waits for the end; the exit status, or -1 past the deadline.
    int Wait(std::chrono::milliseconds timeout);
    std::string Output() const;  // its standard output
    std::string Errors() const;  // its standard error
    void Kill(int signal) const;
    pid_t Pid() const { return pid_; }

private:
    ScratchDir dir_{"mailcheck"};
    pid_t pid_ = -1;
    int status_ = -1;
};

// A suite of tests sharing one private Dovecot, started once per suite.
class DovecotSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string error;
        server_ = fixture::Dovecot::Start(&error).release();
        if (server_ == nullptr)
            FAIL() << "dovecot: " << error;
    }
    static void TearDownTestSuite()
    {
        delete server_;
        server_ = nullptr;
    }
    static inline fixture::Dovecot* server_ = nullptr;
    static inline int serial_ = 0;  // for a fresh user name per test
};

// Path of the mail_daemon executable under test.
std::string DaemonExecutable();
// True while a daemon answers on this user's socket.
bool DaemonAnswers();

[[nodiscard]] bool SaveAccount(const std::string& user, const std::string& password, const std::string& host);

// The file contents of the inbox, as a set (names are checked separately).
std::multiset<std::string> InboxContents(const std::string& inbox);
// What lies in the inbox and in every mailbox's held directory of a root,
// and how many files that is (cheap enough to poll).
std::multiset<std::string> DeliveredContents(const std::string& root);
size_t DeliveredCount(const std::string& root);
std::string ReadFile(const std::string& path);
// Entries of a directory (0 when it is missing).
size_t CountEntries(const std::string& dir);
// Every byte of a process's writable memory, for a search for secrets it
// must not keep (reading a process that is not dumpable needs root).
std::string WritableMemory(pid_t pid);

}  // namespace mailtest
