/*
 * Serves one POP3 client at a time on a background thread: the constructor binds a loopback port
 * and starts the accept loop, and each accepted connection is read and answered line by line until
 * QUIT, disconnect, long silence or shutdown. A session works on a snapshot of indexes into the
 * mailbox, and gathers its retrievals and deletions in sets of its own that reach the mailbox only
 * at QUIT. The mutex covers the messages and the RETR count; the set of swapped sessions is filled
 * without it, so that must happen before clients connect.
 */
#include "MailboxPop3Server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace testsupport {

namespace {

// Bounds how long a set stop_ goes unseen while waiting, and is the step in which a session's
// silence is counted.
constexpr int kPollMs = 50;
constexpr int kIdleMs = 30000;  // a client silent this long is gone

// send may take only part of the text, so the loop goes on from `at`. MSG_NOSIGNAL makes a closed
// connection a failed call; without it SIGPIPE could end the test process.
bool SendAll(int fd, const std::string& text)
{
    for (size_t at = 0; at < text.size();) {
        ssize_t n = ::send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

// LF to CRLF, lines starting with '.' stuffed.
std::string OnTheWire(const std::string& bytes)
{
    std::string out;
    // The first byte starts a line too: ".a\n" becomes "..a\r\n". Messages must end in LF, or the
    // closing dot of RETR would join their last line.
    bool lineStart = true;
    for (char c : bytes) {
        if (lineStart && c == '.')
            out += '.';
        if (c == '\n')
            out += '\r';
        out += c;
        lineStart = c == '\n';
    }
    return out;
}

}  // namespace

MailboxPop3Server::MailboxPop3Server(MailboxRules rules) : rules_(std::move(rules))
{
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    // The port in `addr` is 0, so the kernel picks a free one and getsockname reads it back. On
    // failure port_ stays 0 and no thread starts.
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 8) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
        return;
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Run(); });
}

MailboxPop3Server::~MailboxPop3Server()
{
    // Stop, join, then close: the thread still polls listenFd_ until it has seen stop_.
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    if (listenFd_ >= 0)
        ::close(listenFd_);
}

void MailboxPop3Server::Put(const std::string& uidl, const std::string& bytes)
{
    std::lock_guard guard(mutex_);
    // Messages are only ever appended, so indexes held by a running session stay valid; that
    // session does not list the new one.
    messages_.push_back(Message{uidl, bytes});
}

size_t MailboxPop3Server::Retrieved() const
{
    std::lock_guard guard(mutex_);
    return retrievedTotal_;
}

size_t MailboxPop3Server::Left() const
{
    std::lock_guard guard(mutex_);
    size_t left = 0;
    // Hidden messages still count as left.
    for (const Message& m : messages_)
        left += m.deleted ? 0 : 1;
    return left;
}

void MailboxPop3Server::Run()
{
    while (!stop_) {
        pollfd p{listenFd_, POLLIN, 0};
        if (::poll(&p, 1, kPollMs) <= 0)
            continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        Serve(fd);
        ::close(fd);
    }
}

void MailboxPop3Server::Serve(int fd)
{
    // Counts connections from 1, matching the session numbers in the rules.
    const int session = ++sessions_;
    std::vector<size_t> visible;  // message number - 1 -> index into messages_
    {
        std::lock_guard guard(mutex_);
        // With maxListed 2 and message 0 deleted, visible is {1, 2}, so the client's number 1
        // means index 1.
        for (size_t i = 0; i < messages_.size(); ++i)
            if (!messages_[i].deleted && !messages_[i].hidden &&
                (rules_.maxListed == 0 || visible.size() < rules_.maxListed))
                visible.push_back(i);
    }
    std::set<size_t> retrieved, deleted;
    if (!SendAll(fd, "+OK ready\r\n"))
        return;
    std::string input;
    for (int idle = 0; !stop_ && idle < kIdleMs; idle += kPollMs) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, kPollMs) <= 0)
            continue;
        char buffer[4096];
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return;  // gone without QUIT: nothing is deleted or hidden
        idle = 0;
        input.append(buffer, static_cast<size_t>(n));
        // One read may hold several commands or part of one: after "NOOP\r\nQU", NOOP is answered
        // and "QU" waits for the rest.
        for (size_t end; (end = input.find("\r\n")) != std::string::npos;) {
            std::string line = input.substr(0, end);
            input.erase(0, end + 2);
            if (!Answer(fd, line, visible, retrieved, deleted, session))
                return;
        }
    }
}

