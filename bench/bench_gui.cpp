// GUI benchmarks: the real program, as built, on a private X server (Xvfb
// with openbox), driven through its windows by xdotool as a user would
// drive it. Prints medians and the ratios to their peers.
//
// check: one account with a destination directory and BENCH_GUI_MESSAGES
//   (2000) messages of 4 KiB on a private Dovecot, implicit TLS. The time
//   from the click on "Check E-Mail" to the result alert being mapped,
//   beside mailcheck fetching the same messages from the same server; a
//   mail daemon runs before either starts. Also when the last message
//   reached the inbox and the last file the destination, so that the time
//   the report takes after the last move shows on its own.
// start: the time from starting the program to its editor being mapped,
//   with 0, 1000 and 100000 accounts in its corvane.dat; and then the time
//   from a click on the account menu to the menu being mapped.
// service: the start with no account file, once with the mail daemon
//   already running and once with none, so that the program starts it
//   (autostart = yes): starting the service must not hold up the editor.
//
// BENCH_ROUNDS (3) sets the rounds; BENCH_GUI_ONLY=check, start or service runs one case;
// BENCH_GUI_WRAP runs the program under a tool (perf, valgrind);
// BENCH_GUI_PROGRAM runs another build of it.

#include "BenchTools.h"
#include "Messages.h"
#include "XSession.h"

#include "BenchDovecot.h"
#include <DovecotFixture.h>
#include <mail/MailSettings.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bench::Clock;

constexpr size_t kMessageBytes = 4096;
constexpr auto kWindowDeadline = 120s;  // a start with 100000 accounts may be slow before it is fast
constexpr auto kCheckDeadline = 300s;
constexpr std::chrono::seconds kExitTimeout{120};
const std::array<int, 3> kStartAccounts = {0, 1000, 100000};

// Where the controls are, in the editor's own coordinates.
constexpr int kMenuX = 300, kMenuY = 100;    // the "Entries:" pop-up
constexpr int kCheckX = 100, kCheckY = 185;  // "Check E-Mail"

double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// Counts the files moved into two directories, noting when each count
// reached its goal.
class MoveWatch {
public:
    MoveWatch(const std::string& first, const std::string& second, size_t goal)
        : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)), goal_(goal)
    {
        wds_[0] = ::inotify_add_watch(fd_, first.c_str(), IN_MOVED_TO);
        wds_[1] = ::inotify_add_watch(fd_, second.c_str(), IN_MOVED_TO);
    }
    ~MoveWatch() { ::close(fd_); }
    MoveWatch(const MoveWatch&) = delete;
    MoveWatch& operator=(const MoveWatch&) = delete;

    bool Ok() const { return fd_ >= 0 && wds_[0] >= 0 && wds_[1] >= 0; }
    int Fd() const { return fd_; }
    void Read()
    {
        alignas(inotify_event) char buffer[64 * 1024];
        ssize_t n;
        while ((n = ::read(fd_, buffer, sizeof buffer)) > 0) {
            const auto now = Clock::now();
            for (char* p = buffer; p < buffer + n;) {
                auto* event = reinterpret_cast<inotify_event*>(p);
                for (int i = 0; i < 2; ++i) {
                    if (event->wd != wds_[i])
                        continue;
                    if (++counts_[i] == 1)
                        first_[i] = now;
                    if (counts_[i] == goal_)
                        reached_[i] = now;
                }
                p += sizeof(inotify_event) + event->len;
            }
        }
    }
    // When the first file came into the first (0) or second (1) directory,
    // and when their count reached the goal.
    Clock::time_point First(int which) const { return first_[which]; }
    Clock::time_point Reached(int which) const { return reached_[which]; }

private:
    int fd_;
    size_t goal_;
    int wds_[2] = {-1, -1};
    size_t counts_[2] = {0, 0};
    Clock::time_point first_[2] = {};
    Clock::time_point reached_[2] = {};
};

struct Setup {
    bench::XSession& x;
    fixture::Dovecot& dovecot;
    bench::Server server;
    bench::Paths paths;
    std::string corvane;
};

struct CheckRun {
    bool ok = false;
    double alert = 0;      // click to the result alert
    double fetched = 0;    // click to the last message in the inbox
    double firstMove = 0;  // click to the first file in the destination
    double moved = 0;      // click to the last file in the destination
    std::string error;
};

