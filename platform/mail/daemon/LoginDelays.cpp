/*
 * Keeps one entry per mailbox key in a map under a lock. RememberLogin() writes it after a
 * sign-in, and LoginNotYet() compares the present time with it before the next one.
 */
#include "LoginDelays.h"

#include <ctime>
#include <map>
#include <mutex>

namespace mail::daemon {

namespace {

struct Login {
    int32_t delaySeconds = 0;
    WallClock::time_point at;
};

std::mutex gLock;
std::map<std::string, Login> gLogins;

}  // namespace

void RememberLogin(const std::string& key, int32_t delaySeconds, WallClock::time_point at)
{
    std::lock_guard guard(gLock);
    if (delaySeconds <= 0)
        gLogins.erase(key);
    else
        gLogins[key] = Login{delaySeconds, at};
}

std::string LoginNotYet(const std::string& key, WallClock::time_point now)
{
    // Copied out, so the lock is not held while the text is made.
    Login login;
    {
        std::lock_guard guard(gLock);
        auto it = gLogins.find(key);
        if (it == gLogins.end())
            return {};
        login = it->second;
    }
    const WallClock::time_point next = login.at + std::chrono::seconds(login.delaySeconds);
    // The moment `next` itself is allowed: with 300 s from 14:00:00, 14:04:59 is refused and
    // 14:05:00 passes.
    if (now < login.at || now >= next)
        return {};
    return NotYetText(login.delaySeconds, next);
}

std::string NotYetText(int32_t delaySeconds, WallClock::time_point next)
{
    // 300 gives "5 min", while 90 is not a whole number of minutes and gives "90 s".
    std::string every = delaySeconds % 60 == 0 ? std::to_string(delaySeconds / 60) + " min"
                                               : std::to_string(delaySeconds) + " s";
    // The minute it passes, rounded up: a check then is allowed.
    const std::time_t at = WallClock::to_time_t(next + std::chrono::seconds(59));
    // A `next` of 14:04:20 has become 14:05:19 and prints 14:05; exactly 14:05:00 still prints
    // 14:05.
    std::tm local{};
    char clock[16] = "";
    if (::localtime_r(&at, &local) != nullptr)
        std::strftime(clock, sizeof clock, "%H:%M", &local);
    return "not yet: the server allows a check every " + every + ", next at " + clock;
}

int32_t KnownLoginDelay(const std::string& key)
{
    std::lock_guard guard(gLock);
    auto it = gLogins.find(key);
    return it == gLogins.end() ? 0 : it->second.delaySeconds;
}

}  // namespace mail::daemon
