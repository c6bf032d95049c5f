#include "LoopbackRedirect.h"

#include "Random.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace mail::oauth {

namespace {

// One slow or idle local client must not hold the whole sign-in.
constexpr std::chrono::milliseconds kRequestTimeout{10000};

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
    (void)!send(fd, response.data(), response.size(), MSG_NOSIGNAL);  // best effort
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
    fd_ = posix::UniqueFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd_.Valid())
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (bind(fd_.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_.Get(), 4) != 0 ||
        getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&addr), &length) != 0)
        return false;
    port_ = ntohs(addr.sin_port);
    return true;
}

std::string LoopbackRedirect::RedirectUri() const
{
    return "http://127.0.0.1:" + std::to_string(port_) + "/";
}

RedirectResult LoopbackRedirect::Wait(const std::string& state, posix::Deadline deadline,
                                      std::span<const posix::Watch> cancel)
{
    for (;;) {
        switch (posix::WaitFor(fd_.Get(), POLLIN, deadline, cancel)) {
        case posix::WaitResult::Ready: break;
        case posix::WaitResult::Cancelled: return RedirectResult{OAuthStatus::Cancelled, {}, "cancelled"};
        case posix::WaitResult::TimedOut:
            return RedirectResult{OAuthStatus::TimedOut, {}, "no redirect from the browser in time"};
        case posix::WaitResult::Failed:
            return RedirectResult{OAuthStatus::Failed, {}, "cannot wait for the redirect"};
        }
        posix::UniqueFd client(accept4(fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!client.Valid())
            continue;
        bool done = false;
        RedirectResult result = Serve(client.Get(), state, deadline, cancel, &done);
        if (done || result.status == OAuthStatus::Cancelled)
            return result;
    }
}

RedirectResult LoopbackRedirect::Serve(int fd, const std::string& state, posix::Deadline deadline,
                                       std::span<const posix::Watch> cancel, bool* done)
{
    const posix::Deadline until = posix::Deadline::Earlier(deadline, posix::Deadline::In(kRequestTimeout));
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
        if (head.size() >= kMaxRequestHeadBytes)
            return {};
        posix::WaitResult waited = posix::WaitFor(fd, POLLIN, until, cancel);
        if (waited == posix::WaitResult::Cancelled)
            return RedirectResult{OAuthStatus::Cancelled, {}, "cancelled"};
        if (waited != posix::WaitResult::Ready)
            return {};
        char buffer[2048];
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EINTR)))
            return {};
        if (n > 0)
            head.append(buffer, static_cast<size_t>(n));
    }
    // "GET /?code=...&state=... HTTP/1.1"
    std::string line = head.substr(0, head.find("\r\n"));
    size_t space = line.find(' ');
    size_t end = line.rfind(' ');
    if (line.compare(0, 4, "GET ") != 0 || space == end) {
        Answer(fd, "400 Bad Request", "Not a sign-in.");
        return {};
    }
    std::string target = line.substr(space + 1, end - space - 1);
    std::string path = target.substr(0, target.find('?'));
    if (path != "/") {
        Answer(fd, "404 Not Found", "Not here.");
        return {};
    }
    *done = true;
    auto query = FormDecode(target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1));
    if (!query) {
        Answer(fd, "400 Bad Request", "The sign-in answer is malformed.");
        return RedirectResult{OAuthStatus::Failed, {}, "a malformed redirect"};
    }
    if (Field(*query, "state") != state) {
        Answer(fd, "400 Bad Request", "This sign-in answer is not for Corvane's request.");
        return RedirectResult{OAuthStatus::StateMismatch, {}, "the redirect's state is not ours"};
    }
    // The code is good for one redemption only, moments from now.
    Secret code(Field(*query, "code"));
    if (code.Empty()) {
        Answer(fd, "200 OK", "The sign-in was not completed. You can close this window.");
        return RedirectResult{Field(*query, "error") == "access_denied" ? OAuthStatus::Denied
                                                                        : OAuthStatus::Failed,
                              {},
                              "the provider sent no code"};
    }
    Answer(fd, "200 OK", "Signed in. Corvane fetches your mail now; you can close this window.");
    return RedirectResult{OAuthStatus::Ok, std::move(code), {}};
}

}  // namespace mail::oauth
