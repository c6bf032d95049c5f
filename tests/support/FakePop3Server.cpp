/*
 * Plays a fixed list of steps against one client over a loopback socket, on a thread of its own.
 * The free functions build the steps; the constructor binds the port and starts the thread, which
 * accepts, runs the steps in order until one returns false, then reads on until the client is
 * gone. Input passes through one buffer that is split into lines, and each line is recorded under
 * the mutex that also guards the error text. The socket and TLS objects are touched by the server
 * thread alone until Finish() has joined it; the test's thread meanwhile sees only atomics and the
 * locked data.
 */
#include "FakePop3Server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace testsupport {

namespace {

// The client under test answers within its own (short) timeouts; this only
// stops a broken test from hanging.
constexpr std::chrono::milliseconds kIoTimeout{10000};
// Waits are cut into slices of this length so that stop_ is looked at in between; a longer slice
// makes Finish() slower to take effect.
constexpr std::chrono::milliseconds kSlice{20};
// An endless reply stops here at the latest, so a client without a limit
// fails its test instead of running forever.
constexpr size_t kEndlessCapBytes = 256 * 1024 * 1024;

}  // namespace

Step Send(std::string bytes)
{
    return Step{Step::Kind::Send, std::move(bytes), 0, {}};
}
// A cutAt of 0 means no cut at all, so the connection cannot be dropped before the first byte this
// way; Close() does that.
Step SendAndCut(std::string bytes, size_t cutAt)
{
    return Step{Step::Kind::Send, std::move(bytes), cutAt, {}};
}
Step Expect(std::string line)
{
    return Step{Step::Kind::Expect, std::move(line), 0, {}};
}
Step ExpectAlone(std::string line)
{
    return Step{Step::Kind::ExpectAlone, std::move(line), 0, {}};
}
Step Stall(std::chrono::milliseconds duration)
{
    return Step{Step::Kind::Stall, {}, 0, duration};
}
Step Close()
{
    return Step{Step::Kind::Close, {}, 0, {}};
}
Step SendEndless(std::string line)
{
    return Step{Step::Kind::Endless, std::move(line), 0, {}};
}
Step StartTls()
{
    return Step{Step::Kind::StartTls, {}, 0, {}};
}
Step Dribble(std::string bytes, std::chrono::milliseconds every)
{
    return Step{Step::Kind::Dribble, std::move(bytes), 0, every};
}

// An exception that escapes `action` leaves the thread's function and so ends the whole test
// process.
Step Call(std::function<void()> action)
{
    Step step{Step::Kind::Call, {}, 0, {}};
    step.action = std::move(action);
    return step;
}

// `make` gets an empty string when no line has been received yet.
Step Respond(std::function<std::string(const std::string& lastLine)> make)
{
    Step step{Step::Kind::Respond, {}, 0, {}};
    step.respond = std::move(make);
    return step;
}

// `capabilities` must be empty or end in CRLF, because the closing dot is appended directly:
// "UIDL\r\n" gives "+OK\r\nUIDL\r\n.\r\n". A user or password ending in "*" is matched as a
// prefix, as in any Expect.
std::vector<Step> LoginSteps(const std::string& capabilities, const std::string& user,
                             const std::string& password)
{
    return {Send("+OK fake ready\r\n"), Expect("CAPA"),  Send("+OK\r\n" + capabilities + ".\r\n"),
            Expect("USER " + user),     Send("+OK\r\n"), Expect("PASS " + password),
            Send("+OK logged in\r\n")};
}

// The socket is listening before the constructor returns, so a client may connect at once, even if
// the thread has not reached its accept yet. On failure no thread is started and port_ stays 0,
// which is also why error_ can be set here without the lock.
FakePop3Server::FakePop3Server(std::vector<Step> script, std::string certFile, std::string keyFile,
                               uint16_t port)
    : script_(std::move(script)), certFile_(std::move(certFile)), keyFile_(std::move(keyFile))
{
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A test may serve a mailbox again on the port of the server before it.
    int one = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    socklen_t length = sizeof addr;
    // getsockname overwrites addr with the address really bound; with port 0 this is the only way
    // to learn which port the kernel chose.
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listenFd_, 4) != 0 ||
        getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
        error_ = "cannot listen";
        return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Run(); });
}

// The join in Finish() has to come first, since the thread uses everything released after it.
// SSL_free does not close the socket given by SSL_set_fd, so fd_ is closed separately.
FakePop3Server::~FakePop3Server()
{
    Finish();
    if (ssl_)
        SSL_free(ssl_);
    if (ctx_)
        SSL_CTX_free(ctx_);
    if (fd_ >= 0)
        close(fd_);
    if (listenFd_ >= 0)
        close(listenFd_);
}

