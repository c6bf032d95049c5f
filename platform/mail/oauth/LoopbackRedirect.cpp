#include "LoopbackRedirect.h"

#include "LoopbackPeer.h"
#include "Random.h"

#include <posix/Socket.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace mail::oauth {

namespace {

// How long one client may take to send its request, and how many are
// served at once: enough for a browser's parallel connections.
constexpr std::chrono::milliseconds kRequestTimeout{10000};
constexpr size_t kMaxClients = 16;

void Answer(int fd, const char* status, const char* text)
{
    std::string page =
        std::string("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Corvane</title></head>"
                    "<body><p>") +
        text + "</p></body></html>";
    std::string response = std::string("HTTP/1.1 ") + status +
                           "\r\nContent-Type: text/html; charset=utf-8\r\n"
                           "Content-Length: " +
                           std::to_string(page.size()) +
                           "\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n" + page;
    // Best effort: the code is ours whether or not the browser sees the page.
    (void)posix::Send(fd, response);
}

std::string Field(const std::vector<std::pair<std::string, std::string>>& fields, const char* name)
{
    for (const auto& [key, value] : fields)
        if (key == name)
            return value;
    return {};
}

}  // namespace

bool LoopbackRedirect::Listen()
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    posix::Result<posix::UniqueFd> listening =
        posix::ListenTcp(reinterpret_cast<const sockaddr*>(&addr), sizeof addr, 2 * kMaxClients);
    if (!listening)
        return false;
    fd_ = listening.TakeValue();
    posix::Result<sockaddr_in> bound = posix::LocalAddressV4(fd_.Get());
    if (!bound)
        return false;
    port_ = ntohs(bound.Value().sin_port);
    return true;
}

std::string LoopbackRedirect::RedirectUri() const
{
    return "http://127.0.0.1:" + std::to_string(port_) + "/";
}

RedirectResult LoopbackRedirect::Wait(const std::string& state, posix::Deadline deadline,
                                      std::span<const posix::Watch> cancel)
{
    // Every client is served side by side, each with a deadline of its own,
    // so that idle connections of another local program cannot keep the
    // browser's redirect waiting in the backlog.
    struct Client {
        posix::UniqueFd fd;
        std::string head;
        posix::Deadline until;
        bool done = false;  // answered, gone, or out of time or room
    };
    std::vector<Client> clients;
    size_t refused = 0;
    size_t foreignUsers = 0;
    for (;;) {
        std::vector<pollfd> fds;
        fds.push_back(pollfd{fd_.Get(), POLLIN, 0});
        posix::Deadline next = deadline;
        for (const Client& client : clients) {
            fds.push_back(pollfd{client.fd.Get(), POLLIN, 0});
            next = posix::Deadline::Earlier(next, client.until);
        }
        for (const posix::Watch& watch : cancel)
            fds.push_back(pollfd{watch.fd, watch.events, 0});
        posix::Result<size_t> polled = posix::Poll(fds, next);
        if (!polled)
            return RedirectResult{OAuthStatus::Failed, {}, "cannot wait for the redirect"};
        const size_t ready = polled.Value();
        for (size_t i = 1 + clients.size(); i < fds.size(); ++i)
            if (ready > 0 && fds[i].revents != 0)
                return RedirectResult{OAuthStatus::Cancelled, {}, "cancelled"};
        if (deadline.Passed()) {
            std::string detail = "no redirect from the browser in time";
            if (refused > 0)
                detail += " (" + std::to_string(refused) + " answer(s) with another state refused)";
            if (foreignUsers > 0)
                detail += " (" + std::to_string(foreignUsers) + " connection(s) of another user refused)";
            return RedirectResult{OAuthStatus::TimedOut, {}, detail, foreignUsers};
        }
        for (size_t i = 0; i < clients.size(); ++i) {
            Client& client = clients[i];
            if (ready > 0 && fds[1 + i].revents != 0) {
                char buffer[2048];
                posix::Result<size_t> got = posix::Receive(client.fd.Get(), buffer);
                if (got && got.Value() > 0)
                    client.head.append(buffer, got.Value());
                else if (got || got.Failure().code != EAGAIN)
                    client.done = true;
            }
            if (client.head.find("\r\n\r\n") != std::string::npos) {
                client.done = true;
                bool foreign = false;
                std::optional<RedirectResult> result = Serve(client.fd.Get(), client.head, state, &foreign);
                refused += foreign ? 1 : 0;
                if (result) {
                    result->foreignUsers = foreignUsers;
                    return std::move(*result);
                }
            } else if (client.head.size() >= kMaxRequestHeadBytes || client.until.Passed()) {
                client.done = true;
            }
        }
        std::erase_if(clients, [](const Client& client) { return client.done; });
        if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
            for (;;) {
                posix::Result<posix::UniqueFd> accepted = posix::Accept(fd_.Get());
                if (!accepted)
                    break;
                posix::UniqueFd fd = accepted.TakeValue();
                // The state alone proves nothing: another local user can
                // read it in the browser's command line and race us a code
                // of their own account in.
                if (posix::Result<uid_t> uid = LoopbackPeerUid(fd.Get()); !uid || uid.Value() != geteuid()) {
                    ++foreignUsers;
                    continue;
                }
                // A flood of connections costs its oldest, never the newest
                // (the browser sends its request at once).
                if (clients.size() >= kMaxClients)
                    clients.erase(clients.begin());
                clients.push_back(Client{std::move(fd), {}, posix::Deadline::In(kRequestTimeout)});
            }
        }
    }
}

std::optional<RedirectResult> LoopbackRedirect::Serve(int fd, const std::string& head,
                                                      const std::string& state, bool* foreign)
{
    // "GET /?code=...&state=... HTTP/1.1"
    std::string line = head.substr(0, head.find("\r\n"));
    size_t space = line.find(' ');
    size_t end = line.rfind(' ');
    if (line.compare(0, 4, "GET ") != 0 || space == end) {
        Answer(fd, "400 Bad Request", "Not a sign-in.");
        return std::nullopt;
    }
    std::string target = line.substr(space + 1, end - space - 1);
    std::string path = target.substr(0, target.find('?'));
    if (path != "/") {
        Answer(fd, "404 Not Found", "Not here.");
        return std::nullopt;
    }
    // Only an answer with our state ends the wait: anyone on this machine
    // can reach the port, and a stale tab of an earlier sign-in may too.
    auto query = FormDecode(target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1));
    if (!query || Field(query.Value(), "state") != state) {
        *foreign = true;
        Answer(fd, "400 Bad Request", "This sign-in answer is not for Corvane's request.");
        return std::nullopt;
    }
    // The code is good for one redemption only, moments from now.
    Secret code(Field(query.Value(), "code"));
    if (code.Empty()) {
        Answer(fd, "200 OK", "The sign-in was not completed. You can close this window.");
        return RedirectResult{Field(query.Value(), "error") == "access_denied" ? OAuthStatus::Denied
                                                                               : OAuthStatus::Failed,
                              {},
                              "the provider sent no code"};
    }
    Answer(fd, "200 OK", "Signed in. Corvane fetches your mail now; you can close this window.");
    return RedirectResult{OAuthStatus::Ok, std::move(code), {}};
}

}  // namespace mail::oauth
