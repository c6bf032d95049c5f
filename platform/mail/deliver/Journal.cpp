/*
 * Keeps a map of names to text as lines of "name text" in one file, which Write() replaces whole
 * and Load() parses back. A negative directory turns both into no-ops.
 */
#include "Journal.h"

#include <posix/AtomicFile.h>

#include <cstring>

namespace mail::deliver {

namespace {

// A Commit() of a few hundred messages notes some tens of KiB.
constexpr size_t kMaxJournalBytes = 16u << 20;

}  // namespace

std::map<std::string, std::string> Journal::Load() const
{
    std::map<std::string, std::string> lines;
    if (dir_ < 0)
        return lines;
    posix::Result<std::string> text = posix::ReadFileAt(dir_, name_, kMaxJournalBytes);
    if (!text)
        return lines;  // none, or unreadable: nothing is recognised, nothing lost
    std::string_view rest = text.Value();
    // A last line without its newline is ignored.
    for (size_t end; (end = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(end + 1)) {
        const std::string_view line = rest.substr(0, end);
        const size_t blank = line.find(' ');
        // Splits at the first blank, so "ab x y" gives "ab" and "x y". Of two lines with one name,
        // emplace keeps the first.
        if (blank != std::string_view::npos && blank > 0)
            lines.emplace(line.substr(0, blank), line.substr(blank + 1));
    }
    return lines;
}

Result<> Journal::Write(const std::vector<std::pair<std::string, std::string>>& lines) const
{
    if (dir_ < 0)
        return {};
    std::string text;
    // Nothing is escaped: a name must hold no blank, and neither part a newline.
    for (const auto& [name, what] : lines)
        text.append(name).append(" ").append(what).push_back('\n');
    if (auto written = posix::WriteFileAt(dir_, name_, text); !written)
        return Failure{
            std::string("the delivery journal: ") + std::strerror(written.Failure().code), {}, true};
    return {};
}

}  // namespace mail::deliver
