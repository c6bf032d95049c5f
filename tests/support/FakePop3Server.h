#pragma once
// A scripted POP3 server on 127.0.0.1 for faults that a real server will not
// produce: endless or malformed replies, a cut connection, a stall, bytes
// injected after STLS. It serves one connection, runs its script step by
// step, then keeps reading (and recording) whatever the client still sends
// until the client closes. Every wait has a deadline.
//
// Thread-safety: construct, run the client, then call Finish() from the
// test's thread; the script runs on the server's own thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace testsupport {

struct Step {
    enum class Kind { Send, Expect, ExpectAlone, Stall, Close, Endless, StartTls, Dribble, Call, Respond };
    Kind kind = Kind::Send;
    std::string text;  // bytes to send, or the expected line (without CRLF)
    size_t cutAt = 0;  // Send: close after this many bytes (0: send all)
    std::chrono::milliseconds stall{0};
    std::function<void()> action{};                            // Call
    std::function<std::string(const std::string&)> respond{};  // Respond
};

Step Send(std::string bytes);
Step SendAndCut(std::string bytes, size_t cutAt);  // the connection drops at byte cutAt
Step Expect(std::string line);                     // exact line; "*" at the end: prefix
// As Expect, and nothing more may follow before the reply (no pipelining).
Step ExpectAlone(std::string line);
Step Stall(std::chrono::milliseconds duration);  // says nothing for this long
Step Close();
Step SendEndless(std::string line);  // repeats `line` until the client leaves
Step StartTls();                     // server side of a TLS handshake
// Sends `bytes` one at a time, one every `every`, over and over, until the
// client leaves: a server that is never quite silent.
Step Dribble(std::string bytes, std::chrono::milliseconds every);
// Runs `action` on the server's thread at this point of the script: the
// test's own fault (a directory removed) at a known step of the client's.
Step Call(std::function<void()> action);
// Sends what `make` returns for the last line the client sent: a server
// that echoes what it got.
Step Respond(std::function<std::string(const std::string& lastLine)> make);

// Greeting, CAPA (with `capabilities` lines), USER and PASS, all accepted.
std::vector<Step> LoginSteps(const std::string& capabilities, const std::string& user,
                             const std::string& password);

class FakePop3Server {
public:
    // `certFile` and `keyFile` (PEM) are needed only by scripts with StartTls.
    // `port` 0 picks a free one; Port() is 0 when the given one is taken.
    explicit FakePop3Server(std::vector<Step> script, std::string certFile = {}, std::string keyFile = {},
                            uint16_t port = 0);
    ~FakePop3Server();
    FakePop3Server(const FakePop3Server&) = delete;
    FakePop3Server& operator=(const FakePop3Server&) = delete;

    uint16_t Port() const { return port_; }
    // Stops the server (waiting at most a few seconds for the client to
    // leave) and returns every line the client sent, in order.
    std::vector<std::string> Finish();
    // Empty when the script ran as written; else what went wrong first.
    std::string ScriptError() const;
    bool Connected() const { return connected_; }
    // Waits up to `timeout` until the client has closed its end; true if it
    // has. A stall notices a close at once.
    bool WaitUntilClientLeft(std::chrono::milliseconds timeout) const;
    // Bytes sent by Endless steps (to show a limit stopped the client).
    size_t EndlessBytes() const { return endlessBytes_; }

private:
    void Run();
    bool RunStep(const Step& step);
    bool SendStep(const Step& step);
    bool ExpectStep(const Step& step);
    bool AcceptTls();
    bool ReadLine(std::string* line, std::chrono::milliseconds timeout);
    bool WriteAll(const char* data, size_t length);
    long ReadSome(char* buffer, size_t length);
    bool WaitReadable(std::chrono::milliseconds timeout);
    void Fail(const std::string& why);
    void DrainUntilClose();
    bool ClientClosedWithin(std::chrono::milliseconds wait);

    std::vector<Step> script_;
    std::string certFile_;
    std::string keyFile_;
    int listenFd_ = -1;
    int fd_ = -1;
    uint16_t port_ = 0;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    std::string inbox_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> connected_{false};
    std::atomic<bool> clientLeft_{false};
    std::atomic<size_t> endlessBytes_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> received_;
    std::string error_;
    std::thread thread_;
};

}  // namespace testsupport