// Can be called again, as the destructor does: the thread is then no longer joinable and the same
// lines are returned. It must not be called from a step's callback, because a thread cannot join
// itself.
std::vector<std::string> FakePop3Server::Finish()
{
    if (thread_.joinable()) {
        stop_ = true;
        thread_.join();
    }
    std::lock_guard lock(mutex_);
    return received_;
}

std::string FakePop3Server::ScriptError() const
{
    std::lock_guard lock(mutex_);
    return error_;
}

// Keeps the first reason only, since later failures usually follow from it. Takes mutex_, which is
// not recursive, so the caller must not hold it.
void FakePop3Server::Fail(const std::string& why)
{
    std::lock_guard lock(mutex_);
    if (error_.empty())
        error_ = why;
}

// stop_ is checked only after a slice without a connection, so a client already waiting in the
// queue is still accepted and served after Finish() was called. A client that never comes leaves
// no script error.
void FakePop3Server::Run()
{
    // OpenSSL writes (alerts too) with write(): a client that left must not
    // end the test process with SIGPIPE. Only this thread is affected.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    pollfd pfd{listenFd_, POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + kIoTimeout;
    // Finish() right after a client that never connected must not wait long.
    while (poll(&pfd, 1, static_cast<int>(kSlice.count())) == 0)
        if (stop_ || std::chrono::steady_clock::now() > deadline)
            return;
    fd_ = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd_ < 0)
        return Fail("accept failed");
    connected_ = true;
    // Blocking calls (the TLS handshake, a send to a client that stopped
    // reading) end at the same deadline as everything else here.
    timeval limit{static_cast<time_t>(kIoTimeout.count() / 1000), 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    for (const Step& step : script_)
        if (!RunStep(step))
            break;
    DrainUntilClose();
}

// True means go on with the next step, false ends the script. False alone is no error: Close,
// Endless and Dribble always end this way, and only Fail() records something for ScriptError().
bool FakePop3Server::RunStep(const Step& step)
{
    switch (step.kind) {
    case Step::Kind::Send: return SendStep(step);
    case Step::Kind::Expect:
    case Step::Kind::ExpectAlone: return ExpectStep(step);
    case Step::Kind::Stall: {
        auto until = std::chrono::steady_clock::now() + step.stall;
        // Only a close by the client is noticed here; lines it sends meanwhile stay unread for the
        // next step. When stop_ ends the stall early the script still goes on.
        while (!stop_ && std::chrono::steady_clock::now() < until)
            if (ClientClosedWithin(kSlice))
                return false;
        return true;
    }
    case Step::Kind::Dribble:
        // The index wraps, so "ab" is sent as a, b, a, b and so on. ClientClosedWithin is also the
        // pause between two bytes.
        for (size_t i = 0; !stop_ && !step.text.empty(); i = (i + 1) % step.text.size()) {
            if (!WriteAll(&step.text[i], 1) || ClientClosedWithin(step.stall))
                return false;
        }
        return false;
    case Step::Kind::Close: shutdown(fd_, SHUT_RDWR); return false;
    case Step::Kind::Endless:
        while (!stop_ && endlessBytes_ < kEndlessCapBytes) {
            if (!WriteAll(step.text.data(), step.text.size()))
                return false;
            endlessBytes_ += step.text.size();
        }
        return false;
    case Step::Kind::StartTls: return AcceptTls();
    case Step::Kind::Call: step.action(); return true;
    case Step::Kind::Respond: {
        std::string last;
        {
            // The lock covers just the copy, so that `respond` runs without it and may itself call
            // ScriptError().
            std::lock_guard lock(mutex_);
            last = received_.empty() ? std::string() : received_.back();
        }
        return SendStep(Send(step.respond(last)));
    }
    }
    return false;
}

// With cutAt 5, "+OK hello\r\n" goes out as "+OK h" and the connection ends; a cutAt past the end
// sends the whole text and then cuts. shutdown is used rather than close because fd_ is still read
// by DrainUntilClose and closed by the destructor.
bool FakePop3Server::SendStep(const Step& step)
{
    size_t length = step.cutAt ? std::min(step.cutAt, step.text.size()) : step.text.size();
    if (!WriteAll(step.text.data(), length))
        return false;
    if (step.cutAt == 0)
        return true;
    shutdown(fd_, SHUT_RDWR);
    return false;
}

// "RETR *" accepts "RETR 3", and "*" alone accepts any line. ReadLine has recorded the line before
// it is compared, so a wrong one also shows up in Finish().
bool FakePop3Server::ExpectStep(const Step& step)
{
    std::string line;
    if (!ReadLine(&line, kIoTimeout)) {
        Fail("client left before sending: " + step.text);
        return false;
    }
    bool prefix = !step.text.empty() && step.text.back() == '*';
    std::string want = prefix ? step.text.substr(0, step.text.size() - 1) : step.text;
    if (!(prefix ? line.compare(0, want.size(), want) == 0 : line == want)) {
        Fail("expected \"" + step.text + "\", got \"" + line + "\"");
        return false;
    }
    // A client that waits for each reply sends nothing more meanwhile.
    if (step.kind == Step::Kind::ExpectAlone &&
        (!inbox_.empty() || WaitReadable(std::chrono::milliseconds(30)))) {
        Fail("pipelined after \"" + step.text + "\" without PIPELINING");
        return false;
    }
    return true;
}

