#pragma once
// A plain POP3 server on 127.0.0.1 that keeps one mailbox across sessions,
// for providers' rules a real server here does not have: a listing of at
// most N messages per session with the fetched ones gone from later
// listings (Gmail), a LOGIN-DELAY in CAPA, UIDL refused in chosen
// sessions, bodies handed out under the wrong numbers. Sessions are served
// one after the other; any password is taken. No PIPELINING, so every
// command waits for its reply.
//
// Thread-safety: the mailbox is set up before the first client, and the
// counters are read after its checks; the sessions run on the server's own
// thread.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

struct MailboxRules {
    size_t maxListed = 0;         // 0: every message
    bool hideRetrieved = false;   // a message RETRieved in a session is not listed after it
    int loginDelaySeconds = 0;    // announced in CAPA; 0: none
    std::set<int> refuseUidlIn;   // 1-based sessions where UIDL gets -ERR
    std::set<int> uidlMissingIn;  // 1-based sessions whose CAPA has no UIDL and UIDL gets -ERR
};

class MailboxPop3Server {
public:
    explicit MailboxPop3Server(MailboxRules rules);
    ~MailboxPop3Server();
    MailboxPop3Server(const MailboxPop3Server&) = delete;
    MailboxPop3Server& operator=(const MailboxPop3Server&) = delete;

    // Adds a message (LF line ends) under `uidl`.
    void Put(const std::string& uidl, const std::string& bytes);
    // In the 1-based `session`, RETR n gives the next listed message's bytes.
    void SwapBodiesIn(int session) { swapBodiesIn_.insert(session); }
    uint16_t Port() const { return port_; }
    int Sessions() const { return sessions_; }
    size_t Retrieved() const;  // RETRs answered, over all sessions
    size_t Left() const;       // messages not deleted

private:
    struct Message {
        std::string uidl, bytes;
        bool deleted = false, hidden = false;
    };
    void Run();
    void Serve(int fd);
    bool Answer(int fd, const std::string& line, std::vector<size_t>& visible, std::set<size_t>& retrieved,
                std::set<size_t>& deleted, int session);

    MailboxRules rules_;
    std::set<int> swapBodiesIn_;
    mutable std::mutex mutex_;
    std::vector<Message> messages_;
    size_t retrievedTotal_ = 0;
    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::atomic<int> sessions_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace testsupport
