/*
 * Turns the argument vector into an Options value or a one-line usage error. ParseOptions walks
 * the arguments once, sorting out positionals, "--", --device and --pending itself and handing the
 * rest to TakeOption, which may also consume the following argument as a value. Which options go
 * together is judged only after the walk, so their order on the command line does not matter. The
 * flags gathered on the way then pick one of three forms: pending, account file, or USER HOST.
 */
#include "Options.h"

#include <store/AccountFile.h>

#include <cerrno>
#include <charconv>
#include <string_view>
#include <vector>

namespace mailcheck {

namespace {

// "--name=value" or "--name value": the value, or nothing when it is missing.
bool TakeValue(std::string_view arg, std::string_view name, int argc, const char* const* argv, int* i,
               std::string* value, bool* matched)
{
    *matched = false;
    if (arg == name) {
        *matched = true;
        // False with matched set means the option is there but its value is not. Otherwise the
        // index moves on, so that the caller's loop does not read the value as an argument of its
        // own, even one that starts with a dash.
        if (*i + 1 >= argc)
            return false;
        *value = argv[++*i];
        return true;
    }
    // The size test comes first so that the index of '=' is in range. "--jobs=" matches with an
    // empty value, while "--jobsx=3" does not match.
    if (arg.size() > name.size() && arg.substr(0, name.size()) == name && arg[name.size()] == '=') {
        *matched = true;
        *value = std::string(arg.substr(name.size() + 1));
        return true;
    }
    return true;
}

bool ParseJobs(const std::string& text, int* jobs)
{
    int n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // from_chars stops at the first character that is no digit, so "8x" parses as 8 and only the
    // end test refuses it. Empty text, "0" and "65" fail too, and *jobs then keeps its value.
    if (ec != std::errc() || end != text.data() + text.size() || n < 1 || n > kMaxJobs)
        return false;
    *jobs = n;
    return true;
}

posix::Error UsageError(std::string why)
{
    return posix::Error(EINVAL, std::move(why));
}

// One option at argv[*i].
posix::Result<> TakeOption(int argc, const char* const* argv, int* i, Options* o, bool* fileForm)
{
    const std::string_view arg = argv[*i];
    std::string value;
    bool matched = false;
    if (arg == "--all") {
        // Both options set this one flag, so a repeated --all is refused just like --all with
        // --account.
        if (*fileForm)
            return UsageError("give one of --all and --account, once");
        o->mode = Mode::All;
        *fileForm = true;
        return {};
    }
    if (!TakeValue(arg, "--account", argc, argv, i, &value, &matched) || (matched && value.empty()))
        return UsageError("--account needs the name of an account");
    if (matched) {
        if (*fileForm)
            return UsageError("give one of --all and --account, once");
        o->mode = Mode::Account;
        o->accountName = value;
        *fileForm = true;
        return {};
    }
    if (!TakeValue(arg, "--jobs", argc, argv, i, &value, &matched) ||
        (matched && !ParseJobs(value, &o->jobs)))
        return UsageError("--jobs needs a number from 1 to " + std::to_string(kMaxJobs));
    if (matched)
        return {};
    if (arg == "--quiet" || arg == "-q") {
        o->quiet = true;
        return {};
    }
    if (arg == "--help" || arg == "-h") {
        o->help = true;
        return {};
    }
    return UsageError("unknown option " + std::string(arg));
}

}  // namespace

posix::Result<Options> ParseOptions(int argc, const char* const* argv)
{
    Options o;
    std::vector<std::string> positional;
    bool fileForm = false;
    bool optionsEnd = false;
    bool otherOptions = false;  // --jobs, --quiet: only with a file
    bool pending = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // A lone "-" and an empty argument count as positional, as does everything after "--".
        if (optionsEnd || arg.size() < 2 || arg[0] != '-') {
            positional.emplace_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnd = true;
            continue;
        }
        if (arg == "--device") {
            o.device = true;
            continue;
        }
        if (arg == "--pending") {
            pending = true;
            continue;
        }
        // A successful TakeOption that leaves fileForm as it was took --jobs, --quiet or --help.
        const bool wasFileForm = fileForm;
        if (posix::Result<> taken = TakeOption(argc, argv, &i, &o, &fileForm); !taken)
            return taken.TakeFailure();
        if (fileForm == wasFileForm)
            otherOptions = true;
    }
    // Help skips the checks of combinations below, but a bad option anywhere in the walk has
    // already returned its error.
    if (o.help)
        return o;
    if (pending) {
        if (fileForm || otherOptions || o.device || !positional.empty())
            return UsageError("--pending goes alone");
        o.mode = Mode::Pending;
        return o;
    }
    if (fileForm) {
        if (o.device)
            return UsageError("--device goes with USER HOST");
        if (positional.size() > 1)
            return UsageError("one account file at most");
        o.file = positional.empty() ? store::kAccountFileName : positional[0];
    } else {
        if (otherOptions)
            return UsageError("--jobs and --quiet go with --all or --account");
        if (positional.size() != 2)
            return UsageError("give USER and HOST, or --all, or --account NAME");
        o.mode = Mode::Single;
        o.user = positional[0];
        o.host = positional[1];
    }
    return o;
}

std::string Usage(const char* program)
{
    const std::string p = program;
    return "usage: " + p +
           " [--device] USER HOST[:PORT] (password on standard input)\n"
           "       " +
           p +
           " --all [--jobs N] [--quiet] [FILE]\n"
           "       " +
           p +
           " --account NAME [--jobs N] [--quiet] [FILE]\n"
           "       " +
           p +
           " --pending (where mail that was not moved waits, and why)\n"
           "FILE is an account file as Corvane writes it (default: corvane.dat here).\n";
}

}  // namespace mailcheck
