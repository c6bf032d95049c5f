#include "Browser.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace mail::oauth {

namespace {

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
std::string Resolve(const std::string& name)
{
    if (name.find('/') != std::string::npos)
        return access(name.c_str(), X_OK) == 0 ? name : std::string();
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    for (size_t at = 0; at <= dirs.size();) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos)
            end = dirs.size();
        std::string candidate = dirs.substr(at, end - at) + "/" + name;
        if (end > at && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        at = end + 1;
    }
    return {};
}

}  // namespace

bool OpenBrowser(const std::string& url)
{
    const char* browser = getenv("BROWSER");
    std::string command = browser && *browser ? browser : "xdg-open";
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
    std::vector<char*> args;
    for (std::string& word : argv)
        args.push_back(word.data());
    args.push_back(nullptr);

    pid_t child = fork();
    if (child < 0)
        return false;
    if (child == 0) {
        // Only async-signal-safe calls between fork and exec.
        pid_t grandchild = fork();
        if (grandchild == 0) {
            setsid();
            execv(program.c_str(), args.data());
            _exit(127);
        }
        _exit(grandchild < 0 ? 1 : 0);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace mail::oauth
