// corvane-demo: Corvane on a private demo mail server.
//
// Starts a private Dovecot on loopback with a demo mailbox of a few messages
// and its own certificate, a mail daemon that trusts that certificate, and
// Corvane in a working directory whose account file holds the demo account.
// Everything it started ends when Corvane ends; the fetched mail stays.

#include <DovecotFixture.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The most messages CORVANE_DEMO_BULK adds: enough for a long check.
constexpr int kMaxBulkMessages = 5000;

// A random password, so that the demo server takes no guessable login.
std::string RandomPassword()
{
    std::random_device device;
    const char alphabet[] = "abcdefghijkmnpqrstuvwxyz23456789";
    std::string password;
    for (int i = 0; i < 16; ++i)
        password += alphabet[device() % (sizeof alphabet - 1)];
    return password;
}

std::string SampleMessage(int n, const char* subject, const char* body)
{
    return "From: Corvane Demo <demo@localhost>\nTo: demo@localhost\nSubject: " + std::string(subject) +
           "\nMessage-ID: <demo-" + std::to_string(n) + "@localhost>\n\n" + body + "\n";
}

// The executable `name` beside this one (build tree or install).
fs::path Sibling([[maybe_unused]] const char* argv0, const char* buildPath, const char* name)
{
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && fs::exists(self.parent_path() / name))
        return self.parent_path() / name;
    if (fs::exists(buildPath))
        return buildPath;
    return name;  // on PATH
}

pid_t Spawn(const fs::path& program, const fs::path& workdir)
{
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        if (chdir(workdir.c_str()) != 0)
            _exit(126);
        execl(program.c_str(), program.filename().c_str(), static_cast<char*>(nullptr));
        std::fprintf(stderr, "corvane-demo: cannot run %s\n", program.c_str());
        _exit(127);
    }
    return pid;
}

int WaitFor(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

void Stop(pid_t pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    WaitFor(pid);
}

void WriteFile(const fs::path& path, const std::string& text, fs::perms mode)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(path, mode);
}

}  // namespace

int main(int, char** argv)
{
    char pattern[] = "/tmp/corvane-demo-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::perror("corvane-demo: mkdtemp");
        return 1;
    }
    const fs::path demo = pattern;
    std::string error;
    auto dovecot = fixture::Dovecot::Start(&error);
    if (!dovecot) {
        std::fprintf(stderr, "corvane-demo: the demo mail server did not start: %s\n", error.c_str());
        return 1;
    }
    const std::string password = RandomPassword();
    dovecot->AddUser("demo", password);
    dovecot->PutMessage("demo",
                        SampleMessage(1, "Welcome to Corvane", "This message came from the demo server."));
    dovecot->PutMessage("demo", SampleMessage(2, "How the check works",
                                              "Corvane stored the account as POP account 0,\nthe mail daemon "
                                              "fetched it over TLS,\nand the check moved it here."));
    dovecot->PutMessage("demo", SampleMessage(3, "Real accounts",
                                              "Run corvane from the directory that holds your corvane.dat."));
    // CORVANE_DEMO_BULK=n adds n larger messages, so that a check takes long
    // enough to watch its progress (tools/screenshot.sh uses it).
    if (const char* bulk = std::getenv("CORVANE_DEMO_BULK")) {
        const std::string filler(256 * 1024, 'x');
        for (int n = 0, count = std::atoi(bulk); n < count && n < kMaxBulkMessages; ++n)
            dovecot->PutMessage("demo", SampleMessage(4 + n, "Bulk", filler.c_str()));
    }

    const fs::path root = demo / "platform-root";
    const fs::path run = demo / "run";
    const fs::path work = demo / "work";
    fs::create_directories(root / "home/config/settings/Mail");
    fs::create_directories(run);
    fs::permissions(run, fs::perms::owner_all);
    fs::create_directories(work / "mail");
    setenv("BEOS_ROOT", root.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    WriteFile(root / "home/config/settings/Mail/mail_daemon.conf",
              "[daemon]\nautostart = no\n\n[host 127.0.0.1]\ntls = implicit\nca_file = " + dovecot->CaFile() +
                  "\n",
              fs::perms::owner_read | fs::perms::owner_write);
    WriteFile(work / "corvane.dat",
              "demo\ndemo\n" + password + "\n127.0.0.1:" + std::to_string(dovecot->Pop3sPort()) + "\nmail\n",
              fs::perms::owner_read | fs::perms::owner_write);

    // Ctrl-C reaches Corvane, which ends cleanly; this process cleans up after.
    signal(SIGINT, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
    const pid_t daemon = Spawn(Sibling(argv[0], CORVANE_DAEMON_BUILD_PATH, "mail_daemon"), work);
    std::printf("Corvane demo in %s\n"
                "Choose \"demo\" in the Account: menu, press \"Check E-Mail\";\n"
                "the mail arrives in %s\n",
                work.c_str(), (work / "mail").c_str());
    std::fflush(stdout);
    const pid_t corvane = Spawn(Sibling(argv[0], CORVANE_BUILD_PATH, "corvane"), work);
    const int status = WaitFor(corvane);
    Stop(daemon);
    dovecot.reset();
    fs::remove_all(root / "home/config");  // the demo's settings hold its password
    std::printf("Corvane demo ended; the fetched mail stays in %s\n", (work / "mail").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
