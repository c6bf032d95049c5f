#include <posix/Files.h>
#include <posix/Io.h>
#include <posix/Process.h>

#include "Scoped.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <fstream>
#include <sstream>
#include <signal.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Long enough for a loaded machine; nothing here waits for it unless broken.
constexpr auto kGenerous = 30s;

// Everything a child writes to `fd` until its end closes.
std::string ReadToEnd(int fd)
{
    std::string all;
    char buffer[512];
    for (;;) {
        posix::Result<size_t> got = posix::ReadSome(fd, buffer);
        if (!got || got.Value() == 0)
            return all;
        all.append(buffer, got.Value());
    }
}

// A child spawned with the ends of two pipes: its standard input and error.
struct Child {
    pid_t pid = -1;
    posix::UniqueFd input;  // ours to write
    posix::UniqueFd error;  // ours to read
};

Child Start(const std::string& line)
{
    posix::Pipe in = posix::MakePipe().TakeValue();
    posix::Pipe err = posix::MakePipe().TakeValue();
    posix::Result<pid_t> pid = posix::SpawnShell(line, in.read.Get(), err.write.Get());
    EXPECT_TRUE(pid) << pid.Failure().Message();
    return Child{pid.ValueOr(-1), std::move(in.write), std::move(err.read)};
}

// Whether a process is gone: no longer there, or a zombie that nobody
// reaped yet (a container's init may never do it).
bool Gone(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string field;
    for (int i = 0; i < 3 && stat >> field; ++i) {
    }
    return !stat || field == "Z";
}

// How the shell ended is told as it is: an exit status, or the signal.
TEST(ProcessTest, AShellsEndIsReportedAsItWas)
{
    struct Case {
        const char* line;
        bool signaled;
        int code;
    };
    const Case cases[] = {
        {"exit 0", false, 0},
        {"exit 3", false, 3},
        {"no-such-command-here 2>/dev/null", false, 127},
        {"kill -TERM $$", true, SIGTERM},
        {"kill -KILL $$", true, SIGKILL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Child child = Start(c.line);
        ASSERT_GT(child.pid, 0);
        posix::Result<posix::ChildEnd> end = posix::Wait(child.pid);
        ASSERT_TRUE(end) << end.Failure().Message();
        EXPECT_EQ(end.Value().signaled, c.signaled);
        EXPECT_EQ(end.Value().code, c.code);
    }
}

std::string LinkOf(const std::string& path)
{
    return posix::ReadLinkAt(AT_FDCWD, path).ValueOr("?");
}

// The signals of `line` ("SigIgn:\t0000000000001000") in /proc's status
// of `pid`, the standard ones only: glibc keeps two of the real-time ones
// for itself, and what our own parent ignored there passes on.
unsigned long StandardSignals(pid_t pid, const std::string& line)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string text; std::getline(status, text);) {
        if (text.rfind(line + ":", 0) == 0)
            return std::stoul(text.substr(line.size() + 1), nullptr, 16) & 0x7fffffffUL;
    }
    return ~0UL;
}

// The state letter of /proc/PID/stat: 'S' for a process asleep in a wait.
char StateOf(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), {});
    const size_t close = all.rfind(')');
    return close == std::string::npos || close + 2 >= all.size() ? '?' : all[close + 2];
}

