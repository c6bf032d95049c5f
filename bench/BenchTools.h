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

// Our side's environment, for this process and its children: the platform
// root and the daemon's socket under paths.scratch, and daemon settings that
// trust the server's certificate on its TLS port and allow its plain port.
void ConfigureOurs(const Paths& paths, const Server& server);
// Starts our mail daemon (its output appended to `log`) and waits until it
// answers; its PID, or -1 when it did not come up in time (then killed).
pid_t StartMailDaemon(const Paths& paths, const std::string& log);
// Stops the daemon started as `started` by the PID in its lock file and
// waits for it; its peak resident memory in KiB, or -1 when unknown.
long StopMailDaemon(pid_t started);

// Starts `argv` in the working directory `dir` with no input and its output
// appended to `log`; its PID, or -1.
pid_t SpawnIn(const std::vector<std::string>& argv, const std::string& dir, const std::string& log);
// SIGTERM, then waits; its exit status (128 + signal when killed by one), or
// -1 when it outlived `timeout` (then killed).
int StopProcess(pid_t pid, std::chrono::seconds timeout);

// One message of about `bytes` bytes, LF line ends, numbered `index`.
std::string MakeMessage(int index, size_t bytes);
double Median(std::vector<double> values);
// A fresh private directory under /tmp, or "" when none could be made.
std::string ScratchDir();
// The environment variable as a number, or `fallback` when unset or empty.
int EnvInt(const char* name, int fallback);

}  // namespace bench
