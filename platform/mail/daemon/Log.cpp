#include "Log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace daemon_log {

namespace {

// Enough for a server's one-line reason; more is noise.
constexpr size_t kMaxLoggedBytes = 200;

std::mutex gLogLock;

void Write(const char* level, const char* format, va_list args)
{
    char line[1024];
    std::vsnprintf(line, sizeof line, format, args);
    std::time_t now = std::time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    std::lock_guard lock(gLogLock);
    std::fprintf(stderr, "%s mail_daemon %s: %s\n", stamp, level, line);
    std::fflush(stderr);
}

}  // namespace

void Info(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Write("info", format, args);
    va_end(args);
}

void Error(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Write("error", format, args);
    va_end(args);
}

std::string Sanitized(std::string_view untrusted)
{
    std::string out;
    for (unsigned char c : untrusted.substr(0, kMaxLoggedBytes)) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        }
    }
    if (untrusted.size() > kMaxLoggedBytes)
        out += "...";
    return out;
}

}  // namespace daemon_log