// False ends the session, after QUIT or a failed send. The lock is held through the send, so Put
// and the locked counters wait for it.
bool MailboxPop3Server::Answer(int fd, const std::string& line, std::vector<size_t>& visible,
                               std::set<size_t>& retrieved, std::set<size_t>& deleted, int session)
{
    const std::string verb = line.substr(0, line.find(' '));
    const bool noUidl = rules_.refuseUidlIn.count(session) != 0 || rules_.uidlMissingIn.count(session) != 0;
    // A missing argument parses as 0 and is refused like a number past the listing; the command
    // then falls through to "-ERR unknown".
    auto number = [&](size_t* index) {
        long n = std::strtol(line.c_str() + verb.size(), nullptr, 10);
        if (n < 1 || static_cast<size_t>(n) > visible.size())
            return false;
        *index = visible[static_cast<size_t>(n - 1)];
        return true;
    };
    std::lock_guard guard(mutex_);
    std::string reply;
    size_t index = 0;
    if (verb == "CAPA") {
        reply = "+OK\r\nUSER\r\n";
        reply += rules_.uidlMissingIn.count(session) != 0 ? "" : "UIDL\r\n";
        if (rules_.loginDelaySeconds > 0)
            reply += "LOGIN-DELAY " + std::to_string(rules_.loginDelaySeconds) + "\r\n";
        reply += ".\r\n";
    } else if (verb == "USER" || verb == "PASS" || verb == "NOOP") {
        reply = "+OK\r\n";
    } else if (verb == "UIDL" || verb == "LIST") {
        if (verb == "UIDL" && noUidl)
            return SendAll(fd, "-ERR not now\r\n");
        reply = "+OK\r\n";
        for (size_t i = 0; i < visible.size(); ++i) {
            const Message& m = messages_[visible[i]];
            reply += std::to_string(i + 1) + " " +
                     (verb == "UIDL" ? m.uidl : std::to_string(OnTheWire(m.bytes).size())) + "\r\n";
        }
        reply += ".\r\n";
    } else if (verb == "RETR" && number(&index)) {
        // Records the message asked for, even when a swap hands out another's bytes.
        retrieved.insert(index);
        ++retrievedTotal_;
        size_t given = index;
        if (swapBodiesIn_.count(session) != 0) {
            // With visible {0, 2, 5}, RETR 3 finds index 5 at place 2, and (2 + 1) % 3 wraps to
            // message 0.
            const size_t at =
                static_cast<size_t>(std::find(visible.begin(), visible.end(), index) - visible.begin());
            given = visible[(at + 1) % visible.size()];
        }
        reply = "+OK\r\n" + OnTheWire(messages_[given].bytes) + ".\r\n";
    } else if (verb == "DELE" && number(&index)) {
        // Only noted here; numbers do not shift within the session.
        deleted.insert(index);
        reply = "+OK\r\n";
    } else if (verb == "QUIT") {
        // Applied before the reply, so the changes hold even if the client no longer reads it.
        for (size_t i : deleted)
            messages_[i].deleted = true;
        for (size_t i : retrieved)
            messages_[i].hidden = messages_[i].hidden || rules_.hideRetrieved;
        SendAll(fd, "+OK bye\r\n");
        return false;
    } else {
        reply = "-ERR unknown\r\n";
    }
    return SendAll(fd, reply);
}

}  // namespace testsupport
