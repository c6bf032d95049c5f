#include <posix/SignalWatcher.h>
#include <posix/ThreadName.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace posix {

namespace {

int gPipe[2] = {-1, -1};
struct sigaction gOldInt, gOldTerm;

constexpr char kSignalByte = 'S';
constexpr char kStopByte = 'X';

void OnSignal(int)
{
    // The interrupted code may be about to read errno, which write() can change.
    int saved = errno;
    char byte = kSignalByte;
    // A full pipe means a quit request is pending already.
    [[maybe_unused]] ssize_t written = write(gPipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

SignalWatcher::SignalWatcher(std::function<void()> onSignal) : fOnSignal(std::move(onSignal))
{
    if (pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, &gOldInt);
    sigaction(SIGTERM, &action, &gOldTerm);
    fInstalled = true;
    fThread = std::thread([this] {
        NameThisThread("signals");
        for (;;) {
            pollfd pfd = {gPipe[0], POLLIN, 0};
            if (poll(&pfd, 1, -1) < 0 && errno != EINTR)
                return;
            char byte = 0;
            while (read(gPipe[0], &byte, 1) == 1) {
                if (byte == kStopByte || fStopping.load(std::memory_order_acquire))
                    return;
                fOnSignal();
            }
            if (fStopping.load(std::memory_order_acquire))
                return;
        }
    });
}

SignalWatcher::~SignalWatcher()
{
    if (!fInstalled)
        return;
    sigaction(SIGINT, &gOldInt, nullptr);
    sigaction(SIGTERM, &gOldTerm, nullptr);
    fStopping.store(true, std::memory_order_release);
    char byte = kStopByte;
    // EAGAIN: the pipe is full, so the thread has bytes to read and stops
    // at the next one.
    while (write(gPipe[1], &byte, 1) < 0 && errno == EINTR) {
    }
    fThread.join();
    close(gPipe[0]);
    close(gPipe[1]);
    gPipe[0] = gPipe[1] = -1;
}

}  // namespace posix
