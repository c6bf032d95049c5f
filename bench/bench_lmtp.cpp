// LMTP benchmark: the LMTP destination handing BENCH_MESSAGES (2000)
// messages of BENCH_BYTES (4096) from an inbox directory to a private
// Dovecot's lmtp on a Unix socket, beside a plain LMTP client written here
// that pipelines as RFC 2920 allows (MAIL, RCPT and DATA together; the next
// message's commands right after the previous one's final dot, so it never
// waits for a 250 before sending on). Rounds alternate the two (BENCH_ROUNDS,
// 3); every round's delivery is verified byte for byte; each figure is a
// median.

#include "BenchTools.h"
#include "Messages.h"

#include <DovecotFixture.h>
#include <mail/deliver/Destination.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A file that cannot be opened reads as an empty string, with no error reported. Binary mode keeps
// every byte as it is, since line ends are rewritten later, in Stuffed.
std::string ReadAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The plain client: one connection, replies read as they are due.
class PlainClient {
public:
    // Connects and finishes LHLO here, so that Run can begin with mail commands. A failure leaves
    // ok_ false, and Run then returns false before it writes anything.
    explicit PlainClient(const std::string& socketPath)
    {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address was zeroed above, so copying at most one byte less than the field holds
        // leaves a null at its end.
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
        // The server speaks first: its 2xx greeting has to be read before LHLO goes out, or it
        // would be counted as the reply to LHLO.
        ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && Expect(1, '2');
        ok_ = ok_ && Write("LHLO bench\r\n") && Expect(1, '2');
    }
    ~PlainClient() { close(fd_); }

