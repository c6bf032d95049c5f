#include <mail/SettingsFile.h>

#include <mail/MailSettings.h>
#include <posix/AtomicFile.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace mail {

namespace {

std::string_view Trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    // The carriage return is taken off at the end only, for files with CRLF line ends.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// A line without its comment: '#' after a blank (or at the start) begins one.
std::string_view WithoutComment(std::string_view line)
{
    // In "name = a#b # note" the first '#' follows a letter and is passed over; the second follows
    // a blank, which leaves "name = a#b".
    for (size_t at = 0; (at = line.find('#', at)) != std::string_view::npos; ++at) {
        if (at == 0 || line[at - 1] == ' ' || line[at - 1] == '\t')
            return Trim(line.substr(0, at));
    }
    return line;
}

// One trimmed, non-empty, comment-free line.
LineResult ReadLine(int number, std::string_view line, bool* inSection, SettingsVisitor& visitor)
{
    if (line[0] == '[') {
        if (line.size() < 2 || line.back() != ']')
            return "malformed section header";
        *inSection = true;
        return visitor.Section(number, Trim(line.substr(1, line.size() - 2)));
    }
    if (!*inSection)
        return "key outside a section";
    size_t eq = line.find('=');
    if (eq == std::string_view::npos)
        return "expected key = value";
    return visitor.Key(Trim(line.substr(0, eq)), Trim(line.substr(eq + 1)));
}

// The keys of [daemon] that the kit and mailcheck need; every other line is the
// daemon's business.
class ClientVisitor final : public SettingsVisitor {
public:
    explicit ClientVisitor(ClientSettings* settings) : settings_(settings) {}
    LineResult Section(int, std::string_view name) override
    {
        inDaemon_ = name == "daemon";
        return {};
    }
    LineResult Key(std::string_view key, std::string_view value) override
    {
        if (!inDaemon_)
            return {};
        if (key == "autostart" && (value == "no" || value == "false" || value == "off"))
            settings_->autostart = false;
        int n = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        if (key == "max_checks" && ec == std::errc() && end == value.data() + value.size() && n > 0)
            settings_->maxChecks = n;
        if (key == "mail_reader")
            settings_->mailReader = value;
        return {};
    }

private:
    ClientSettings* settings_;
    bool inDaemon_ = false;
};

}  // namespace

posix::Result<void, SettingsError> ReadSettingsText(std::string_view text, SettingsVisitor& visitor)
{
    bool inSection = false;
    for (int number = 1; !text.empty(); ++number) {
        size_t eol = text.find('\n');
        std::string_view raw = text.substr(0, eol);
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
        if (raw.size() > kMaxSettingsLineBytes)
            return SettingsError{number, "line too long"};
        std::string_view line = WithoutComment(Trim(raw));
        if (line.empty())
            continue;
        if (LineResult read = ReadLine(number, line, &inSection, visitor); !read)
            return SettingsError{number, read.Failure()};
    }
    return {};
}

posix::Result<std::string, KitError> ReadDaemonSettingsFile()
{
    auto dir = OpenSettingsDir();
    if (!dir)
        return KitError{dir.Failure().status, "the settings directory: " + dir.Failure().why};
    posix::Result<std::string> text =
        posix::ReadFileAt(dir.Value().Get(), kDaemonSettingsFile, kMaxSettingsFileBytes);
    if (!text && text.Failure().code == ENOENT)
        return std::string();
    if (!text)
        return KitError{B_IO_ERROR, std::string(kDaemonSettingsFile) + ": " + text.Failure().Message()};
    return text.TakeValue();
}

ClientSettings LoadClientSettings()
{
    ClientSettings settings;
    auto text = ReadDaemonSettingsFile();
    if (!text)
        return settings;
    ClientSettings read;
    ClientVisitor visitor(&read);
    if (ReadSettingsText(text.Value(), visitor))
        settings = read;
    return settings;
}

}  // namespace mail
