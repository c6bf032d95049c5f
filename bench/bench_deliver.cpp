// Delivery benchmark: one mailbox of BENCH_MESSAGES (2000) messages of
// BENCH_BYTES (4096) fetched over implicit TLS from a private Dovecot and
// delivered, by `mailcheck --account` (fetch and move step) and by mpop,
// into a Maildir and into an mbox; and our check into a plain directory
// beside the same check that leaves its files in the inbox (what the move
// step adds). Rounds alternate the tools; every delivery is verified (every
// message there once, byte for byte; nothing left on the server); each
// figure is a median of BENCH_ROUNDS (3).

#include "BenchTools.h"

#include <DovecotFixture.h>
#include <mail/DaemonProtocol.h>
#include <mail/MailSettings.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Handed to RunProcess for each timed run, ours and mpop's alike.
constexpr std::chrono::seconds kRunTimeout{900};
constexpr std::chrono::seconds kDaemonStartTimeout{10};
constexpr char kUser[] = "bench";

// Reads in binary mode, so the bytes compare exactly. A file that cannot be opened reads as an
// empty string, which then fails the comparison in Verify instead of stopping here.
std::string Read(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// One message of an mboxrd file with its ">*From " quoting undone.
std::string Unquote(const std::string& quoted)
{
    // Works line by line. A line made of one or more '>' followed by "From " loses exactly one
    // '>': ">From x" becomes "From x" and ">>From x" becomes ">From x", while a plain "From x" has
    // q equal to at and stays as it is.
    std::string plain;
    size_t at = 0;
    while (at < quoted.size()) {
        size_t end = quoted.find('\n', at);
        // The end lies past the newline, so line ends are copied unchanged; a last line without
        // one ends at the end of the text.
        end = end == std::string::npos ? quoted.size() : end + 1;
        const size_t q = quoted.find_first_not_of('>', at);
        const bool drop = q > at && q != std::string::npos && quoted.compare(q, 5, "From ") == 0;
        plain.append(quoted, drop ? at + 1 : at, end - (drop ? at + 1 : at));
        at = end;
    }
    return plain;
}

// The messages of an mboxrd file.
std::multiset<std::string> SplitMbox(const std::string& text)
{
    // A multiset keeps duplicates, so a message delivered twice shows up as a difference from what
    // was sent.
    std::multiset<std::string> messages;
    size_t at = 0;
    // Stops at the first place that does not start a message, so stray bytes between or after
    // messages leave some messages out and fail the comparison.
    while (at < text.size() && text.compare(at, 5, "From ") == 0) {
        const size_t body = text.find('\n', at) + 1;
        // A "From " line inside a message is quoted in this format, so an unquoted one after a
        // blank line starts the next message. In "From a\nHi\n\nFrom b\n" the body starts at 7 and
        // the match is at 9, so next becomes 11 and the message is the 3 bytes "Hi\n".
        size_t next = text.find("\n\nFrom ", body);
        next = next == std::string::npos ? text.size() : next + 2;
        // The blank line that ends each message in the file is not its own.
        messages.insert(Unquote(text.substr(body, next - body - 1)));
        at = next;
    }
    return messages;
}

// Compares by content alone: file names are ignored and subdirectories are skipped. A directory
// that does not exist makes the iterator throw.
std::multiset<std::string> FilesIn(const fs::path& dir)
{
    std::multiset<std::string> found;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.is_regular_file())
            found.insert(Read(e.path()));
    return found;
}