    // Each write but the last message's carries the next message's commands. With three files the
    // writes are: group, m0 + group, m1 + group, m2, QUIT. Replies are taken in that same order,
    // 2xx twice and 3xx once for a group, 2xx once for a message, so one unexpected reply ends the
    // run with false.
    bool Run(const std::vector<fs::path>& files)
    {
        const std::string group = "MAIL FROM:<bench@example.org>\r\nRCPT TO:<alice>\r\nDATA\r\n";
        if (!ok_ || !Write(group) || !Expect(2, '2') || !Expect(1, '3'))
            return false;
        for (size_t i = 0; i < files.size(); ++i) {
            std::string out = Stuffed(ReadAll(files[i])) + ".\r\n";
            const bool more = i + 1 < files.size();
            if (more)
                out += group;
            // LMTP answers the final dot once for each accepted recipient, and the group names a
            // single one, so one reply is due.
            if (!Write(out) || !Expect(1, '2'))
                return false;
            // These answer the group sent along with this message. The 3xx to DATA must be in
            // before the next message's text may follow.
            if (more && (!Expect(2, '2') || !Expect(1, '3')))
                return false;
        }
        return Write("QUIT\r\n") && Expect(1, '2');
    }

private:
    // Turns LF line ends into CRLF and doubles a dot that begins a line, so that no line of the
    // message can pass for the final dot. "a\n.b" becomes "a\r\n..b\r\n".
    static std::string Stuffed(const std::string& message)
    {
        std::string out;
        out.reserve(message.size() + message.size() / 16);
        bool lineStart = true;
        for (char c : message) {
            if (c == '.' && lineStart)
                out += '.';
            if (c == '\n')
                out += '\r';
            out += c;
            lineStart = c == '\n';
        }
        // Run appends the final dot directly, so the text has to end with a line end. An empty
        // message already counts as being at a line start and gets none.
        if (!lineStart)
            out += "\r\n";
        return out;
    }
    bool Write(const std::string& bytes)
    {
        for (size_t done = 0; done < bytes.size();) {
            // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a
            // connection closed by the server into an error return instead of a SIGPIPE that would
            // end the benchmark.
            const ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // Reads `count` replies whose code starts with `first`.
    bool Expect(int count, char first)
    {
        while (count > 0) {
            const size_t end = buffer_.find('\n');
            // No whole line is held yet, so more is read. Several pipelined replies can arrive in
            // one chunk; what follows the first newline stays in buffer_ for later calls.
            if (end == std::string::npos) {
                char chunk[4096];
                const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
                if (n <= 0)
                    return false;
                buffer_.append(chunk, static_cast<size_t>(n));
                continue;
            }
            const std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            if (line.empty() || line[0] != first)
                return false;
            // A dash after the code marks a reply that goes on: "250-SIZE" is not counted, the
            // closing "250 ..." line is. The first digit is checked on both kinds.
            if (line.size() < 4 || line[3] != '-')
                --count;
        }
        return true;
    }

    int fd_ = -1;
    bool ok_ = false;
    std::string buffer_;
};

// Opening, delivering and committing all happen in here, so the caller's clock covers the whole
// transfer, as it does for the plain client's connection.
bool Corvane(const std::string& socketPath, const fs::path& inbox, const std::vector<fs::path>& files)
{
    mail::deliver::Options options;
    options.recipient = "alice";
    auto lmtp = mail::deliver::OpenLmtp(socketPath, options);
    if (!lmtp)
        return false;
    const int dir = open(inbox.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool ok = dir >= 0;
    for (const fs::path& file : files) {
        const std::string name = file.filename().string();
        // After the first failure the remaining files are passed over without a call, and Commit
        // below is skipped too.
        ok = ok && lmtp.Value()->Deliver(mail::deliver::Message{dir, name}).Ok();
    }
    ok = ok && lmtp.Value()->Commit().Ok();
    close(dir);
    return ok;
}

}  // namespace

int main()
{
    const int messages = bench::EnvInt("BENCH_MESSAGES", 2000);
    const size_t bytes = static_cast<size_t>(bench::EnvInt("BENCH_BYTES", 4096));
    const int rounds = bench::EnvInt("BENCH_ROUNDS", 3);
    std::string error;
    fixture::DovecotOptions dovecotOptions;
    dovecotOptions.lmtp = true;
    auto server = fixture::Dovecot::Start(&error, dovecotOptions);
    if (!server) {
        std::fprintf(stderr, "bench_lmtp: %s\n", error.c_str());
        return 1;
    }
    server->AddUser("alice", "secret");
    const fs::path inbox = fs::path(server->Dir()) / "bench-inbox";
    fs::create_directories(inbox);
    std::vector<fs::path> files;
    for (int i = 0; i < messages; ++i) {
        files.push_back(inbox / ("m" + std::to_string(i)));
        // The temporary stream closes at the end of the statement, so each file is complete before
        // a round reads it. Both tools send these same files in every round.
        std::ofstream(files.back(), std::ios::binary) << bench::MakeMessage(i, bytes);
    }
    const std::string delivered = server->Dir() + "/home/alice/Maildir/new";
    std::vector<double> ours, plain;
    for (int round = 0; round < rounds; ++round) {
        for (int tool = 0; tool < 2; ++tool) {
            // Emptied before the clock starts, so the check below sees only what this run
            // delivered.
            server->ResetMailbox("alice");
            const auto start = Clock::now();
            // The plain client is a temporary: connecting, sending and closing its socket all fall
            // before the clock is read again.
            const bool ok = tool == 0 ? Corvane(server->LmtpSocket(), inbox, files)
                                      : PlainClient(server->LmtpSocket()).Run(files);
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            // Checked outside the timed span, with the same count and size that made the messages.
            // A run that fails ends the benchmark, so its time never enters a median.
            const std::string wrong =
                ok ? bench::VerifyDelivered(delivered, messages, bytes, true) : "failed";
            if (!wrong.empty()) {
                std::fprintf(stderr, "bench_lmtp: %s: %s\n", tool == 0 ? "corvane" : "plain", wrong.c_str());
                return 1;
            }
            (tool == 0 ? ours : plain).push_back(seconds);
        }
    }
    // A ratio above 1 means that corvane took longer: 0.6 s against 0.5 s prints 1.20.
    const double a = bench::Median(ours), b = bench::Median(plain);
    std::printf("LMTP into Dovecot, %d x %zu B: corvane %.3f s, plain pipelined client %.3f s, ratio %.2f\n",
                messages, bytes, a, b, a / b);
    return 0;
}
