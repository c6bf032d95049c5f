// The Debian package as a user gets it: its files where the system looks for
// them, and the installed mailcheck fetching mail through the installed
// daemon from a private Dovecot. Run by check-package.sh, which installs the
// package and names its root in CORVANE_PACKAGE_ROOT ("/" when installed on
// the machine, else the directory it was unpacked into).

#include <DovecotFixture.h>

#include <Scoped.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A check on loopback takes well under a second; this allows a loaded machine.
constexpr auto kRunDeadline = 60s;
constexpr auto kStopDeadline = 10s;

fs::path PackageRoot()
{
    const char* root = std::getenv("CORVANE_PACKAGE_ROOT");
    return root != nullptr && *root != '\0' ? fs::path(root) : fs::path();
}

fs::path Installed(const std::string& path)
{
    return PackageRoot() / fs::path(path).relative_path();
}

class PackageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (PackageRoot().empty())
            GTEST_FAIL() << "CORVANE_PACKAGE_ROOT is not set; tests/package/check-package.sh sets it";
    }
};

struct Ran {
    int status = -1;     // exit status, 128 + signal, or -1 past the deadline
    std::string output;  // standard output and standard error
};

// Our environment with `changes` ("NAME=value") put over it.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& changes)
{
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const std::string& c : changes)
            replaced = replaced || c.compare(0, name.size() + 1, name + "=") == 0;
        if (!replaced)
            env.push_back(entry);
    }
    env.insert(env.end(), changes.begin(), changes.end());
    return env;
}

std::vector<char*> Pointers(const std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    for (const std::string& s : strings)
        pointers.push_back(const_cast<char*>(s.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

// Reads until the writers close `fd` or the deadline passes.
std::string ReadAll(int fd, std::chrono::steady_clock::time_point deadline)
{
    std::string text;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return text;
        char buffer[4096];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return text;
        text.append(buffer, static_cast<size_t>(n));
    }
}

// The child's exit status (128 + signal if killed), or -1 past the deadline
// (it is killed then).
int WaitExit(pid_t pid, std::chrono::steady_clock::time_point deadline)
{
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            return -1;
        }
        std::this_thread::sleep_for(10ms);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs argv with `input` on its standard input and `changes` made to our
// environment.
Ran RunProgram(const std::vector<std::string>& argv, const std::string& input,
               const std::vector<std::string>& changes)
{
    const std::vector<std::string> env = EnvironmentWith(changes);
    std::vector<char*> args = Pointers(argv), envp = Pointers(env);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
        return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    (void)!::write(in[1], input.data(), input.size());  // a short write shows in the test
    ::close(in[1]);
    const auto deadline = std::chrono::steady_clock::now() + kRunDeadline;
    Ran ran;
    ran.output = ReadAll(out[0], deadline);
    ::close(out[0]);
    ran.status = WaitExit(pid, deadline);
    return ran;
}

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Daemon {
    pid_t pid;
    fs::path executable;
};

// The mail daemons serving `root`, wherever their executable lies: an
// installed daemon outlives the mailcheck that started it and is nobody's
// child, and a kit that missed the installed one would start another.
std::vector<Daemon> DaemonsServing(const std::string& root)
{
    std::vector<Daemon> daemons;
    const std::string wanted = "BEOS_ROOT=" + root;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code ignored;
        fs::path executable = fs::read_symlink(entry.path() / "exe", ignored);
        if (executable.filename() != "mail_daemon")
            continue;
        const std::string environ = ReadFile(entry.path() / "environ");
        size_t at = 0;
        while (at < environ.size()) {
            size_t end = environ.find('\0', at);
            if (end == std::string::npos)
                end = environ.size();
            if (environ.compare(at, end - at, wanted) == 0) {
                daemons.push_back({static_cast<pid_t>(std::stol(name)), executable});
                break;
            }
            at = end + 1;
        }
    }
    return daemons;
}

// Gone, or a zombie that its new parent has not reaped yet.
bool Ended(pid_t pid)
{
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && stat.compare(close, 3, ") Z") == 0);
}

