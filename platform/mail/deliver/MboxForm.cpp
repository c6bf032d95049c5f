#include "MboxForm.h"

#include "Destination.h"

#include <posix/Files.h>

#include <ctime>
#include <vector>

namespace mail::deliver {

namespace {

constexpr size_t kChunkBytes = 64 * 1024;
constexpr std::string_view kFrom = "From ";

// Streams the mboxrd form of the message in `fd` (without its "From " line)
// into `sink` in pieces of about kChunkBytes.
class Quoter {
public:
    explicit Quoter(const Sink& sink) : sink_(sink) {}

    bool Put(std::string_view data)
    {
        for (char c : data) {
            if (!start_) {
                out_ += c;
                start_ = c == '\n';
            } else {
                head_ += c;
                const size_t q = head_.find_first_not_of('>');
                if (q == std::string::npos)
                    continue;
                const std::string_view rest = std::string_view(head_).substr(q);
                if (rest.size() < kFrom.size() && kFrom.substr(0, rest.size()) == rest)
                    continue;
                if (rest == kFrom)
                    out_ += '>';
                out_ += head_;
                head_.clear();
                start_ = c == '\n';
            }
            if (out_.size() >= kChunkBytes && !Flush())
                return false;
        }
        return true;
    }

    // The end of the message: a final newline where it had none, and the
    // blank line that ends it in the mbox.
    bool End()
    {
        out_ += head_;
        const bool ended = out_.empty() ? last_ == '\n' : out_.back() == '\n';
        out_ += ended ? "\n" : "\n\n";
        return Flush();
    }

private:
    bool Flush()
    {
        if (!out_.empty())
            last_ = out_.back();
        const bool ok = sink_(out_);
        out_.clear();
        return ok;
    }

    const Sink& sink_;
    std::string out_;
    std::string head_;  // the start of a line while it may still be ">*From "
    bool start_ = true;
    char last_ = '\n';
};

// The whole block of one message: `prefix` (the newlines the mbox lacked
// before it), the "From " line, the quoted message.
}  // namespace

posix::Result<> Generate(int fd, std::string_view prefix, std::string_view fromLine, const Sink& sink)
{
    const posix::Error stopped(0);
    if (!sink(prefix) || !sink(fromLine) || !sink("\n"))
        return stopped;
    Quoter quoter(sink);
    std::vector<char> chunk(kChunkBytes);
    for (off_t at = 0;;) {
        const size_t n = TRY(posix::ReadSomeAt(fd, chunk, at));
        if (n == 0)
            break;
        at += static_cast<off_t>(n);
        if (!quoter.Put(std::string_view(chunk.data(), n)))
            return stopped;
    }
    if (!quoter.End())
        return stopped;
    return {};
}

std::string FromLine(int fd)
{
    std::string sender = EnvelopeSender(fd);
    if (sender.empty())
        sender = "MAILER-DAEMON";
    const std::time_t now = std::time(nullptr);
    struct tm local {};
    char when[64] = "Thu Jan  1 00:00:00 1970";
    if (::localtime_r(&now, &local) != nullptr)
        std::strftime(when, sizeof when, "%a %b %e %H:%M:%S %Y", &local);
    return "From " + sender + " " + when;
}

}  // namespace mail::deliver
