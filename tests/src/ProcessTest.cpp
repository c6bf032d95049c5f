// The program as a process: whatever ends it, it exits with status 0 and has
// written its account file.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int Threads(pid_t pid)
{
    int n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

// Waits for the child with a deadline; its exit status, or -1.
int WaitExit(pid_t pid, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(5ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

TEST(Process, SignalEndsTheProgramWithStatusZeroAndTheAccountFileWritten)
{
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        const fs::path dir =
            fs::temp_directory_path() / ("corvane-process-" + std::to_string(getpid()) + "-"
                                         + std::to_string(sig));
        fs::remove_all(dir);
        fs::create_directories(dir / "root/home/config/settings/Mail");
        fs::create_directories(dir / "run");
        // The platform would start a mail daemon for the program; not here.
        std::ofstream(dir / "root/home/config/settings/Mail/mail_daemon.conf")
            << "[daemon]\nautostart = no\n";
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (chdir(dir.c_str()) != 0)
                _exit(120);
            setenv("CORVANE_DISPLAY", "headless", 1);
            setenv("BEOS_ROOT", (dir / "root").c_str(), 1);
            setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
            execl(CORVANE_EXECUTABLE, "corvane", static_cast<char*>(nullptr));
            _exit(127);
        }
        // Up: the main thread, the signal watcher and both windows' threads.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (Threads(pid) < 4 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        ASSERT_GE(Threads(pid), 4);
        ASSERT_EQ(kill(pid, sig), 0);
        EXPECT_EQ(WaitExit(pid, 10s), 0);
        struct stat st = {};
        ASSERT_EQ(stat((dir / "corvane.dat").c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        fs::remove_all(dir);
    }
}

TEST(Process, WithoutADisplayItSaysHowToRunAndExitsZero)
{
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(out[1], 2);
        close(out[0]);
        unsetenv("CORVANE_DISPLAY");
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        unsetenv("QT_QPA_PLATFORM");
        if (chdir(fs::temp_directory_path().c_str()) != 0)
            _exit(120);
        execl(CORVANE_EXECUTABLE, "corvane", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string err;
    char buffer[512];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0)
        err.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    EXPECT_EQ(WaitExit(pid, 10s), 0);
    EXPECT_NE(err.find("display"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

}  // namespace