bool StopDaemon(pid_t pid)
{
    ::kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kStopDeadline;
    while (!Ended(pid)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The package tests' scratch directory, as a path.
class ScratchDir {
public:
    fs::path Path() const { return dir_.Path(); }

private:
    testsupport::ScratchDir dir_{"package"};
};

TEST_F(PackageTest, FilesLieWhereTheSystemLooksForThem)
{
    struct File {
        const char* path;
        bool executable;
    } files[] = {
        {"/usr/bin/corvane", true},
        {"/usr/bin/mailcheck", true},
        {"/usr/libexec/corvane/mail_daemon", true},
        {"/usr/share/applications/corvane.desktop", false},
        {"/usr/share/icons/hicolor/scalable/apps/corvane.svg", false},
        {"/usr/share/metainfo/org.corvane.corvane.metainfo.xml", false},
        {"/usr/share/man/man1/corvane.1.gz", false},
        {"/usr/share/man/man1/mailcheck.1.gz", false},
        {"/usr/share/man/man5/mail_daemon.conf.5.gz", false},
        {"/usr/share/man/man8/mail_daemon.8.gz", false},
        {"/usr/lib/systemd/user/corvane-mail.socket", false},
        {"/usr/lib/systemd/user/corvane-mail.service", false},
        {"/usr/lib/systemd/user/corvane-mailcheck.service", false},
        {"/usr/lib/systemd/user/corvane-mailcheck.timer", false},
        {"/usr/share/doc/corvane/copyright", false},
        {"/usr/share/doc/corvane/changelog.gz", false},
    };
    for (const File& f : files) {
        SCOPED_TRACE(f.path);
        struct stat st {};
        ASSERT_EQ(::stat(Installed(f.path).c_str(), &st), 0) << std::strerror(errno);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, f.executable ? 0755u : 0644u);
    }
    // The units start what the package installed, not a build's programs.
    EXPECT_NE(ReadFile(Installed("/usr/lib/systemd/user/corvane-mail.service"))
                  .find("\nExecStart=/usr/libexec/corvane/mail_daemon --exit-when-idle\n"),
              std::string::npos);
    EXPECT_NE(
        ReadFile(Installed("/usr/lib/systemd/user/corvane-mailcheck.service"))
            .find("\nExecStart=/usr/bin/mailcheck --all --quiet --notify %h/.config/corvane/corvane.dat\n"),
        std::string::npos);
}

TEST_F(PackageTest, InstalledProgramStartsAndSaysWhenThereIsNoDisplay)
{
    // Every library the program links is found, and Qt is usable far enough
    // to look for its platform plugins.
    ScratchDir home;
    Ran ran =
        RunProgram({Installed("/usr/bin/corvane").string()}, "",
                   {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=", "HOME=" + home.Path().string()});
    EXPECT_EQ(ran.status, 1) << ran.output;  // no display is a failure
    EXPECT_NE(ran.output.find("corvane: no display"), std::string::npos) << ran.output;
}

TEST_F(PackageTest, InstalledMailcheckFetchesThroughTheInstalledDaemon)
{
    std::string error;
    auto server = fixture::Dovecot::Start(&error);
    ASSERT_NE(server, nullptr) << error;
    server->AddUser("pkg", "pkg-password");
    const std::string message = "Subject: from the package test\n\nbody\n";
    server->PutMessage("pkg", message);

    ScratchDir scratch;
    const fs::path root = scratch.Path() / "root", run = scratch.Path() / "run",
                   home = scratch.Path() / "home";
    for (const fs::path& dir : {root / "home/config/settings/Mail", run, home})
        fs::create_directories(dir);
    fs::permissions(run, fs::perms::owner_all);
    std::ofstream(root / "home/config/settings/Mail/mail_daemon.conf")
        << "[host 127.0.0.1:" << server->Pop3sPort() << "]\ntls = implicit\nca_file = " << server->CaFile()
        << "\n";

    const std::vector<std::string> env = {"BEOS_ROOT=" + root.string(), "XDG_RUNTIME_DIR=" + run.string(),
                                          "HOME=" + home.string(),
                                          "XDG_STATE_HOME=" + (home / ".local/state").string(),
                                          "XDG_DATA_HOME=" + (home / ".local/share").string()};
    Ran ran = RunProgram(
        {Installed("/usr/bin/mailcheck").string(), "pkg", "127.0.0.1:" + std::to_string(server->Pop3sPort())},
        "pkg-password\n", env);

    // Whatever the check did, the daemon it started is stopped here.
    std::vector<Daemon> daemons = DaemonsServing(root.string());
    for (const Daemon& d : daemons)
        EXPECT_TRUE(StopDaemon(d.pid)) << d.executable << " (" << d.pid << ") ignored SIGTERM";

    EXPECT_EQ(ran.status, 0) << ran.output;
    EXPECT_EQ(ran.output, "0x00000000 Mail fetched count=1\n");
    // The package's own daemon did it, not the build's that the kit falls
    // back to.
    std::error_code ec;
    const fs::path installed = fs::weakly_canonical(Installed("/usr/libexec/corvane/mail_daemon"), ec);
    ASSERT_EQ(daemons.size(), 1u);
    EXPECT_EQ(daemons[0].executable, installed);
    std::vector<std::string> inbox;
    for (const auto& entry : fs::directory_iterator(root / "home/mail/in", ec))
        inbox.push_back(ReadFile(entry.path()));
    EXPECT_EQ(inbox, std::vector<std::string>{message});
    EXPECT_EQ(server->MessageCount("pkg"), 0u);
}

}  // namespace