std::vector<std::string> DescriptorsOf(pid_t pid)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// The child gets our pipe as input, /dev/null as output, the other pipe
// as error and nothing else of ours, its own group, and clean signals,
// however our descriptors and signals stand.
TEST(ProcessTest, TheShellStartsCleanInItsOwnGroup)
{
    const int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC
    ASSERT_GE(leaked, 0);
    struct sigaction ignore {};
    struct sigaction old {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGUSR1, &ignore, &old), 0);
    sigset_t block;
    sigset_t oldMask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR2);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &oldMask), 0);
    Child child = Start("read line; echo \"$line\" >&2");
    ::close(leaked);
    ::sigaction(SIGUSR1, &old, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    ASSERT_GT(child.pid, 0);

    // The shell waits for its line meanwhile; until it does, the loader may
    // hold a library open for a moment.
    const std::string fds = "/proc/" + std::to_string(child.pid) + "/fd";
    const posix::Deadline deadline = posix::Deadline::In(kGenerous);
    while (StateOf(child.pid) != 'S' && !deadline.Passed())
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(DescriptorsOf(child.pid), (std::vector<std::string>{"0", "1", "2"}));
    EXPECT_EQ(LinkOf(fds + "/0"), LinkOf("/proc/self/fd/" + std::to_string(child.input.Get())));
    EXPECT_EQ(LinkOf(fds + "/1"), "/dev/null");
    EXPECT_EQ(LinkOf(fds + "/2"), LinkOf("/proc/self/fd/" + std::to_string(child.error.Get())));
    EXPECT_EQ(StandardSignals(child.pid, "SigIgn"), 0UL);
    EXPECT_EQ(StandardSignals(child.pid, "SigBlk"), 0UL);
    EXPECT_EQ(::getpgid(child.pid), child.pid);

    ASSERT_TRUE(posix::WriteAllToFile(child.input.Get(), "hello\n"));
    child.input.Reset();
    EXPECT_EQ(ReadToEnd(child.error.Get()), "hello\n");
    posix::Result<posix::ChildEnd> end = posix::Wait(child.pid);
    ASSERT_TRUE(end);
    EXPECT_FALSE(end.Value().signaled);
    EXPECT_EQ(end.Value().code, 0);
}

// KillGroup reaches the whole group, a member that ignores SIGTERM and the
// shell's own child included. 0 and -1, which kill() takes for our own
// group and for everyone's, are refused.
TEST(ProcessTest, KillGroupLeavesNoneOfTheGroupBehind)
{
    Child child = Start("trap '' TERM; sh -c \"trap '' TERM; echo \\$\\$ >&2; exec sleep 1000\" & wait");
    ASSERT_GT(child.pid, 0);
    std::string line;
    char c;
    while (posix::ReadSome(child.error.Get(), {&c, 1}).ValueOr(0) == 1 && c != '\n')
        line += c;
    const pid_t grandchild = static_cast<pid_t>(std::stol(line));
    ASSERT_TRUE(posix::ProcessAlive(grandchild));
    // Where KillGroup misses it, the test must not leave it running.
    const std::unique_ptr<const pid_t, void (*)(const pid_t*)> cleanup(&grandchild, [](const pid_t* pid) {
        if (!Gone(*pid))
            ::kill(*pid, SIGKILL);
    });

    posix::Result<std::optional<posix::ChildEnd>> running = posix::TryWait(child.pid);
    ASSERT_TRUE(running);
    EXPECT_FALSE(running.Value().has_value());

    for (const pid_t wrong : {0, -1}) {
        posix::Result<> refused = posix::KillGroup(wrong);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.Failure().code, EINVAL);
    }
    ASSERT_TRUE(posix::KillGroup(child.pid));
    posix::Result<posix::ChildEnd> end = posix::Wait(child.pid);
    ASSERT_TRUE(end);
    EXPECT_TRUE(end.Value().signaled);
    EXPECT_EQ(end.Value().code, SIGKILL);
    // The grandchild is init's to reap now: wait until it is at least a zombie.
    const posix::Deadline deadline = posix::Deadline::In(kGenerous);
    while (!Gone(grandchild) && !deadline.Passed())
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(Gone(grandchild));
}