void WriteAccounts(const fs::path& file, const std::string& text)
{
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
}

// Starts the program in `dir` and returns its PID and the editor's mapping.
std::optional<bench::XSession::Change> StartProgram(Setup& s, const fs::path& dir, pid_t* pid)
{
    // BENCH_GUI_WRAP="perf record -g -o /tmp/x --" runs the program under a tool.
    std::vector<std::string> argv;
    if (const char* wrap = std::getenv("BENCH_GUI_WRAP"); wrap != nullptr) {
        std::istringstream words(wrap);
        for (std::string word; words >> word;)
            argv.push_back(word);
    }
    argv.push_back(s.corvane);
    const auto since = Clock::now();
    *pid = bench::SpawnIn(argv, dir, s.paths.scratch + "/corvane-gui.log");
    if (*pid < 0)
        return std::nullopt;
    return s.x.AwaitMapped("Corvane", since, since + kWindowDeadline);
}

// Chooses the first account in the "Account:" menu, by mouse and keys.
bool ChooseFirstAccount(Setup& s, int cx, int cy)
{
    const auto since = Clock::now();
    if (!s.x.MoveMouse(cx + kMenuX, cy + kMenuY) || !s.x.Click())
        return false;
    std::optional<bench::XSession::Change> popup;
    while (!(popup = s.x.AnyMappedSince(since)) && Clock::now() < since + kWindowDeadline)
        (void)s.x.Turn(10ms);  // the loop checks the deadline
    if (!popup || !s.x.Keys({"Down", "Return"}))
        return false;
    while (!s.x.UnmappedSince(popup->window, since) && Clock::now() < since + kWindowDeadline)
        (void)s.x.Turn(10ms);  // the loop checks the deadline
    return s.x.UnmappedSince(popup->window, since);
}

CheckRun GuiCheck(Setup& s, const fs::path& work, int messages)
{
    CheckRun run;
    const fs::path dest = work / "mail";
    fs::remove_all(dest);
    fs::create_directories(dest);
    fs::remove_all(mail::InboxDir());
    fs::create_directories(mail::InboxDir());
    for (int i = 0; i < messages; ++i)
        s.dovecot.PutMessage(s.server.user, bench::MakeMessage(i, kMessageBytes));
    const pid_t daemon = bench::StartMailDaemon(s.paths, s.paths.scratch + "/daemon-gui.log");
    if (daemon < 0) {
        run.error = "the mail daemon did not start";
        return run;
    }
    pid_t program = -1;
    int cx = 0, cy = 0;
    auto editor = StartProgram(s, work, &program);
    if (!editor || !s.x.AwaitSettled(editor->window, Clock::now() + kWindowDeadline, &cx, &cy)) {
        run.error = "the editor did not appear";
    } else if (!ChooseFirstAccount(s, cx, cy) || !s.x.MoveMouse(cx + kCheckX, cy + kCheckY)) {
        run.error = "could not choose the account";
    } else {
        MoveWatch watch(mail::InboxDir(), dest.string(), static_cast<size_t>(messages));
        const auto click = Clock::now();
        if (!watch.Ok() || !s.x.Click()) {
            run.error = "could not watch the directories or click";
        } else {
            std::optional<bench::XSession::Change> alert;
            while (!(alert = s.x.MappedSince("hallo", click)) && Clock::now() < click + kCheckDeadline) {
                if (s.x.Turn(50ms, watch.Fd()))
                    watch.Read();
            }
            watch.Read();
            const size_t moved = bench::CountFiles(dest.string());
            const size_t left = s.dovecot.MessageCount(s.server.user);
            run.ok = alert && moved == static_cast<size_t>(messages) && left == 0;
            if (!run.ok)
                run.error = std::string(alert ? "" : "no alert; ") + "moved " + std::to_string(moved) +
                            ", left on the server " + std::to_string(left);
            if (alert) {
                run.alert = Seconds(alert->at - click);
                run.fetched = Seconds(watch.Reached(0) - click);
                run.firstMove = Seconds(watch.First(1) - click);
                run.moved = Seconds(watch.Reached(1) - click);
            }
        }
    }
    if (program > 0)
        (void)bench::StopProcess(program, kExitTimeout);  // best effort at the end
    (void)bench::StopMailDaemon(daemon);                  // best effort at the end
    // Whatever a failed round left: the next one starts empty.
    if (s.dovecot.MessageCount(s.server.user) != 0)
        s.dovecot.ResetMailbox(s.server.user);
    return run;
}

