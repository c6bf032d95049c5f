#include <mail/DaemonProtocol.h>

#include <posix/Files.h>
#include <posix/OwnDirectory.h>
#include <posix/Socket.h>
#include <posix/UniqueFd.h>
#include <storage/Entry.h>
#include <storage/PlatformPath.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace mail {

namespace {

// A full listen queue empties as the daemon takes its next client.
constexpr std::chrono::seconds kConnectTimeout{5};
constexpr std::chrono::milliseconds kConnectRetry{10};

std::string EnvAbsolute(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && value[0] == '/' ? std::string(value) : std::string();
}

// The directory that holds the socket directory, and the path below it.
struct SocketPlace {
    std::string base;
    std::string relative;
};

posix::Result<SocketPlace> SocketDirPlace()
{
    if (std::string runtime = EnvAbsolute("XDG_RUNTIME_DIR"); !runtime.empty())
        return SocketPlace{runtime, "corvane"};
    // A cron job has no XDG_RUNTIME_DIR, but the user's session has one in
    // the usual place: use it, so both reach the same daemon and locks. It
    // must be the user's own, as logind makes it.
    std::string session = "/run/user/" + std::to_string(::geteuid());
    if (posix::Result<struct stat> st = posix::StatAt(AT_FDCWD, session); st && S_ISDIR(st.Value().st_mode) &&
                                                                          st.Value().st_uid == ::geteuid() &&
                                                                          (st.Value().st_mode & 077) == 0)
        return SocketPlace{session, "corvane"};
    // Not /tmp: another user could make /tmp/corvane-<uid> first and lock
    // us out, or take our socket's place.
    std::string cache = EnvAbsolute("XDG_CACHE_HOME");
    if (cache.empty()) {
        std::string home = EnvAbsolute("HOME");
        if (home.empty())
            return posix::Error(ENOENT, "neither XDG_RUNTIME_DIR nor HOME names a directory");
        cache = home + "/.cache";
    }
    return SocketPlace{cache, "corvane/run"};
}

// The directory holding the socket directory must be the user's own (it
// may be a link): in another user's, say a 0777 $XDG_RUNTIME_DIR, they
// could swap the socket directory for theirs at any time.
posix::Result<posix::UniqueFd> OpenSocketBase(const std::string& base)
{
    posix::Result<posix::UniqueFd> fd = posix::OpenAt(AT_FDCWD, base, O_RDONLY | O_DIRECTORY);
    if (!fd)
        return posix::Explained(fd.Failure(), base);
    TRY(posix::CheckOwn(fd.Value().Get(), base));
    return fd;
}

// A short, stable tag of the platform root for its socket's name.
std::string RootTag(const std::string& root)
{
    uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (unsigned char c : root) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    char tag[17];
    std::snprintf(tag, sizeof tag, "%016llx", static_cast<unsigned long long>(hash));
    return tag;
}

std::string DaemonFileStem()
{
    std::string root = storage::PlatformRoot();
    if (root == storage::DefaultPlatformRoot())
        return "mail_daemon";
    return "mail_daemon-" + RootTag(root);
}

// Reads exactly `size` bytes; *got tells how many arrived before a failure.
status_t ReadAll(int fd, uint8* data, size_t size, posix::Deadline deadline,
                 std::span<const posix::Watch> cancel, size_t* got)
{
    *got = 0;
    while (*got < size) {
        posix::Result<size_t> n =
            posix::Receive(fd, std::span<char>(reinterpret_cast<char*>(data) + *got, size - *got));
        if (n && n.Value() > 0) {
            *got += n.Value();
        } else if (n) {  // NOLINT(bugprone-branch-clone): the peer closed; EAGAIN sits between
            return B_IO_ERROR;
        } else if (n.Failure().code == EAGAIN || n.Failure().code == EWOULDBLOCK) {
            switch (posix::WaitFor(fd, POLLIN, deadline, cancel)) {
            case posix::WaitResult::Ready: break;
            case posix::WaitResult::Cancelled: return B_CANCELED;
            case posix::WaitResult::TimedOut: return B_TIMED_OUT;
            case posix::WaitResult::Failed: return B_IO_ERROR;
            }
        } else {
            return B_IO_ERROR;  // EINTR is retried in Receive()
        }
    }
    return B_OK;
}

// Connects to the daemon's socket at `address`, again and again while its
// queue is full, until kConnectTimeout.
posix::Result<> ConnectRetrying(int fd, const sockaddr_un& address, const std::string& path)
{
    const posix::Deadline deadline = posix::Deadline::In(kConnectTimeout);
    const auto* to = reinterpret_cast<const sockaddr*>(&address);
    posix::Result<> connected = posix::Connect(fd, to, sizeof address, deadline);
    while (!connected && (connected.Failure().code == EAGAIN || connected.Failure().code == EINTR) &&
           !deadline.Passed()) {
        std::this_thread::sleep_for(kConnectRetry);
        connected = posix::Connect(fd, to, sizeof address, deadline);
    }
    if (connected)
        return {};
    const int code = connected.Failure().code;
    if (code == ENOENT || code == ECONNREFUSED)
        return posix::Error(code, "no mail daemon of the platform root " + storage::PlatformRoot() +
                                      " listens on " + path);
    return posix::Explained(connected.Failure(), path);
}

}  // namespace

