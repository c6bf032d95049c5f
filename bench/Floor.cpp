/*
 * Measures how fast a POP3 session can go over plain TCP or TLS when commands are sent in batches
 * ahead of their replies. RunFloor fetches and deletes a mailbox, while RunListingFloor only lists
 * it. Both drive one Stream, which buffers what the server sends; ReadOk and ReadMultiline must
 * take the replies off it in the order in which the commands went out. A failed step ends the run
 * with a short error. ConnectRoundTrip times bare TCP connects.
 */
#include "Floor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string_view>
#include <vector>

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;
// Every wait of the floor client ends; a link that loses this much is broken.
constexpr int kIoTimeoutMs = 60000;
// RETRs kept in flight: enough to fill any link, few enough that our own
// commands never wait behind the server's replies.
constexpr size_t kInFlight = 1024;

int Connect(const std::string& address, uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // inet_pton takes only numeric IPv4 addresses, so a host name gives -1 just as a refused
    // connect does.
    if (fd < 0 || ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    // Without TCP_NODELAY a small batch of commands could be held back until earlier data is
    // acknowledged, which would add to the measured time.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{kIoTimeoutMs / 1000, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
}

// Owns the socket and the TLS objects, so pass it by reference: the destructor of a copy would
// free them too. A null ssl_ means plain TCP.
class Stream {
public:
    ~Stream()
    {
        if (ssl_ != nullptr)
            SSL_free(ssl_);
        if (ctx_ != nullptr)
            SSL_CTX_free(ctx_);
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool Open(const std::string& address, uint16_t port, bool tls, const std::string& caFile)
    {
        fd_ = Connect(address, port);
        if (fd_ < 0 || !tls)
            return fd_ >= 0;
        ctx_ = SSL_CTX_new(TLS_client_method());
        if (ctx_ == nullptr || SSL_CTX_load_verify_locations(ctx_, caFile.c_str(), nullptr) != 1)
            return false;
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        ssl_ = SSL_new(ctx_);
        // The certificate must chain to caFile and carry the IP address itself, or the handshake
        // fails. Whatever a failed Open leaves behind is freed by the destructor.
        return ssl_ != nullptr && X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), address.c_str()) == 1 &&
               SSL_set_fd(ssl_, fd_) == 1 && SSL_connect(ssl_) == 1;
    }
    bool Write(const std::string& data)
    {
        for (size_t at = 0; at < data.size();) {
            long n = ssl_ != nullptr ? SSL_write(ssl_, data.data() + at, static_cast<int>(data.size() - at))
                                     : ::send(fd_, data.data() + at, data.size() - at, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            at += static_cast<size_t>(n);
        }
        return true;
    }
    // Reads until `terminator` appears at or after `from` (relative to the
    // unread part); returns the offset just past it, or npos.
    size_t ReadThrough(const char* terminator, size_t from)
    {
        const size_t length = std::strlen(terminator);
        for (;;) {
            // Taken anew each round, because Fill may move the buffer.
            std::string_view unread = Buffer();
            if (unread.size() >= from + length) {
                const void* hit = ::memmem(unread.data() + from, unread.size() - from, terminator, length);
                if (hit != nullptr)
                    return static_cast<size_t>(static_cast<const char*>(hit) - unread.data()) + length;
                // The terminator may be split between two reads, so the search resumes length - 1
                // bytes before the end: with 10 bytes unread and a terminator of 2, at offset 9,
                // where a lone CR may stand.
                from = unread.size() - length + 1;
            }
            if (!Fill())
                return std::string::npos;
        }
    }
    // Drops everything up to and with `terminator`, holding no more than a
    // read's worth at a time: a large message is not kept.
    bool SkipThrough(const char* terminator)
    {
        const size_t length = std::strlen(terminator);
        for (;;) {
            std::string_view unread = Buffer();
            const void* hit = ::memmem(unread.data(), unread.size(), terminator, length);
            if (hit != nullptr) {
                Consume(static_cast<size_t>(static_cast<const char*>(hit) - unread.data()) + length);
                return true;
            }
            // Keeps what may be the start of a split terminator: of 1000 unread bytes, a five-byte
            // terminator lets 996 go and holds 4.
            if (unread.size() >= length)
                Consume(unread.size() - (length - 1));
            if (!Fill())
                return false;
        }
    }
    // `n` must not exceed the unread size, or the substr in Buffer throws.
    void Consume(size_t n) { start_ += n; }
    std::string_view Buffer() const { return std::string_view(buffer_).substr(start_); }

private:
    bool Fill()
    {
        // Read replies are dropped only now and then, so that the buffer is
        // not moved once per message.
        if (start_ > 0 && start_ >= buffer_.size() / 2) {
            buffer_.erase(0, start_);
            start_ = 0;
        }
        char chunk[256 * 1024];
        long n = ssl_ != nullptr ? SSL_read(ssl_, chunk, sizeof chunk) : ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        buffer_.append(chunk, static_cast<size_t>(n));
        return true;
    }

    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    std::string buffer_;
    size_t start_ = 0;  // of the unread part
};

// One status line; false unless it is +OK.
bool ReadOk(Stream& s, std::string* line = nullptr)
{
    size_t end = s.ReadThrough("\r\n", 0);
    if (end == std::string::npos || s.Buffer().substr(0, 3) != "+OK")
        return false;
    if (line != nullptr)
        *line = std::string(s.Buffer().substr(0, end - 2));
    s.Consume(end);
    return true;
}

// A status line and its multi-line body: the body ends at a line of ".".
bool ReadMultiline(Stream& s)
{
    size_t status = s.ReadThrough("\r\n", 0);
    if (status == std::string::npos || s.Buffer().substr(0, 3) != "+OK")
        return false;
    // For "+OK\r\n.\r\n" the offset is 5, so 3 bytes go and "\r\n.\r\n" is left, which is the
    // whole terminator.
    s.Consume(status - 2);  // the status line's CRLF starts the terminator of an empty body
    // POP3 doubles a dot that begins a body line, so this sequence cannot occur inside a message.
    return s.SkipThrough("\r\n.\r\n");
}

FloorRun Fail(FloorRun run, const char* what)
{
    run.error = what;
    return run;
}

}  // namespace

