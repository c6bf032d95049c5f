/*
 * Starts a browser on a URL, in the process's own session or in one sent along by a client.
 * Value() and Environment() both honour `given`, so the command is chosen from the same session
 * that the browser then runs in. OpenBrowser() picks the command, splits it, puts in the URL,
 * finds the program and spawns it, in that order.
 */
#include "Browser.h"

#include <posix/Files.h>
#include <posix/Process.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern char** environ;

namespace mail::oauth {

namespace {

// Splits at spaces only, with no quoting. Runs of spaces yield no empty words: in "a  b" the
// second search starts and ends at 2 and is skipped, leaving "a" and "b".
std::vector<std::string> Words(const std::string& command)
{
    std::vector<std::string> words;
    size_t at = 0;
    while (at < command.size()) {
        size_t end = command.find(' ', at);
        if (end == std::string::npos)
            end = command.size();
        if (end > at)
            words.push_back(command.substr(at, end - at));
        at = end + 1;
    }
    return words;
}

// The executable's path, looked up before fork: the child may only exec.
// PATH is the daemon's own, not the caller's.
std::string Resolve(const std::string& name)
{
    if (name.find('/') != std::string::npos)
        return posix::IsExecutable(name) ? name : std::string();
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    for (size_t at = 0; at <= dirs.size();) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos)
            end = dirs.size();
        std::string candidate = dirs.substr(at, end - at) + "/" + name;
        // An empty PATH entry is skipped; its candidate would be "/name", in the root directory.
        if (end > at && posix::IsExecutable(candidate))
            return candidate;
        at = end + 1;
    }
    return {};
}

bool IsSessionVariable(std::string_view entry)
{
    for (const char* name : kSessionVariables) {
        size_t length = std::strlen(name);
        // The '=' must follow the name at once, so "DISPLAYS=1" is not taken for DISPLAY. The size
        // test keeps entry[length] in range.
        if (entry.size() > length && entry.compare(0, length, name) == 0 && entry[length] == '=')
            return true;
    }
    return false;
}

// The browser's environment: ours, with the session's variables in place of
// our own values of them.
std::vector<std::string> Environment(const BrowserSession& session)
{
    std::vector<std::string> env;
    // With a given session our own values go even where the session has none, so the browser
    // cannot land on the daemon's display.
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (!session.given || !IsSessionVariable(*entry))
            env.emplace_back(*entry);
    if (session.given)
        for (const auto& [name, value] : session.variables)
            env.push_back(name + "=" + value);
    return env;
}

std::string Value(const BrowserSession& session, const char* name)
{
    if (!session.given) {
        const char* value = getenv(name);
        return value ? value : "";
    }
    for (const auto& [key, value] : session.variables)
        if (key == name)
            return value;
    return {};
}

}  // namespace

BrowserSession OwnSession()
{
    BrowserSession session;
    session.given = true;
    // Empty values are left out like unset ones; Value() reads both as "".
    for (const char* name : kSessionVariables)
        if (const char* value = getenv(name); value != nullptr && *value != '\0')
            session.variables.emplace_back(name, value);
    return session;
}

bool CanShowBrowser(const BrowserSession& session)
{
    return !Value(session, "DISPLAY").empty() || !Value(session, "WAYLAND_DISPLAY").empty() ||
           !Value(session, "BROWSER").empty();
}

bool OpenBrowser(const std::string& url, const BrowserSession& session)
{
    std::string command = Value(session, "BROWSER");
    if (command.empty())
        command = "xdg-open";
    // Cut before the URL goes in, as the URL has a ':' of its own. Splitting into words also comes
    // first, so the URL stays within one argument whatever it holds.
    command = command.substr(0, command.find(':'));  // $BROWSER may list several
    std::vector<std::string> argv = Words(command);
    if (argv.empty())
        return false;
    bool placed = false;
    for (std::string& word : argv) {
        if (size_t at = word.find("%s"); at != std::string::npos) {
            word.replace(at, 2, url);
            placed = true;
        }
    }
    if (!placed)
        argv.push_back(url);
    std::string program = Resolve(argv[0]);
    if (program.empty())
        return false;
    // Nobody's child, in a session of its own, with our standard streams.
    return posix::SpawnDetached(program, argv, Environment(session), posix::DetachedStdio::Ours).Ok();
}

}  // namespace mail::oauth