std::string DaemonSocketDir()
{
    posix::Result<SocketPlace> place = SocketDirPlace();
    if (!place)
        return {};
    return place.Value().base + "/" + place.Value().relative;
}

std::string DaemonSocketPath()
{
    std::string dir = DaemonSocketDir();
    return dir.empty() ? dir : dir + "/" + DaemonFileStem() + ".sock";
}

std::string DaemonLockPath()
{
    std::string dir = DaemonSocketDir();
    return dir.empty() ? dir : dir + "/" + DaemonFileStem() + ".lock";
}

posix::Result<> PrepareSocketDir()
{
    const auto [base, relative] = TRY(SocketDirPlace());
    // The base may be missing (a fresh ~/.cache); what we make is ours.
    TRY(storage::MakeDirectories(base, 0700));
    posix::UniqueFd baseFd = TRY(OpenSocketBase(base));
    posix::Result<posix::UniqueFd> dir = posix::OpenOwnDirectory(baseFd.Get(), relative, 0700);
    if (!dir)
        return posix::Error(dir.Failure().code, base + "/" + dir.Failure().what);
    return posix::CheckPrivate(dir.Value().Get(), base + "/" + relative);
}

bool PeerIsSameUser(int fd)
{
    posix::Result<ucred> peer = posix::PeerCredentials(fd);
    return peer && peer.Value().uid == ::geteuid();
}

status_t SendFrame(int fd, const BMessage& message, posix::Deadline deadline)
{
    std::vector<uint8> flat = message.Flatten();
    if (flat.size() > kMaxFrameBytes) {
        ::explicit_bzero(flat.data(), flat.size());
        return B_BAD_VALUE;
    }
    // Length and body in one write: a check sends a frame per message.
    const uint32 length = static_cast<uint32>(flat.size());
    const uint8 header[4] = {static_cast<uint8>(length), static_cast<uint8>(length >> 8),
                             static_cast<uint8>(length >> 16), static_cast<uint8>(length >> 24)};
    // A frame may hold a secret: both copies are wiped, none is left to a reallocation.
    std::vector<uint8> framed;
    framed.reserve(sizeof header + flat.size());
    framed.insert(framed.end(), header, header + sizeof header);
    framed.insert(framed.end(), flat.begin(), flat.end());
    ::explicit_bzero(flat.data(), flat.size());
    posix::Result<> sent = posix::WriteAll(
        fd, std::string_view(reinterpret_cast<const char*>(framed.data()), framed.size()), deadline);
    ::explicit_bzero(framed.data(), framed.size());
    if (sent)
        return B_OK;
    return sent.Failure().code == ETIMEDOUT ? B_TIMED_OUT : B_IO_ERROR;
}

status_t ReceiveFrame(int fd, BMessage* message, posix::Deadline deadline,
                      std::span<const posix::Watch> cancel)
{
    message->MakeEmpty();
    uint8 header[4];
    size_t got = 0;
    status_t status = ReadAll(fd, header, sizeof header, deadline, cancel, &got);
    if (status != B_OK)
        return status == B_IO_ERROR && got == 0 ? B_ENTRY_NOT_FOUND : status;
    uint32 length = header[0] | header[1] << 8 | header[2] << 16 | static_cast<uint32>(header[3]) << 24;
    if (length == 0 || length > kMaxFrameBytes)
        return B_BAD_DATA;
    std::vector<uint8> body(length);
    status = ReadAll(fd, body.data(), body.size(), deadline, cancel, &got);
    if (status == B_OK)
        status = message->Unflatten(body.data(), body.size()) == B_OK ? B_OK : B_BAD_DATA;
    ::explicit_bzero(body.data(), body.size());
    return status;
}

posix::Result<posix::UniqueFd> ConnectToDaemon()
{
    // A directory that another user owns or can enter is not our daemon's,
    // nor one in a directory of theirs.
    const SocketPlace place = TRY(SocketDirPlace());
    TRY(OpenSocketBase(place.base));
    std::string dir = DaemonSocketDir();
    posix::Result<posix::UniqueFd> dirFd = posix::OpenAt(AT_FDCWD, dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!dirFd)
        return posix::Explained(dirFd.Failure(), dir);
    TRY(posix::CheckPrivate(dirFd.Value().Get(), dir));
    std::string path = DaemonSocketPath();
    posix::Result<sockaddr_un> address = posix::UnixAddress(path);
    if (!address)
        return posix::Error(ENAMETOOLONG, path + ": too long for a socket's name");
    // Non-blocking: a daemon whose queue is full must not hold the caller
    // past the deadline. Frames are sent and received with polls anyway.
    posix::Result<posix::UniqueFd> fd = posix::StreamSocket(AF_UNIX);
    if (!fd)
        return posix::Explained(fd.Failure(), "socket");
    TRY(ConnectRetrying(fd.Value().Get(), address.Value(), path));
    if (!PeerIsSameUser(fd.Value().Get()))
        return posix::Error(EPERM, path + ": the daemon there runs as another user");
    return fd;
}

bool DaemonAnswers()
{
    return ConnectToDaemon().Ok();
}

}  // namespace mail