// The exit watch becomes readable once the child ends, in a poll beside
// other descriptors; TryWait then reaps it. Then a wait is ECHILD, and a
// kill of the group ESRCH.
TEST(ProcessTest, TheExitWatchWakesAPollAndTryWaitReaps)
{
    Child child = Start("read line; exit 5");
    ASSERT_GT(child.pid, 0);
    posix::Result<posix::UniqueFd> watch = posix::ExitWatch(child.pid);
    if (!watch && watch.Failure().code == ENOSYS)
        GTEST_SKIP() << "no pidfd on this kernel";
    ASSERT_TRUE(watch) << watch.Failure().Message();

    pollfd fds[2] = {{watch.Value().Get(), POLLIN, 0}, {-1, POLLIN, 0}};
    posix::Result<size_t> quiet = posix::Poll(fds, posix::Deadline::In(50ms));
    ASSERT_TRUE(quiet);
    EXPECT_EQ(quiet.Value(), 0u) << "the child waits for its input";

    child.input.Reset();
    posix::Result<size_t> ready = posix::Poll(fds, posix::Deadline::In(kGenerous));
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready.Value(), 1u);
    EXPECT_NE(fds[0].revents & POLLIN, 0);
    posix::Result<std::optional<posix::ChildEnd>> end = posix::TryWait(child.pid);
    ASSERT_TRUE(end);
    ASSERT_TRUE(end.Value().has_value());
    EXPECT_EQ(end.Value()->code, 5);

    posix::Result<posix::ChildEnd> twice = posix::Wait(child.pid);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.Failure().code, ECHILD);
    posix::Result<> nobody = posix::KillGroup(child.pid);
    ASSERT_FALSE(nobody);
    EXPECT_EQ(nobody.Failure().code, ESRCH);
}

