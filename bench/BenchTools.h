#pragma once
// The fetchers that the benchmark compares, each run as a process that
// delivers one mailbox into files (the floor runs in-process), and the
// process helpers they share.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace bench {

struct Server {
    std::string address = "127.0.0.1";
    uint16_t plainPort = 0;
    uint16_t tlsPort = 0;  // implicit TLS
    std::string caFile;
    std::string user;
    std::string password;
};

// What the mailbox holds when a run starts: messages 0 .. count-1 of
// MakeMessage(i, bytes).
struct Load {
    int count = 0;
    size_t bytes = 0;
};

struct Run {
    bool ok = false;
    double seconds = 0;
    long peakKib = 0;       // the fetcher's peak resident memory (ours: the mail daemon's)
    double cpuSeconds = 0;  // user + system CPU of every process of the run (ours: daemon and mailcheck)
    std::string error;
};

// Starts `argv` with `inputFd` as its standard input and its output
// appended to `log`; the PID, or -1.
// `dir`, when given, is its working directory.
pid_t SpawnProcess(const std::vector<std::string>& argv, int inputFd, const std::string& log,
                   const std::string& dir = "");
// Waits for `pid`, killing it past `timeout`. *status is its wait status;
// returns its peak resident memory in KiB, or -1 when it was killed.
long WaitForExit(pid_t pid, std::chrono::seconds timeout, int* status);
// Runs `argv` with `input` on its standard input; its exit status, or -1
// when it outlived `timeout` (then killed). *peakKib, when given, gets its
// peak resident memory.
int RunProcess(const std::vector<std::string>& argv, const std::string& input, const std::string& log,
               std::chrono::seconds timeout, long* peakKib = nullptr);

class Tool {
public:
    virtual ~Tool() = default;
    virtual const char* Name() const = 0;
    // Fetches the whole mailbox once, timed from start to exit, and checks
    // that each message was delivered once, byte for byte.
    virtual Run Fetch(const Server& server, bool tls, const Load& load) = 0;
};

struct Paths {
    std::string scratch;    // a private temporary directory
    std::string mailcheck;  // our executables
    std::string daemon;
    std::string mda;  // deliver-file.sh for fetchmail
};

// corvane, mpop, fetchmail and the floor, in that order.
std::vector<std::unique_ptr<Tool>> MakeTools(const Paths& paths, const Server& server);

// Our side's environment, for this process and its children: the platform
// root and the daemon's socket under paths.scratch, and daemon settings that
// trust the server's certificate on its TLS port and allow its plain port;
// with `keepOnServer`, messages stay on the server and are fetched once.
void ConfigureOurs(const Paths& paths, const Server& server, bool keepOnServer = false);
// Starts our mail daemon (its output appended to `log`) and waits until it
// answers; its PID, or -1 when it did not come up in time (then killed).
pid_t StartMailDaemon(const Paths& paths, const std::string& log);
// Stops the daemon started as `started` by the PID in its lock file and
// waits for it; its peak resident memory in KiB, or -1 when unknown.
long StopMailDaemon(pid_t started);
// The PID in the running daemon's lock file, or -1.
pid_t DaemonPid();

// Starts `argv` in the working directory `dir` with no input and its output
// appended to `log`; its PID, or -1.
pid_t SpawnIn(const std::vector<std::string>& argv, const std::string& dir, const std::string& log);
// SIGTERM, then waits; its exit status (128 + signal when killed by one), or
// -1 when it outlived `timeout` (then killed).
int StopProcess(pid_t pid, std::chrono::seconds timeout);

// User + system CPU seconds of this process's reaped children so far, and
// of this process itself.
double ChildrenCpuSeconds();
double OwnCpuSeconds();

// One message of about `bytes` bytes, LF line ends, numbered `index`.
std::string MakeMessage(int index, size_t bytes);
double Median(std::vector<double> values);
// A fresh private directory under /tmp, or "" when none could be made.
std::string ScratchDir();
// The environment variable as a number, or `fallback` when unset or empty.
int EnvInt(const char* name, int fallback);
// Regular files below `dir`, recursively.
size_t CountFiles(const std::string& dir);

}  // namespace bench
