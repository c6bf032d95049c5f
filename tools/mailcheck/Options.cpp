#include "Options.h"

#include <store/AccountFile.h>

#include <charconv>
#include <string_view>
#include <vector>

namespace mailcheck {

namespace {

// "--name=value" or "--name value": the value, or nothing when it is missing.
bool TakeValue(std::string_view arg, std::string_view name, int argc, const char* const* argv,
               int* i, std::string* value, bool* matched)
{
    *matched = false;
    if (arg == name) {
        *matched = true;
        if (*i + 1 >= argc)
            return false;
        *value = argv[++*i];
        return true;
    }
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
    if (ec != std::errc() || end != text.data() + text.size() || n < 1 || n > kMaxJobs)
        return false;
    *jobs = n;
    return true;
}

// One option at argv[*i]; false with *error for a bad one.
bool TakeOption(int argc, const char* const* argv, int* i, Options* o, bool* fileForm,
                std::string* error)
{
    const std::string_view arg = argv[*i];
    std::string value;
    bool matched = false;
    if (arg == "--all") {
        if (*fileForm) {
            *error = "give one of --all and --account, once";
            return false;
        }
        o->mode = Mode::All;
        *fileForm = true;
        return true;
    }
    if (!TakeValue(arg, "--account", argc, argv, i, &value, &matched) ||
        (matched && value.empty())) {
        *error = "--account needs the name of an account";
        return false;
    }
    if (matched) {
        if (*fileForm) {
            *error = "give one of --all and --account, once";
            return false;
        }
        o->mode = Mode::Account;
        o->accountName = value;
        *fileForm = true;
        return true;
    }
    if (!TakeValue(arg, "--jobs", argc, argv, i, &value, &matched) ||
        (matched && !ParseJobs(value, &o->jobs))) {
        *error = "--jobs needs a number from 1 to " + std::to_string(kMaxJobs);
        return false;
    }
    if (matched)
        return true;
    if (arg == "--quiet" || arg == "-q") {
        o->quiet = true;
        return true;
    }
    if (arg == "--help" || arg == "-h") {
        o->help = true;
        return true;
    }
    *error = "unknown option " + std::string(arg);
    return false;
}

}  // namespace

bool ParseOptions(int argc, const char* const* argv, Options* options, std::string* error)
{
    Options o;
    std::vector<std::string> positional;
    bool fileForm = false;
    bool optionsEnd = false;
    bool otherOptions = false;  // --jobs, --quiet: only with a file
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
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
        const bool wasFileForm = fileForm;
        if (!TakeOption(argc, argv, &i, &o, &fileForm, error))
            return false;
        if (fileForm == wasFileForm)
            otherOptions = true;
    }
    if (o.help) {
        *options = o;
        return true;
    }
    if (fileForm) {
        if (o.device) {
            *error = "--device goes with USER HOST";
            return false;
        }
        if (positional.size() > 1) {
            *error = "one account file at most";
            return false;
        }
        o.file = positional.empty() ? store::kAccountFileName : positional[0];
    } else {
        if (otherOptions) {
            *error = "--jobs and --quiet go with --all or --account";
            return false;
        }
        if (positional.size() != 2) {
            *error = "give USER and HOST, or --all, or --account NAME";
            return false;
        }
        o.mode = Mode::Single;
        o.user = positional[0];
        o.host = positional[1];
    }
    *options = o;
    return true;
}

std::string Usage(const char* program)
{
    const std::string p = program;
    return "usage: " + p + " [--device] USER HOST[:PORT] (password on standard input)\n"
           "       " + p + " --all [--jobs N] [--quiet] [FILE]\n"
           "       " + p + " --account NAME [--jobs N] [--quiet] [FILE]\n"
           "FILE is an account file as Corvane writes it (default: corvane.dat here).\n";
}

}  // namespace mailcheck
