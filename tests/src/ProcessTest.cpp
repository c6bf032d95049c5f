// The program as a process: whatever ends it, it exits with status 0 and has
// written its account file, or said on standard error why it did not; with
// no display to show its windows on, it says so and exits with status 1.
#include <NoCoreDump.h>
#include <Scoped.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The program's own threads: the main thread and those that name
// themselves (the signal watcher, each window's), but not a service's
// starter, which comes and goes while the program starts up and until it
// names itself carries the main thread's name.
int Threads(pid_t pid)
{
    const std::string task = "/proc/" + std::to_string(pid) + "/task";
    std::string mainName;
    std::getline(std::ifstream(task + "/" + std::to_string(pid) + "/comm"), mainName);
    int n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(task, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        std::string name;
        std::getline(std::ifstream(it->path() / "comm"), name);
        if (it->path().filename() == std::to_string(pid) ||
            (name != mainName && name.rfind("start ", 0) != 0))
            ++n;
    }
    return n;
}

std::string Contents(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A working directory with a platform of its own, where no mail daemon is
// started for the program.
fs::path PrivateWorkDir(const std::string& tag)
{
    fs::path dir = testsupport::FreshDir(tag);
    fs::create_directories(dir / "root/home/config/settings/Mail");
    fs::create_directories(dir / "run");
    std::ofstream(dir / "root/home/config/settings/Mail/mail_daemon.conf") << "[daemon]\nautostart = no\n";
    return dir;
}

// corvane, started in `dir` with its standard error on a pipe.
class Corvane {
public:
    // `headless`: on the in-memory display; otherwise with every way to a
    // display taken away. `user`: run as that user (the test must be root),
    // with core files allowed as far as the limits go.
    Corvane(const fs::path& dir, bool headless, uid_t user = 0)
    {
        int err[2];
        EXPECT_EQ(pipe(err), 0);
        fPid = fork();
        EXPECT_GE(fPid, 0);
        if (fPid == 0) {
            dup2(err[1], 2);
            close(err[0]);
            close(err[1]);
            if (user != 0) {
                const struct rlimit cores = {RLIM_INFINITY, RLIM_INFINITY};
                if (setrlimit(RLIMIT_CORE, &cores) != 0 || setgid(user) != 0 || setuid(user) != 0)
                    _exit(121);
            }
            if (chdir(dir.c_str()) != 0)
                _exit(120);
            for (const char* name : {"CORVANE_DISPLAY", "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
                unsetenv(name);
            if (headless)
                setenv("CORVANE_DISPLAY", "headless", 1);
            setenv("BEOS_ROOT", (dir / "root").c_str(), 1);
            setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
            execl(CORVANE_EXECUTABLE, "corvane", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(err[1]);
        fErr = err[0];
    }
    ~Corvane()
    {
        if (fPid > 0 && !fStatus) {
            kill(fPid, SIGKILL);
            waitpid(fPid, nullptr, 0);
        }
        close(fErr);
    }

    pid_t Pid() const { return fPid; }

    // Waits until the program is up: the main thread, the signal watcher and
    // both windows' threads.
    [[nodiscard]] bool Up() const
    {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (Threads(fPid) < 4 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        return Threads(fPid) >= 4;
    }

    // Collects standard error until the process has ended; its exit status,
    // 128 + the signal that ended it, or -1 when it was killed at the deadline.
    int Finish(std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!fStatus && std::chrono::steady_clock::now() < deadline) {
            Drain(10);
            int status = 0;
            if (waitpid(fPid, &status, WNOHANG) == fPid)
                fStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (!fStatus) {
            kill(fPid, SIGKILL);
            waitpid(fPid, nullptr, 0);
            fStatus = -1;
        }
        Drain(0);
        return *fStatus;
    }

    const std::string& Err() const { return fErrText; }

private:
    // Reads what standard error holds, waiting up to `waitMs` for the first byte.
    void Drain(int waitMs)
    {
        pollfd p{fErr, POLLIN, 0};
        while (poll(&p, 1, waitMs) > 0) {
            char buffer[512];
            const ssize_t n = read(fErr, buffer, sizeof buffer);
            if (n <= 0)
                return;
            fErrText.append(buffer, static_cast<size_t>(n));
            waitMs = 0;
        }
    }

    pid_t fPid = -1;
    int fErr = -1;
    std::optional<int> fStatus;
    std::string fErrText;
};

TEST(Process, SignalEndsTheProgramWithStatusZeroAndTheAccountFileWritten)
{
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        const fs::path dir = PrivateWorkDir(std::to_string(sig));
        {
            Corvane program(dir, true);
            ASSERT_TRUE(program.Up());
            ASSERT_EQ(kill(program.Pid(), sig), 0);
            EXPECT_EQ(program.Finish(10s), 0);
            EXPECT_EQ(program.Err(), "");
        }
        struct stat st = {};
        ASSERT_EQ(stat((dir / "corvane.dat").c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        fs::remove_all(dir);
    }
}

TEST(Process, ARefusedSaveIsToldOnStandardErrorAndTheProgramStillEnds)
{
    const fs::path dir = PrivateWorkDir("foreign");
    const fs::path file = dir / "corvane.dat";
    const std::string theirs = "theirs\nu\np\nh\nd\n";
    std::ofstream(file, std::ios::binary) << theirs;
    // Another user's (nobody's) file, open to all, in the working directory.
    if (chmod(file.c_str(), 0666) != 0 || chown(file.c_str(), 65534, 65534) != 0) {
        fs::remove_all(dir);
        GTEST_SKIP() << "cannot give a file to another user here (needs root)";
    }
    {
        Corvane program(dir, true);
        ASSERT_TRUE(program.Up());
        ASSERT_EQ(kill(program.Pid(), SIGTERM), 0);
        EXPECT_EQ(program.Finish(10s), 0);
        const std::string& err = program.Err();
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_NE(err.find("corvane.dat"), std::string::npos) << err;
        EXPECT_NE(err.find("belongs to another user"), std::string::npos) << err;
    }
    EXPECT_EQ(Contents(file), theirs);
    struct stat st = {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    for (const auto& entry : fs::directory_iterator(dir))
        EXPECT_EQ(entry.path().filename().string().find(".corvane.dat"), std::string::npos);
    fs::remove_all(dir);
}

// A FIFO or a device by the account file's name is neither read (it would
// block the start or never end) nor written: the program comes up without
// accounts, ends as usual and says why, once for each.
TEST(Process, AnAccountFileThatIsNoRegularFileIsLeftAloneAndTheProgramStillEnds)
{
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        std::function<bool(const fs::path&)> unchanged;
    };
    const Case cases[] = {
        {"a FIFO", [](const fs::path& file) { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); },
         [](const fs::path& file) { return fs::is_fifo(fs::symlink_status(file)); }},
        {"a link to a device", [](const fs::path& file) { fs::create_symlink("/dev/zero", file); },
         [](const fs::path& file) { return fs::read_symlink(file) == "/dev/zero"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path dir = PrivateWorkDir("notafile");
        const fs::path file = dir / "corvane.dat";
        c.make(file);
        {
            Corvane program(dir, true);
            ASSERT_TRUE(program.Up());
            ASSERT_EQ(kill(program.Pid(), SIGTERM), 0);
            EXPECT_EQ(program.Finish(10s), 0);
            const std::string& err = program.Err();
            EXPECT_NE(err.find("corvane: accounts not read: corvane.dat is not a regular file\n"),
                      std::string::npos)
                << err;
            EXPECT_NE(err.find("corvane: accounts not saved"), std::string::npos) << err;
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
        }
        EXPECT_TRUE(c.unchanged(file));
        fs::remove_all(dir);
    }
}

TEST(Process, AnAccountFileReachedThroughTheUsersOwnLinksIsReadAndWrittenBack)
{
    const fs::path dir = PrivateWorkDir("links");
    const std::string accounts = "home\nanna\npw\npop.example.org\nmail\n";
    std::ofstream(dir / "real.dat", std::ios::binary) << accounts;
    ASSERT_EQ(chmod((dir / "real.dat").c_str(), 0600), 0);
    fs::create_symlink("real.dat", dir / "middle.dat");
    fs::create_symlink("middle.dat", dir / "corvane.dat");
    {
        Corvane program(dir, true);
        ASSERT_TRUE(program.Up());
        ASSERT_EQ(kill(program.Pid(), SIGTERM), 0);
        EXPECT_EQ(program.Finish(10s), 0);
        EXPECT_EQ(program.Err(), "");
    }
    // Saved back what was read, through the links: nothing was lost.
    EXPECT_EQ(Contents(dir / "real.dat"), accounts);
    EXPECT_EQ(fs::read_symlink(dir / "corvane.dat"), "middle.dat");
    fs::remove_all(dir);
}

// The accounts' passwords are in the program's memory: no core file may
// take them along.
TEST(Process, NoCoreFileCanHoldThePasswords)
{
    constexpr uid_t kOtherUid = 65534;
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to run the program as another user";
    // A working directory that the other user may enter and own.
    testsupport::ScratchDir scratch("cores");
    ASSERT_EQ(chmod(scratch.Path().c_str(), 0755), 0);
    const fs::path dir = scratch / "work";
    fs::create_directories(dir / "root/home/config/settings/Mail");
    fs::create_directories(dir / "run");
    std::ofstream(dir / "root/home/config/settings/Mail/mail_daemon.conf") << "[daemon]\nautostart = no\n";
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        ASSERT_EQ(lchown(entry.path().c_str(), kOtherUid, kOtherUid), 0);
    ASSERT_EQ(chown(dir.c_str(), kOtherUid, kOtherUid), 0);

    Corvane program(dir, true, kOtherUid);
    ASSERT_TRUE(program.Up()) << program.Finish(1s) << " " << program.Err();
    EXPECT_TRUE(testsupport::ShutAwayFromCoreDumps(program.Pid(), 10s))
        << "core limits " << testsupport::CoreLimits(program.Pid());
    ASSERT_EQ(kill(program.Pid(), SIGTERM), 0);
    EXPECT_EQ(program.Finish(10s), 0) << program.Err();
}

TEST(Process, WithoutADisplayItSaysHowToRunAndExitsOne)
{
    const fs::path dir = PrivateWorkDir("nodisplay");
    {
        Corvane program(dir, false);
        EXPECT_EQ(program.Finish(10s), 1);
        const std::string& err = program.Err();
        EXPECT_NE(err.find("display"), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
    // Nothing was shown, so nothing was saved.
    EXPECT_FALSE(fs::exists(dir / "corvane.dat"));
    fs::remove_all(dir);
}

}  // namespace