FloorRun RunFloor(const std::string& address, uint16_t port, bool tls, const std::string& caFile,
                  const std::string& user, const std::string& password)
{
    FloorRun run;
    auto start = Clock::now();
    Stream s;
    if (!s.Open(address, port, tls, caFile))
        return Fail(run, "cannot connect");
    if (!ReadOk(s))
        return Fail(run, "no greeting");
    if (!s.Write("CAPA\r\n") || !ReadMultiline(s))
        return Fail(run, "no CAPA");
    std::string stat;
    if (!s.Write("USER " + user + "\r\nPASS " + password + "\r\nSTAT\r\n") || !ReadOk(s) || !ReadOk(s) ||
        !ReadOk(s, &stat))
        return Fail(run, "login refused");
    // ReadOk has checked the "+OK" skipped here. From "+OK 3 1200" strtoul takes 3, the number of
    // messages, and stops before their size.
    const size_t count = std::strtoul(stat.c_str() + 3, nullptr, 10);
    size_t sent = 0;
    // `upTo` is a total, not an amount to add. Messages are numbered from 1, hence sent + 1, and
    // having nothing left to send counts as success.
    auto sendRetrs = [&](size_t upTo) {
        std::string batch;
        for (; sent < std::min(upTo, count); ++sent)
            batch += "RETR " + std::to_string(sent + 1) + "\r\n";
        return batch.empty() || s.Write(batch);
    };
    if (!sendRetrs(kInFlight))
        return Fail(run, "cannot send");
    for (; run.messages < count; ++run.messages) {
        if (!ReadMultiline(s))
            return Fail(run, "a RETR failed");
        // Tops up in batches, not with one write per reply. With 1024 sent, the test first holds
        // at messages = 512 and raises the total to 1536, so 512 more go out while about as many
        // replies are still due.
        if (sent - run.messages <= kInFlight / 2 && !sendRetrs(run.messages + kInFlight))
            return Fail(run, "cannot send");
    }
    std::string end;
    // POP3 removes messages only at QUIT, and this comes after the last body is read, so a run
    // that fails earlier leaves the mailbox as it was.
    for (size_t i = 1; i <= count; ++i)
        end += "DELE " + std::to_string(i) + "\r\n";
    if (!s.Write(end + "QUIT\r\n"))
        return Fail(run, "cannot send");
    // One more reply than messages, for the QUIT: 3 messages give 4.
    for (size_t i = 0; i <= count; ++i)
        if (!ReadOk(s))
            return Fail(run, "a DELE or QUIT failed");
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.ok = true;
    return run;
}

FloorRun RunListingFloor(const std::string& address, uint16_t port, bool tls, const std::string& caFile,
                         const std::string& user, const std::string& password)
{
    FloorRun run;
    auto start = Clock::now();
    Stream s;
    if (!s.Open(address, port, tls, caFile))
        return Fail(run, "cannot connect");
    if (!ReadOk(s))
        return Fail(run, "no greeting");
    if (!s.Write("CAPA\r\n") || !ReadMultiline(s))
        return Fail(run, "no CAPA");
    if (!s.Write("USER " + user + "\r\nPASS " + password + "\r\nUIDL\r\nLIST\r\n") || !ReadOk(s) ||
        !ReadOk(s))
        return Fail(run, "login refused");
    // The first listing answers UIDL and the second LIST, each with its own status line.
    if (!ReadMultiline(s) || !ReadMultiline(s))
        return Fail(run, "no listing");
    if (!s.Write("QUIT\r\n") || !ReadOk(s))
        return Fail(run, "QUIT failed");
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.ok = true;
    return run;
}

double ConnectRoundTrip(const std::string& address, uint16_t port, int samples)
{
    std::vector<double> times;
    for (int i = 0; i < samples; ++i) {
        auto start = Clock::now();
        // connect returns when the server's answer to the SYN is in, hence one round trip. Failed
        // attempts give no sample, and 0 is returned if none succeeds.
        int fd = Connect(address, port);
        if (fd < 0)
            continue;
        times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        ::close(fd);
    }
    if (times.empty())
        return 0;
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace bench
