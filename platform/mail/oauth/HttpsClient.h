#pragma once
// POSTs a form to an OAuth endpoint over HTTPS with libcurl: certificate and
// host name checked (system store, plus an optional CA file), no redirects
// followed, HTTPS only, the answer capped in size, the whole request bounded
// in time. Safe to call from several threads at once.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace mail::oauth {

// An endpoint's answer is a small JSON object; this stops a hostile one.
constexpr size_t kMaxHttpResponseBytes = 64 * 1024;

struct [[nodiscard]] HttpResponse {
    bool ok = false;     // an HTTP answer arrived (of any status)
    long status = 0;     // its HTTP status
    std::string body;    // untrusted
    std::string detail;  // our words (libcurl's) when !ok
};

HttpResponse PostForm(const std::string& url, const std::vector<std::pair<std::string, std::string>>& fields,
                      const std::string& caFile, std::chrono::milliseconds timeout);

}  // namespace mail::oauth