double MailcheckRun(Setup& s, bench::Tool& ours, int messages, std::string* error)
{
    for (int i = 0; i < messages; ++i)
        s.dovecot.PutMessage(s.server.user, bench::MakeMessage(i, kMessageBytes));
    bench::Run run = ours.Fetch(s.server, true, bench::Load{messages, kMessageBytes});
    if (!run.ok) {
        *error = run.error;
        if (s.dovecot.MessageCount(s.server.user) != 0)
            s.dovecot.ResetMailbox(s.server.user);
        return -1;
    }
    return run.seconds;
}

bool CheckCase(Setup& s, bench::Tool& ours, int rounds)
{
    const int messages = bench::EnvInt("BENCH_GUI_MESSAGES", 2000);
    const fs::path work = fs::path(s.paths.scratch) / "gui-check";
    fs::create_directories(work);
    WriteAccounts(work / "corvane.dat", "bench\n" + s.server.user + "\n" + s.server.password +
                                            "\n127.0.0.1:" + std::to_string(s.server.tlsPort) + "\nmail\n");
    std::vector<double> alert, fetched, firstMove, moved, afterMove, mailcheck;
    bool failed = false;
    // A first fetch, not measured, so that no round pays for the server's cold start.
    std::string warmUp;
    if (MailcheckRun(s, ours, messages, &warmUp) < 0)
        std::fprintf(stderr, "bench: warm-up fetch failed: %s\n", warmUp.c_str());
    for (int round = 0; round < rounds; ++round) {
        std::string error;
        CheckRun gui;
        double tool = 0;
        if (round % 2 == 0) {  // alternate which goes first
            gui = GuiCheck(s, work, messages);
            tool = MailcheckRun(s, ours, messages, &error);
        } else {
            tool = MailcheckRun(s, ours, messages, &error);
            gui = GuiCheck(s, work, messages);
        }
        if (!gui.ok || tool < 0) {
            std::fprintf(stderr, "bench: check round %d failed: %s%s\n", round + 1, gui.error.c_str(),
                         error.c_str());
            failed = true;
            continue;
        }
        std::fprintf(stderr,
                     "round %d check: click-to-alert %.3f s (inbox complete %.3f, moves %.3f to %.3f), "
                     "mailcheck %.3f s\n",
                     round + 1, gui.alert, gui.fetched, gui.firstMove, gui.moved, tool);
        alert.push_back(gui.alert);
        fetched.push_back(gui.fetched);
        firstMove.push_back(gui.firstMove);
        moved.push_back(gui.moved);
        afterMove.push_back(gui.alert - gui.moved);
        mailcheck.push_back(tool);
    }
    if (alert.empty())
        return false;
    const double ours_ = bench::Median(alert), peer = bench::Median(mailcheck);
    std::printf("\ncheck: %d messages of 4 KiB, implicit TLS, moved into a destination directory\n",
                messages);
    std::printf("%-32s %10s\n", "", "median s");
    std::printf("%-32s %10.3f\n", "click to result alert", ours_);
    std::printf("%-32s %10.3f\n", "  click to inbox complete", bench::Median(fetched));
    std::printf("%-32s %10.3f\n", "  click to first file moved", bench::Median(firstMove));
    std::printf("%-32s %10.3f\n", "  click to last file moved", bench::Median(moved));
    std::printf("%-32s %10.3f\n", "  last file moved to alert", bench::Median(afterMove));
    std::printf("%-32s %10.3f\n", "mailcheck, same messages", peer);
    std::printf("click-to-alert / mailcheck = %.2f (goal: at most 1.5)\n", peer > 0 ? ours_ / peer : 0);
    return !failed;
}

std::string AccountFile(int accounts)
{
    std::string text;
    for (int i = 1; i <= accounts; ++i) {
        const std::string n = std::to_string(i);
        text += "account " + n + "\nuser" + n + "\npassword" + n + "\n127.0.0.1:1\n\n";
    }
    return text;
}