// A pipe's ends are ours alone; a full pipe that does not block refuses
// with EAGAIN and counts what waits in it.
TEST(ProcessTest, APipeTellsFullAndWaiting)
{
    posix::Pipe pipe = posix::MakePipe().TakeValue();
    EXPECT_NE(::fcntl(pipe.read.Get(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(::fcntl(pipe.write.Get(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(posix::UnreadBytes(pipe.read.Get()).ValueOr(99), 0u);
    ASSERT_EQ(::fcntl(pipe.write.Get(), F_SETFL, O_NONBLOCK), 0);

    const std::string block(4096, 'x');
    size_t written = 0;
    posix::Result<size_t> put = posix::WriteSome(pipe.write.Get(), block);
    while (put && written < 64 * 1024 * 1024) {
        written += put.Value();
        put = posix::WriteSome(pipe.write.Get(), block);
    }
    ASSERT_FALSE(put);
    EXPECT_EQ(put.Failure().code, EAGAIN);
    EXPECT_EQ(posix::UnreadBytes(pipe.read.Get()).ValueOr(0), written);

    posix::Result<size_t> closed = posix::UnreadBytes(-1);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.Failure().code, EBADF);
}

// The fields of /proc/<pid>/stat after the name: state, parent, group,
// session...
std::vector<long> StatFields(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), {});
    std::istringstream rest(all.substr(all.rfind(')') + 2));
    std::string state;
    rest >> state;
    std::vector<long> fields{0};
    for (long value; fields.size() < 4 && rest >> value;)
        fields.push_back(value);
    return fields;
}

// A program is found on PATH and gets its words, the environment given
// and nothing of ours, /dev/null to read, our pipe to write to, and a
// group of its own; what cannot start says why.
TEST(ProcessTest, AProgramStartsWithItsWordsAndEnvironment)
{
    posix::Pipe out = posix::MakePipe().TakeValue();
    const std::vector<std::string> argv = {
        "sh", "-c",
        "echo \"$WORD\" \"$1\" \"$HOME\"; readlink /proc/$$/fd/0; read -r s < /proc/$$/stat; echo \"$s\"",
        "sh", "one two"};
    posix::Result<pid_t> pid =
        posix::SpawnProgram(argv, {"WORD=hello", "PATH=/usr/bin:/bin"}, out.write.Get(), 2);
    ASSERT_TRUE(pid) << pid.Failure().Message();
    out.write.Reset();
    const std::string said = ReadToEnd(out.read.Get());
    posix::Result<posix::ChildEnd> end = posix::Wait(pid.Value());
    ASSERT_TRUE(end);
    EXPECT_EQ(end.Value().code, 0);
    std::istringstream lines(said);
    std::string words, input, stat;
    std::getline(lines, words);
    std::getline(lines, input);
    std::getline(lines, stat);
    EXPECT_EQ(words, "hello one two ");
    EXPECT_EQ(input, "/dev/null");
    // pid (sh) state parent group: the group is its own.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string state;
    long parent = 0, group = 0;
    fields >> state >> parent >> group;
    EXPECT_EQ(parent, ::getpid());
    EXPECT_EQ(group, pid.Value());

    for (const auto& [given, code] :
         {std::pair<std::vector<std::string>, int>{{}, EINVAL}, {{"no-such-program-here"}, ENOENT}}) {
        posix::Result<pid_t> refused = posix::SpawnProgram(given, {}, 1, 2);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.Failure().code, code);
    }
}

// A detached program is nobody's child of ours, in a session that is not
// ours (and that it does not lead, so no terminal becomes its own), with
// our standard streams and descriptors or with /dev/null and none.
TEST(ProcessTest, ADetachedProgramIsNobodysChild)
{
    const std::filesystem::path dir = testsupport::FreshDir("process-detached");
    const int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC
    ASSERT_GE(leaked, 0);
    for (const posix::DetachedStdio stdio : {posix::DetachedStdio::Null, posix::DetachedStdio::Ours}) {
        const std::string told = dir / (stdio == posix::DetachedStdio::Null ? "null" : "ours");
        const std::vector<std::string> argv = {
            "sh", "-c", "echo $$ > \"$0.tmp\" && mv \"$0.tmp\" \"$0\" && exec sleep 1000", told};
        ASSERT_TRUE(posix::SpawnDetached("/bin/sh", argv, {"PATH=/usr/bin:/bin"}, stdio));
        const posix::Deadline deadline = posix::Deadline::In(kGenerous);
        while (!std::filesystem::exists(told) && !deadline.Passed())
            std::this_thread::sleep_for(1ms);
        std::ifstream in(told);
        pid_t pid = 0;
        ASSERT_TRUE(in >> pid) << "the program never started";
        const std::unique_ptr<const pid_t, void (*)(const pid_t*)> cleanup(
            &pid, [](const pid_t* p) { ::kill(*p, SIGKILL); });
        // Until it sleeps, the shell before its exec and the loader after it
        // may hold descriptors of their own for a moment.
        while (!(LinkOf("/proc/" + std::to_string(pid) + "/exe").find("sleep") != std::string::npos &&
                 StateOf(pid) == 'S') &&
               !deadline.Passed())
            std::this_thread::sleep_for(1ms);

        const std::vector<long> fields = StatFields(pid);
        ASSERT_EQ(fields.size(), 4U);
        EXPECT_NE(fields[1], ::getpid());
        EXPECT_NE(fields[3], ::getsid(0));
        EXPECT_NE(fields[3], pid);
        const std::string fds = "/proc/" + std::to_string(pid) + "/fd/";
        if (stdio == posix::DetachedStdio::Null) {
            EXPECT_EQ(DescriptorsOf(pid), (std::vector<std::string>{"0", "1", "2"}));
            for (const char* fd : {"0", "1", "2"})
                EXPECT_EQ(LinkOf(fds + fd), "/dev/null") << fd;
        } else {
            EXPECT_EQ(LinkOf(fds + "2"), LinkOf("/proc/self/fd/2"));
            EXPECT_EQ(LinkOf(fds + std::to_string(leaked)), "/dev/null");
        }
        posix::Result<posix::ChildEnd> ours = posix::Wait(pid);
        ASSERT_FALSE(ours);
        EXPECT_EQ(ours.Failure().code, ECHILD);
    }
    ::close(leaked);
}

}  // namespace
