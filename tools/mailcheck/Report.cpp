/*
 * Prints finished accounts as permanent lines and, on a live terminal, keeps a block of running
 * accounts below them. Each change to the block happens under `mutex_`: EraseLive moves the cursor
 * up by `drawn_` lines and clears from there, then DrawLive prints the current `running_` map and
 * records its size for the next erase. Finished writes its line between those two steps, which
 * keeps it above the block. When not live, `drawn_` stays 0 and no escape sequence is written.
 */
#include "Report.h"

namespace mailcheck {

namespace {

// A terminal redrawn more often than this only flickers.
constexpr std::chrono::milliseconds kRedrawInterval{100};
// ANSI, after "cursor up N lines" (ESC [ N A): to the start of the line,
// and erase to the end of the screen.
constexpr char kEraseBelow[] = "\r\x1b[J";

}  // namespace

std::string PrintableName(const char* name, size_t number)
{
    if (name[0] == '\0')
        return "(account " + std::to_string(number) + ")";
    std::string shown = name;
    for (char& c : shown) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes from 0x80 up pass unchanged, so UTF-8 names survive.
        if (byte < 0x20 || byte == 0x7f)
            c = '?';
    }
    return shown;
}

Report::Report(std::FILE* out, std::FILE* err, bool live, bool quiet, int width)
    : out_(out), err_(err), live_(live && !quiet), quiet_(quiet), width_(width)
{
}

std::string Report::LiveLine(const std::string& name, const mail_check_progress* progress) const
{
    std::string line = name + ": ";
    if (progress == nullptr || progress->messages == 0) {
        line += "checking";
    } else {
        line += "message " + std::to_string(progress->message) + " of " + std::to_string(progress->messages) +
                " (" + std::to_string(progress->bytes / 1024) + " KiB)";
    }
    // A line that wraps would leave a piece behind at the next erase. Cut
    // at a byte that does not continue a UTF-8 sequence.
    const size_t room = width_ > 1 ? static_cast<size_t>(width_ - 1) : 1;
    if (line.size() > room) {
        // At width 80 the room is 79 bytes. If line[79] continues a character, the cut moves back
        // to that character's first byte, and the whole character is dropped.
        size_t cut = room;
        while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80)
            --cut;
        line.resize(cut);
    }
    return line;
}

void Report::EraseLive()
{
    // Terminals take a count of 0 in "cursor up" as 1, so erasing with nothing drawn would remove
    // a finished line.
    if (drawn_ == 0)
        return;
    std::fprintf(out_, "\x1b[%dA%s", drawn_, kEraseBelow);
    drawn_ = 0;
}

void Report::DrawLive()
{
    for (const auto& [job, running] : running_)
        std::fprintf(out_, "%s\n", running.line.c_str());
    // Has to equal the number of screen rows just printed, which holds because LiveLine keeps each
    // line below the terminal's width.
    drawn_ = static_cast<int>(running_.size());
    lastDraw_ = std::chrono::steady_clock::now();
    std::fflush(out_);
}

void Report::Started(size_t job, const std::string& name)
{
    if (!live_)
        return;
    std::lock_guard lock(mutex_);
    running_[job] = Running{name, LiveLine(name, nullptr)};
    EraseLive();
    DrawLive();
}

void Report::Progressed(size_t job, const mail_check_progress& progress)
{
    if (!live_)
        return;
    std::lock_guard lock(mutex_);
    auto it = running_.find(job);
    if (it == running_.end())
        return;
    // The text is stored even when the redraw is skipped as too soon, so the next draw by any job
    // shows it.
    it->second.line = LiveLine(it->second.name, &progress);
    if (std::chrono::steady_clock::now() - lastDraw_ < kRedrawInterval)
        return;
    EraseLive();
    DrawLive();
}

void Report::Finished(size_t job, const std::string& line, Ending ending, const std::string& reason)
{
    const bool failed = ending == Ending::Failed;
    std::lock_guard lock(mutex_);
    running_.erase(job);
    EraseLive();
    if (!quiet_ || ending != Ending::Done)
        std::fprintf(out_, "%s\n", line.c_str());
    // Flushed before the reason goes to the other stream, so that on a shared terminal the result
    // line comes first.
    std::fflush(out_);
    if (failed && !reason.empty()) {
        std::fprintf(err_, "mailcheck: %s\n", reason.c_str());
        std::fflush(err_);
    }
    if (live_)
        DrawLive();
}

void Report::Summary(size_t accounts, long long messages, size_t failed)
{
    if (quiet_)
        return;
    std::lock_guard lock(mutex_);
    // Clears whatever block is left and does not draw it again, so the summary ends the output.
    EraseLive();
    std::fprintf(out_, "%zu account%s checked, %lld message%s downloaded, %zu failed\n", accounts,
                 accounts == 1 ? "" : "s", messages, messages == 1 ? "" : "s", failed);
    std::fflush(out_);
}

}  // namespace mailcheck