// The time from a click on the "Entries:" pop-up to the menu being mapped,
// the first time it opens; -1 when it did not.
double OpenMenu(Setup& s, unsigned long editor)
{
    int cx = 0, cy = 0;
    if (!s.x.AwaitSettled(editor, Clock::now() + kWindowDeadline, &cx, &cy) ||
        !s.x.MoveMouse(cx + kMenuX, cy + kMenuY))
        return -1;
    const auto click = Clock::now();
    if (!s.x.Click())
        return -1;
    std::optional<bench::XSession::Change> popup;
    while (!(popup = s.x.AnyMappedSince(click)) && Clock::now() < click + kWindowDeadline)
        (void)s.x.Turn(10ms);  // the loop checks the deadline
    if (!popup || !s.x.Keys({"Escape"}))
        return -1;
    return Seconds(popup->at - click);
}

bool StartCase(Setup& s, int rounds)
{
    std::map<int, std::vector<double>> seconds, menu;
    bool failed = false;
    for (int round = 0; round < rounds; ++round) {
        for (int accounts : kStartAccounts) {
            const fs::path dir = fs::path(s.paths.scratch) / ("start-" + std::to_string(accounts));
            fs::remove_all(dir);
            fs::create_directories(dir);
            if (accounts > 0)
                WriteAccounts(dir / "corvane.dat", AccountFile(accounts));
            pid_t program = -1;
            const auto since = Clock::now();
            auto editor = StartProgram(s, dir, &program);
            const double opened = editor && accounts > 0 ? OpenMenu(s, editor->window) : 0;
            if (program > 0)
                (void)bench::StopProcess(program, kExitTimeout);  // best effort at the end
            if (!editor || opened < 0) {
                std::fprintf(stderr, "bench: start with %d accounts: no editor, or its menu did not open\n",
                             accounts);
                failed = true;
                continue;
            }
            const double took = Seconds(editor->at - since);
            std::fprintf(stderr, "round %d start with %6d accounts: %.3f s, menu opened in %.3f s\n",
                         round + 1, accounts, took, opened);
            seconds[accounts].push_back(took);
            menu[accounts].push_back(opened);
        }
    }
    const double empty = bench::Median(seconds[0]);
    std::printf("\nstart: from exec to the editor mapped; then a click on the menu until it shows\n%-10s "
                "%10s %10s %14s\n",
                "accounts", "median s", "/ empty", "menu median s");
    for (int accounts : kStartAccounts) {
        const double m = bench::Median(seconds[accounts]);
        const std::string opened =
            accounts > 0 ? std::to_string(bench::Median(menu[accounts])).substr(0, 5) : "-";
        std::printf("%-10d %10.3f %10.2f %14s\n", accounts, m, empty > 0 ? m / empty : 0, opened.c_str());
    }
    std::printf("start(100000) / start(empty) = %.2f (goal: at most 15)\n",
                empty > 0 ? bench::Median(seconds[100000]) / empty : 0);
    return !failed;
}

// Replaces the daemon settings' autostart line; the settings file is the
// bench's own (bench::ConfigureOurs wrote it).
void SetAutostart(bool on)
{
    std::ifstream in(mail::DaemonSettingsPath());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string from = on ? "autostart = no" : "autostart = yes";
    if (size_t at = text.find(from); at != std::string::npos)
        text.replace(at, from.size(), on ? "autostart = yes" : "autostart = no");
    std::ofstream(mail::DaemonSettingsPath(), std::ios::trunc) << text;
}

