#pragma once
// POSTs a form to an OAuth endpoint over HTTPS with libcurl: certificate and
// host name checked (system store, plus an optional CA file), no redirects
// followed, HTTPS only, the answer capped in size, the whole request bounded
// in time and ended early by any of the cancel watches. Bodies both ways
// carry tokens, so they are secrets. Safe to call from several threads.

#include <mail/Secret.h>
#include <posix/Io.h>

#include <chrono>
#include <span>
#include <string>

namespace mail::oauth {

// An endpoint's answer is a small JSON object; this stops a hostile one.
constexpr size_t kMaxHttpResponseBytes = 64 * 1024;

struct [[nodiscard]] HttpResponse {
    bool ok = false;           // an HTTP answer arrived (of any status)
    bool cancelled = false;    // one of the cancel watches fired first
    bool unreachable = false;  // no connection: name, route, refusal or time
    long status = 0;           // its HTTP status
    Secret body;               // untrusted
    std::string detail;        // our words (libcurl's) when !ok
};

HttpResponse PostForm(const std::string& url, const Secret& form, const std::string& caFile,
                      std::chrono::milliseconds timeout, std::span<const posix::Watch> cancel = {});

}  // namespace mail::oauth
