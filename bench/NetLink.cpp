/*
 * Builds an emulated slow or lossy link between two network namespaces, one for the server and one
 * for the client. Make creates the server side with its hub first, then the client side, whose
 * filter joins the hub's socket and applies delay and loss. A thread then chooses its place with
 * EnterServer, EnterClient or EnterHost, and processes it starts inherit that place. The
 * descriptors held by the object keep the namespaces alive, and the destructor takes the link
 * down.
 */
#include "NetLink.h"

#include "BenchTools.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace bench {

namespace {

constexpr std::chrono::seconds kToolTimeout{10};
constexpr std::chrono::seconds kTapTimeout{10};

int OwnNamespace()
{
    // Namespaces belong to threads, so this reads the calling thread's own entry rather than the
    // process's.
    return ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
}

bool Ip(const std::vector<std::string>& args, const std::string& log)
{
    // ip acts on the namespace the calling thread is in, which the child inherits.
    std::vector<std::string> argv = {"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, "", log, kToolTimeout) == 0;
}

// Starts `argv` with a pipe on its standard input; *input gets the write end.
pid_t StartWithInput(const std::vector<std::string>& argv, const std::string& log, int* input)
{
    // The caller keeps the write end open so that the program's input does not end while the link
    // is in use; Stop closes it.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = SpawnProcess(argv, fds[0], log);
    ::close(fds[0]);
    *input = fds[1];
    return pid;
}

bool WaitForDevice(const char* name)
{
    auto deadline = std::chrono::steady_clock::now() + kTapTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // The lookup sees only the calling thread's namespace, so the thread must already be in
        // the one where the device appears.
        if (::if_nametoindex(name) != 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void Stop(pid_t* pid, int* input)
{
    if (*input >= 0)
        ::close(*input);
    // The test matters: kill with a PID of -1 would signal every process we may signal. Resetting
    // both values lets a second call do nothing.
    if (*pid > 0) {
        ::kill(*pid, SIGTERM);
        int status = 0;
        (void)WaitForExit(*pid, std::chrono::seconds(5), &status);  // best effort at the end
    }
    *pid = -1;
    *input = -1;
}

}  // namespace

std::unique_ptr<NetLink> NetLink::Make(const std::string& scratch, int delayMs, double lossPercent,
                                       std::string* error)
{
    std::unique_ptr<NetLink> link(new NetLink());
    // Opened before anything is switched, as it is the only way back to the namespace we came
    // from.
    link->host_ = OwnNamespace();
    link->socket_ = scratch + "/vde";
    if (link->host_ < 0) {
        *error = "cannot open our network namespace";
        return nullptr;
    }
    // The hub must exist before the filter connects to it, so the server side comes first. On
    // failure the unique_ptr destroys the half-made link, which stops what was started and returns
    // the thread to the host.
    if (!link->MakeSide(&link->server_, "tapS", "02:00:5e:00:00:01", kServerAddress, kClientAddress,
                        "02:00:5e:00:00:02", scratch, true, delayMs, lossPercent, error) ||
        !link->EnterHost() ||
        !link->MakeSide(&link->client_, "tapC", "02:00:5e:00:00:02", kClientAddress, kServerAddress,
                        "02:00:5e:00:00:01", scratch, false, delayMs, lossPercent, error) ||
        !link->EnterHost()) {
        // MakeSide explains its own failures, so an empty error means that EnterHost failed.
        if (error->empty())
            *error = "cannot switch network namespaces";
        return nullptr;
    }
    return link;
}

// One side: a fresh namespace with loopback up, the hub (server side) or
// the filter (client side) owning its tap device, and static neighbours so
// that a lost ARP packet cannot stall the start of a run.
bool NetLink::MakeSide(int* ns, const char* tap, const char* mac, const char* address, const char* peer,
                       const char* peerMac, const std::string& scratch, bool hub, int delayMs,
                       double lossPercent, std::string* error)
{
    // unshare moves only the calling thread, and it stays in the new namespace until EnterHost.
    // The descriptor keeps the namespace alive after that.
    if (::unshare(CLONE_NEWNET) != 0 || (*ns = OwnNamespace()) < 0) {
        *error = std::string("cannot make a network namespace: ") + std::strerror(errno);
        return false;
    }
    const std::string log = scratch + "/link.log";
    if (!Ip({"link", "set", "lo", "up"}, log)) {
        *error = "ip failed, see " + log;
        return false;
    }
    if (hub) {
        hub_ = StartWithInput({"vde_switch", "--hub", "--tap", tap, "--sock", socket_}, log, &hubInput_);
    } else {
        char loss[32];
        // %g writes 0.5 as "0.5" and 1 as "1", without trailing zeros.
        std::snprintf(loss, sizeof loss, "%g", lossPercent);
        filter_ = StartWithInput(
            {"wirefilter", "-v", socket_ + ":tap://" + tap, "-d", std::to_string(delayMs), "-l", loss}, log,
            &filterInput_);
    }
    // The device is made by the program just started, so the ip commands below have to wait for
    // it.
    if (!WaitForDevice(tap)) {
        *error = std::string(hub ? "vde_switch" : "wirefilter") + " made no tap device, see " + log;
        return false;
    }
    // Both addresses must lie in the same /24 for the sides to reach each other without a route.
    if (!Ip({"link", "set", tap, "address", mac}, log) ||
        !Ip({"addr", "add", std::string(address) + "/24", "dev", tap}, log) ||
        !Ip({"link", "set", tap, "up"}, log) ||
        !Ip({"neigh", "replace", peer, "lladdr", peerMac, "dev", tap, "nud", "permanent"}, log)) {
        *error = "ip failed, see " + log;
        return false;
    }
    return true;
}

NetLink::~NetLink()
{
    // The filter goes first, as it is connected to the hub. host_ is closed only after EnterHost
    // has used it, so the destroying thread is not left in a namespace of the link.
    Stop(&filter_, &filterInput_);
    Stop(&hub_, &hubInput_);
    (void)EnterHost();  // best effort at the end
    for (int fd : {server_, client_, host_})
        if (fd >= 0)
            ::close(fd);
}

bool NetLink::EnterServer()
{
    // Only the calling thread moves; sockets it opened before stay in the namespace where they
    // were made.
    return server_ >= 0 && ::setns(server_, CLONE_NEWNET) == 0;
}

bool NetLink::EnterClient()
{
    return client_ >= 0 && ::setns(client_, CLONE_NEWNET) == 0;
}

bool NetLink::EnterHost()
{
    return host_ >= 0 && ::setns(host_, CLONE_NEWNET) == 0;
}

}  // namespace bench