// Ends the daemon that the lock file names (one the program started, so
// not our child) and waits until it has gone.
bool EndLockedDaemon()
{
    const pid_t pid = bench::DaemonPid();
    if (pid <= 0 || ::kill(pid, SIGTERM) != 0)
        return false;
    const auto deadline = Clock::now() + 10s;
    while (::kill(pid, 0) == 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    return ::kill(pid, 0) != 0;
}

bool ServiceCase(Setup& s, int rounds)
{
    // The program finds the build's daemon as an install's: in
    // ../libexec/corvane beside its own directory.
    const fs::path dir = fs::path(s.paths.scratch) / "start-service";
    fs::create_directories(dir);
    ::setenv("XDG_STATE_HOME", (s.paths.scratch + "/state").c_str(), 1);  // the started daemon's log
    SetAutostart(true);
    std::vector<double> running, absent;
    bool failed = false;
    for (int round = 0; round < rounds && !failed; ++round) {
        for (bool daemonFirst : {true, false}) {
            pid_t daemon = -1;
            if (daemonFirst &&
                (daemon = bench::StartMailDaemon(s.paths, s.paths.scratch + "/daemon-svc.log")) < 0) {
                failed = true;
                break;
            }
            pid_t program = -1;
            const auto since = Clock::now();
            auto editor = StartProgram(s, dir, &program);
            // The program that started the daemon waits for it to answer
            // before it quits; then the daemon is ended here.
            if (program > 0)
                (void)bench::StopProcess(program, kExitTimeout);  // best effort at the end
            const bool ended = daemonFirst ? bench::StopMailDaemon(daemon) >= 0 : EndLockedDaemon();
            if (!editor || !ended) {
                std::fprintf(stderr, "bench: service start (%s): %s\n",
                             daemonFirst ? "daemon running" : "no daemon",
                             !editor ? "no editor" : "the daemon did not end");
                failed = true;
                continue;
            }
            const double took = Seconds(editor->at - since);
            std::fprintf(stderr, "round %d start, %s: %.3f s\n", round + 1,
                         daemonFirst ? "daemon running" : "no daemon (the program starts it)", took);
            (daemonFirst ? running : absent).push_back(took);
        }
    }
    SetAutostart(false);
    if (failed)
        return false;
    const double with = bench::Median(running), without = bench::Median(absent);
    std::printf("\nservice: from exec to the editor mapped, no account file\n"
                "daemon running %.3f s, no daemon (started by the program) %.3f s: ratio %.2f\n",
                with, without, with > 0 ? without / with : 0);
    return true;
}

}  // namespace

int main()
{
    const int rounds = bench::EnvInt("BENCH_ROUNDS", 3);
    const char* only = std::getenv("BENCH_GUI_ONLY");
    const std::string which = only != nullptr ? only : "";
    auto dovecot = bench::StartDovecot();
    if (!dovecot)
        return 1;
    const bench::Server server = bench::AddBenchUser(*dovecot);
    bench::Paths paths{bench::ScratchDir(), BENCH_MAILCHECK, BENCH_MAIL_DAEMON, BENCH_MDA};
    auto tools = bench::MakeTools(paths, server);  // sets up our platform root and daemon settings
    fs::permissions(paths.scratch + "/run", fs::perms::owner_all);  // Qt wants its runtime directory private
    if (bench::RunProcess({"xdotool", "--version"}, "", paths.scratch + "/xdotool.log", 10s) != 0) {
        std::fprintf(stderr, "bench: xdotool is missing (tools/install-deps.sh --bench installs it)\n");
        return 1;
    }
    std::string error;
    auto x = bench::XSession::Start(paths.scratch, &error);
    if (!x) {
        std::fprintf(stderr, "bench: %s\n", error.c_str());
        return 1;
    }
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::unsetenv("CORVANE_DISPLAY");
    const char* program = std::getenv("BENCH_GUI_PROGRAM");
    Setup setup{*x, *dovecot, server, paths,
                program != nullptr && *program != '\0' ? program : BENCH_CORVANE};

    bench::Tool& mailcheck = **std::find_if(
        tools.begin(), tools.end(), [](const auto& tool) { return std::string(tool->Name()) == "corvane"; });
    bool ok = true;
    if (which.empty() || which == "check")
        ok = CheckCase(setup, mailcheck, rounds) && ok;
    if (which.empty() || which == "start")
        ok = StartCase(setup, rounds) && ok;
    if (which.empty() || which == "service")
        ok = ServiceCase(setup, rounds) && ok;
    x.reset();
    if (ok && std::getenv("BENCH_KEEP") == nullptr)
        fs::remove_all(paths.scratch);  // kept on failure for its logs
    else
        std::fprintf(stderr, "bench: logs kept in %s\n", paths.scratch.c_str());
    return ok ? 0 : 1;
}