// Owns the daemon process and the set of messages that every delivery is compared with. Setup has
// to succeed before the first round; each delivery is then a Fill, one timed run and a Verify,
// which also shows that the mailbox is empty for the next Fill.
class Bench {
public:
    Bench(fixture::Dovecot& dovecot, int messages, size_t bytes, std::string scratch)
        : dovecot_(dovecot), scratch_(std::move(scratch))
    {
        dovecot_.AddUser(kUser, "pw");
        // The messages are made once and kept, so every round and both tools deliver the same
        // bytes.
        for (int i = 0; i < messages; ++i)
            sent_.insert(bench::MakeMessage(i, bytes));
    }
    ~Bench()
    {
        // The check for a positive pid matters: kill with -1 would signal every process the user
        // may signal. The wait then reaps the daemon before the caller goes on.
        if (daemon_ > 0 && ::kill(daemon_, SIGTERM) == 0)
            ::waitpid(daemon_, nullptr, 0);
    }

    // Both environment variables are set before any mail path is asked for and before the daemon
    // is spawned. Returns true as soon as a connection to the daemon succeeds.
    bool Setup()
    {
        ::setenv("BEOS_ROOT", (scratch_ + "/root").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (scratch_ + "/run").c_str(), 1);
        fs::create_directories(scratch_ + "/run");
        fs::create_directories(mail::MailSettingsDir());
        // The temporary stream is destroyed at the end of the statement, so the settings are
        // written and closed before the daemon starts.
        std::ofstream(mail::DaemonSettingsPath())
            << "[daemon]\nautostart = no\n[host 127.0.0.1:" << dovecot_.Pop3sPort()
            << "]\ntls = implicit\nca_file = " << dovecot_.CaFile() << "\n";
        const std::string log = scratch_ + "/daemon.log";
        // Stored before the wait below, so the destructor stops the daemon even when Setup gives
        // up.
        daemon_ = bench::SpawnProcess({BENCH_MAIL_DAEMON}, -1, log);
        for (auto until = Clock::now() + kDaemonStartTimeout; Clock::now() < until;) {
            if (mail::ConnectToDaemon())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // Fills the mailbox, then writes back what earlier rounds left to the
    // disk (their files removed), so that no run pays for another's.
    void Fill()
    {
        // Adds to whatever the mailbox holds, so it relies on the previous Verify having found 0
        // messages there; a failed one ends the rounds.
        for (const std::string& m : sent_)
            dovecot_.PutMessage(kUser, m);
        ::sync();
    }

    // Our check into `dest` (the account file's destination line; empty:
    // none, the files stay in the inbox).
    double Ours(const std::string& dest)
    {
        // The account file is written afresh for each run, one value per line: account name, user,
        // password, server and destination. The first line has to match the name given to
        // --account.
        const std::string file = scratch_ + "/corvane.dat";
        std::ofstream(file, std::ios::trunc) << kUser << "\n"
                                             << kUser << "\npw\n127.0.0.1:" << dovecot_.Pop3sPort() << "\n"
                                             << dest << "\n";
        // The file holds a password, so only its owner may read or write it.
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
        return Timed({BENCH_MAILCHECK, "--account", kUser, "--quiet", file}, 0);
    }
    // mpop's delivery `how` ("maildir DIR", "mbox FILE").
    double Mpop(const std::string& how)
    {
        const std::string rc = scratch_ + "/mpoprc";
        // These settings make mpop do the same work as our check: TLS from the first byte, every
        // message fetched whatever the uidls file says, and each deleted from the server
        // afterwards. A Received header added by mpop would break the comparison byte for byte.
        std::ofstream(rc, std::ios::trunc)
            << "defaults\ntls on\ntls_starttls off\ntls_trust_file " << dovecot_.CaFile()
            << "\nauth user\nkeep off\nonly_new off\nreceived_header off\n"
               "account bench\nhost 127.0.0.1\nport "
            << dovecot_.Pop3sPort() << "\nuser " << kUser << "\npassword pw\ndelivery " << how
            << "\nuidls_file " << scratch_ << "/uidls\n";
        fs::permissions(rc, fs::perms::owner_read | fs::perms::owner_write);
        return Timed({"mpop", "--file=" + rc, "--quiet", "bench"}, 0);
    }

    // Each message there once, byte for byte, and none left on the server.
    bool Verify(const std::multiset<std::string>& found, const char* what)
    {
        // A lost, doubled or altered message makes the sets differ. The counts printed below can
        // still agree, as when 2000 were sent and 2000 found but one differs in a byte.
        const bool ok = found == sent_ && dovecot_.MessageCount(kUser) == 0;
        if (!ok)
            std::fprintf(stderr, "bench: %s: %zu messages found, %zu sent, %zu left on the server\n", what,
                         found.size(), sent_.size(), dovecot_.MessageCount(kUser));
        return ok;
    }

    std::string Scratch() const { return scratch_; }
    // Lies under the BEOS_ROOT that Setup puts in the environment.
    fs::path Inbox() const { return fs::path(scratch_) / "root/home/mail/in"; }

private:
    // Measures wall time from the start of the process to its exit, start-up included. Any other
    // exit status gives -1, which callers tell from a real time by testing t >= 0.
    double Timed(const std::vector<std::string>& argv, int expected)
    {
        const auto start = Clock::now();
        const int status = bench::RunProcess(argv, "", scratch_ + "/tools.log", kRunTimeout);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (status != expected) {
            std::fprintf(stderr, "bench: %s exited with %d, see %s/tools.log\n", argv[0].c_str(), status,
                         scratch_.c_str());
            return -1;
        }
        return seconds;
    }

    fixture::Dovecot& dovecot_;
    std::string scratch_;
    std::multiset<std::string> sent_;
    pid_t daemon_ = -1;
};

// One line of the result table, with a time per round on each side. For the plain directory the
// peer is our own check without the move.
struct Case {
    const char* name;
    std::vector<double> ours, peer;
};

// Starts from nothing, so files of an earlier round cannot be counted again. A Maildir needs all
// three subdirectories.
void MakeMaildir(const fs::path& dir)
{
    fs::remove_all(dir);
    for (const char* sub : {"tmp", "new", "cur"})
        fs::create_directories(dir / sub);
}

void MakeMbox(const fs::path& file)
{
    std::ofstream(file, std::ios::trunc).close();
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
}

// One round: each kind, ours and the peer in the order `oursFirst` says.
bool Round(Bench& b, bool oursFirst, Case* maildir, Case* mbox, Case* plain)
{
    const fs::path s = b.Scratch();
    // The && stops at the first failure, so the other tool of the pair is not run on a mailbox in
    // an unknown state.
    auto run = [&](const std::function<bool()>& first, const std::function<bool()>& second) {
        return oursFirst ? first() && second() : second() && first();
    };
    auto oursMaildir = [&] {
        MakeMaildir(s / "ours-md");
        b.Fill();
        const double t = b.Ours((s / "ours-md").string());
        // Recorded before it is judged, so a failed run leaves -1 in the list; main returns before
        // it takes any median in that case.
        maildir->ours.push_back(t);
        // Only new/ is read, so a message left in tmp/ counts as missing.
        return t >= 0 && b.Verify(FilesIn(s / "ours-md/new"), "corvane maildir");
    };
    auto mpopMaildir = [&] {
        MakeMaildir(s / "mpop-md");
        b.Fill();
        const double t = b.Mpop("maildir " + (s / "mpop-md").string());
        maildir->peer.push_back(t);
        return t >= 0 && b.Verify(FilesIn(s / "mpop-md/new"), "mpop maildir");
    };
    auto oursMbox = [&] {
        MakeMbox(s / "ours.mbox");
        b.Fill();
        const double t = b.Ours((s / "ours.mbox").string());
        mbox->ours.push_back(t);
        return t >= 0 && b.Verify(SplitMbox(Read(s / "ours.mbox")), "corvane mbox");
    };
    auto mpopMbox = [&] {
        MakeMbox(s / "mpop.mbox");
        b.Fill();
        const double t = b.Mpop("mbox " + (s / "mpop.mbox").string());
        mbox->peer.push_back(t);
        return t >= 0 && b.Verify(SplitMbox(Read(s / "mpop.mbox")), "mpop mbox");
    };
    auto oursPlain = [&] {
        // Removed and not made again here, so the check itself has to create the directory.
        fs::remove_all(s / "ours-plain");
        b.Fill();
        const double t = b.Ours((s / "ours-plain").string());
        plain->ours.push_back(t);
        return t >= 0 && b.Verify(FilesIn(s / "ours-plain"), "corvane plain directory");
    };
    auto oursNoMove = [&] {
        b.Fill();
        const double t = b.Ours("");
        plain->peer.push_back(t);
        const bool ok = t >= 0 && b.Verify(FilesIn(b.Inbox()), "corvane without a move");
        // Files left here would turn up beside a later round's messages and fail its comparison.
        fs::remove_all(b.Inbox());  // and the record names files that are gone: harmless
        fs::create_directories(b.Inbox());
        fs::permissions(b.Inbox(), fs::perms::owner_all);
        return ok;
    };
    return run(oursMaildir, mpopMaildir) && run(oursMbox, mpopMbox) && run(oursPlain, oursNoMove);
}

}  // namespace

int main()
{
    const int messages = bench::EnvInt("BENCH_MESSAGES", 2000);
    const size_t bytes = static_cast<size_t>(bench::EnvInt("BENCH_BYTES", 4096));
    const int rounds = bench::EnvInt("BENCH_ROUNDS", 3);
    std::string error;
    auto dovecot = fixture::Dovecot::Start(&error);
    if (!dovecot) {
        std::fprintf(stderr, "bench: dovecot: %s\n", error.c_str());
        return 1;
    }
    const std::string scratch = bench::ScratchDir();
    if (scratch.empty())
        return 1;
    Case maildir{"maildir", {}, {}}, mbox{"mbox", {}, {}}, plain{"plain dir", {}, {}};
    bool ok = true;
    {
        // The inner scope ends the daemon, through the destructor, before the results are printed
        // and the scratch directory is removed.
        Bench b(*dovecot, messages, bytes, scratch);
        if (!b.Setup()) {
            std::fprintf(stderr, "bench: the mail daemon did not start\n");
            return 1;
        }
        for (int round = 0; ok && round < rounds; ++round) {
            // Even rounds run ours first and odd ones the peer, so neither always gets the same
            // place.
            ok = Round(b, round % 2 == 0, &maildir, &mbox, &plain);
            if (ok)
                std::fprintf(stderr,
                             "round %d: maildir %.3f / %.3f s, mbox %.3f / %.3f s, plain %.3f / %.3f s\n",
                             round + 1, maildir.ours.back(), maildir.peer.back(), mbox.ours.back(),
                             mbox.peer.back(), plain.ours.back(), plain.peer.back());
        }
    }
    if (!ok) {
        std::fprintf(stderr, "bench: failed; files kept in %s\n", scratch.c_str());
        return 1;
    }
    std::printf("\n%d messages x %zu bytes, implicit TLS, %d rounds (medians)\n", messages, bytes, rounds);
    std::printf("%-34s %10s %10s %8s %s\n", "destination", "corvane", "peer", "ratio", "(goal)");
    // A ratio below 1 means ours is faster: 1.2 s against 2.0 s prints 0.60. The goal is only
    // printed as text and is not compared with the figure.
    auto line = [](const char* what, const Case& c, const char* peer, const char* goal) {
        const double o = bench::Median(c.ours), p = bench::Median(c.peer);
        std::printf("%-34s %9.3fs %9.3fs %8.2f %s (peer: %s)\n", what, o, p, p > 0 ? o / p : 0, goal, peer);
    };
    line("Maildir (fetch + move)", maildir, "mpop, delivery maildir", "<= 0.6");
    line("mbox (fetch + move)", mbox, "mpop, delivery mbox", "<= 0.6");
    line("plain directory (fetch + move)", plain, "corvane without the move", "<= 1.10");
    fs::remove_all(scratch);
    return 0;
}
