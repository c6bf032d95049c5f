// mail_daemon: fetches POP3 mail for the kit's check_for_mail, one check at a
// time, in the foreground until SIGTERM, SIGINT or SIGHUP.

#include "CheckRunner.h"
#include "DaemonSocket.h"
#include "Log.h"

#include <mail/DaemonProtocol.h>
#include <mail/MailKit.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

// A client sends its request at once; one that does not is dropped.
constexpr std::chrono::seconds kRequestTimeout{5};
// A client that does not read for this long stops getting frames.
constexpr std::chrono::seconds kReplyTimeout{2};
// Progress frames at most this often within one message.
constexpr std::chrono::milliseconds kProgressInterval{100};

class ProgressSender {
public:
    explicit ProgressSender(int fd) : fd_(fd) {}

    void operator()(const mail::Progress& p)
    {
        auto now = std::chrono::steady_clock::now();
        if (broken_ || (p.message == lastMessage_ && now - lastSent_ < kProgressInterval))
            return;
        BMessage frame(mail::kCheckProgress);
        (void)frame.AddInt32("message", p.message);
        (void)frame.AddInt32("messages", p.messages);
        (void)frame.AddInt64("bytes", p.bytes);
        (void)frame.AddInt64("total_bytes", p.totalBytes);
        broken_ = mail::SendFrame(fd_, frame, now + kReplyTimeout) != B_OK;
        lastMessage_ = p.message;
        lastSent_ = now;
    }
    bool Broken() const { return broken_; }

private:
    int fd_;
    bool broken_ = false;
    int32_t lastMessage_ = -1;
    std::chrono::steady_clock::time_point lastSent_{};
};

void ServeClient(int fd)
{
    BMessage request;
    status_t status = mail::ReceiveFrame(fd, &request, std::chrono::steady_clock::now() + kRequestTimeout);
    if (status != B_OK || request.what != mail::kCheckRequest) {
        // A client that closes without a word is the kit asking whether a
        // daemon answers: nothing to report.
        if (status == B_ENTRY_NOT_FOUND)
            return;
        daemon_log::Error("dropped a client: %s",
                          status == B_BAD_DATA    ? "malformed frame"
                          : status == B_OK        ? "unknown request"
                          : status == B_TIMED_OUT ? "no request in time"
                                                  : "closed inside a frame");
        return;
    }
    ProgressSender sender(fd);
    mail::ProgressFn progress;
    if (request.GetBool("progress", false))
        progress = [&sender](const mail::Progress& p) { sender(p); };
    maild::CheckOutcome outcome = maild::RunCheck(progress);
    if (sender.Broken())
        return;
    BMessage result(mail::kCheckResult);
    (void)result.AddInt32("status", outcome.status);
    (void)result.AddInt32("count", outcome.count);
    if (mail::SendFrame(fd, result, std::chrono::steady_clock::now() + kReplyTimeout) != B_OK)
        daemon_log::Error("the client left before the result");
}

int BlockedSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0)
        return -1;
    return ::signalfd(-1, &set, SFD_CLOEXEC);
}

void Serve(maild::DaemonSocket& socket, int signals)
{
    for (;;) {
        struct pollfd p[2] = {{socket.ListenDescriptor(), POLLIN, 0}, {signals, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0)
            continue;
        if (p[1].revents != 0) {
            daemon_log::Info("stopping on a signal");
            return;
        }
        int fd = socket.Accept(std::chrono::milliseconds(0));
        if (fd >= 0) {
            ServeClient(fd);
            ::close(fd);
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1) {
        std::fprintf(stderr, "usage: %s (no arguments; runs in the foreground)\n", argv[0]);
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    int signals = BlockedSignals();
    if (signals < 0) {
        daemon_log::Error("cannot set up signal handling");
        return 1;
    }
    maild::DaemonSocket socket;
    std::string error;
    switch (socket.Open(&error)) {
    case maild::DaemonSocket::OpenResult::AlreadyRunning:
        daemon_log::Info("another mail daemon is running; exiting");
        return 0;
    case maild::DaemonSocket::OpenResult::Failed:
        daemon_log::Error("%s", error.c_str());
        return 1;
    case maild::DaemonSocket::OpenResult::Listening:
        break;
    }
    daemon_log::Info("listening on %s", mail::DaemonSocketPath().c_str());
    Serve(socket, signals);
    ::close(signals);
    return 0;
}