// Once ssl_ is set, reads and writes go through TLS, so the plain reply that invites the handshake
// must be sent by an earlier step.
bool FakePop3Server::AcceptTls()
{
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, certFile_.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, keyFile_.c_str(), SSL_FILETYPE_PEM) != 1) {
        Fail("cannot load the test certificate");
        return false;
    }
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    if (SSL_accept(ssl_) != 1) {
        Fail("TLS handshake failed");
        return false;
    }
    return true;
}

// Bytes that OpenSSL has already decrypted no longer show up in poll, so SSL_pending is asked
// first. The deadline is checked between slices, so 30 ms of silence takes about two slices, 40
// ms. A hang-up also counts as readable; the read that follows then reports the end.
bool FakePop3Server::WaitReadable(std::chrono::milliseconds timeout)
{
    if (ssl_ && SSL_pending(ssl_) > 0)
        return true;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    bool stopping = false;
    pollfd pfd{fd_, POLLIN, 0};
    for (;;) {
        if (poll(&pfd, 1, static_cast<int>(kSlice.count())) == 1)
            return true;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return false;
        if (stop_ && !stopping) {
            // Finish(): the client gets a short grace to send its last words.
            stopping = true;
            // min only ever shortens the wait. The grace belongs to this one call, so a client
            // that keeps sending gets it anew for each wait.
            deadline = std::min(deadline, now + std::chrono::seconds(2));
        }
    }
}

// A plain connection gives 0 at its end and TLS gives -1; callers treat anything not above 0 as
// the end.
long FakePop3Server::ReadSome(char* buffer, size_t length)
{
    if (ssl_) {
        size_t got = 0;
        return SSL_read_ex(ssl_, buffer, length, &got) == 1 ? static_cast<long>(got) : -1;
    }
    return recv(fd_, buffer, length, 0);
}

// Looks in inbox_ before the socket, so lines that arrived together are handed out one per call:
// "A\r\nB\r\n" gives "A", then "B". The timeout applies to each wait for data, not to the whole
// line, and a last piece without a newline is never recorded.
bool FakePop3Server::ReadLine(std::string* line, std::chrono::milliseconds timeout)
{
    for (;;) {
        size_t nl = inbox_.find('\n');
        if (nl != std::string::npos) {
            size_t end = nl > 0 && inbox_[nl - 1] == '\r' ? nl - 1 : nl;
            *line = inbox_.substr(0, end);
            inbox_.erase(0, nl + 1);
            std::lock_guard lock(mutex_);
            received_.push_back(*line);
            return true;
        }
        char buffer[4096];
        if (!WaitReadable(timeout))
            return false;
        long n = ReadSome(buffer, sizeof buffer);
        if (n <= 0)
            return false;
        inbox_.append(buffer, static_cast<size_t>(n));
    }
}

// Loops because a single send may take only part of the data. False means the client left or
// stopped reading until the send timeout; no script error is recorded for it.
bool FakePop3Server::WriteAll(const char* data, size_t length)
{
    while (length > 0) {
        long n;
        if (ssl_) {
            size_t written = 0;
            n = SSL_write_ex(ssl_, data, length, &written) == 1 ? static_cast<long>(written) : -1;
        } else {
            n = send(fd_, data, length, MSG_NOSIGNAL);
        }
        if (n <= 0)
            return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// The loop body is empty because ReadLine itself does the recording.
void FakePop3Server::DrainUntilClose()
{
    std::string line;
    while (ReadLine(&line, kIoTimeout)) {
    }
    clientLeft_ = true;
}

// POLLRDHUP reports the peer's close without reading, so unread input neither hides it nor is
// mistaken for it.
bool FakePop3Server::ClientClosedWithin(std::chrono::milliseconds wait)
{
    pollfd pfd{fd_, POLLRDHUP, 0};
    if (poll(&pfd, 1, static_cast<int>(wait.count())) > 0 && pfd.revents != 0) {
        clientLeft_ = true;
        return true;
    }
    return false;
}

// clientLeft_ is set only during Stall and Dribble steps or after the script has ended, so a close
// during another step is seen once the script gets that far.
bool FakePop3Server::WaitUntilClientLeft(std::chrono::milliseconds timeout) const
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!clientLeft_ && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return clientLeft_;
}

}  // namespace testsupport
