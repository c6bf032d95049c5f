#pragma once
// The three fetchers that the benchmark compares, each run as a process that
// delivers one mailbox into files.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace bench {

struct Server {
    uint16_t plainPort = 0;
    uint16_t tlsPort = 0;  // implicit TLS
    std::string caFile;
    std::string user;
    std::string password;
};

struct Run {
    bool ok = false;
    double seconds = 0;
    size_t delivered = 0;  // files found in the output afterwards
    long peakKib = 0;      // the mail daemon's VmHWM, ours only
    std::string error;
};

// Runs `argv` with `input` on its standard input and its output appended
// to `log`; the exit status, or -1 when it outlived `timeout` (then killed).
int RunProcess(const std::vector<std::string>& argv, const std::string& input,
               const std::string& log, std::chrono::seconds timeout);

// Files directly in `dir` (recursively for a maildir's new/ and cur/).
size_t CountFiles(const std::string& dir);

class Tool {
public:
    virtual ~Tool() = default;
    virtual const char* Name() const = 0;
    // Fetches the whole mailbox once, timed from start to exit.
    virtual Run Fetch(const Server& server, bool tls) = 0;
};

struct Paths {
    std::string scratch;    // a private temporary directory
    std::string mailcheck;  // our executables
    std::string daemon;
    std::string mda;        // deliver-file.sh for fetchmail
};

std::vector<std::unique_ptr<Tool>> MakeTools(const Paths& paths, const Server& server);

}  // namespace bench
