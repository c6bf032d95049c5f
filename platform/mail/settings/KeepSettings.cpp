/*
 * Turns the text of the keep keys into flags and numbers, and merges the levels they can be set on
 * into one set of rules. ApplyKeepKey() fills a KeepSettings one key at a time, and a key that
 * never came stays unset. InheritKeep() and ResolveKeep() both work by that unset state: the first
 * leaves its result optional, so it has to come before the second, which ends with plain values.
 */
#include <mail/settings/KeepSettings.h>

#include <charconv>

namespace mail::settings {

namespace {

// A number with an optional binary suffix: k/KiB, M/MiB, G/GiB (a blank
// between them allowed).
posix::Result<int64_t, const char*> ParseSize(std::string_view v, const char* needs)
{
    int64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // from_chars() accepts a minus sign, so a negative number has to be refused here; shifting it
    // later would give a meaningless limit.
    if (ec != std::errc() || end == v.data() || n < 0)
        return needs;
    std::string_view unit = v.substr(static_cast<size_t>(end - v.data()));
    if (!unit.empty() && unit.front() == ' ')
        unit.remove_prefix(1);
    int shift = 0;
    if (unit == "k" || unit == "K" || unit == "KiB")
        shift = 10;
    else if (unit == "M" || unit == "MiB")
        shift = 20;
    else if (unit == "G" || unit == "GiB")
        shift = 30;
    else if (!unit.empty() && unit != "B" && unit != "bytes")
        return needs;
    // The limit is shifted down instead of the number up, so the test itself cannot overflow. For
    // "M" it is 2^40 >> 20 = 1048576: "1048576M" is just accepted, "1048577M" is refused, and
    // "10M" gives 10 << 20 = 10485760.
    if (n > (kMaxSkipLargerThan >> shift))
        return needs;
    return n << shift;
}

posix::Result<int, const char*> ParseDays(std::string_view v, const char* needs)
{
    int days = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), days);
    // The number must fill the whole value, so "30d" or "30 " fails instead of being read as 30.
    if (ec != std::errc() || end != v.data() + v.size() || days < 0 || days > kMaxKeepDays)
        return needs;
    return days;
}

}  // namespace

posix::Result<bool, const char*> ParseYesNo(std::string_view value, const char* needs)
{
    if (value == "yes" || value == "true" || value == "on")
        return true;
    if (value == "no" || value == "false" || value == "off")
        return false;
    return needs;
}

bool IsKeepKey(std::string_view key)
{
    return key == "keep_on_server" || key == "skip_duplicates" || key == "keep_days" ||
           key == "skip_larger_than";
}

LineResult ApplyKeepKey(KeepSettings* keep, std::string_view key, std::string_view value)
{
    // TRY returns before the assignment, so a bad value leaves the field as it was.
    if (key == "keep_on_server")
        keep->keepOnServer = TRY(ParseYesNo(value, "keep_on_server needs yes or no"));
    else if (key == "skip_duplicates")
        keep->skipDuplicates = TRY(ParseYesNo(value, "skip_duplicates needs yes or no"));
    else if (key == "keep_days")
        keep->keepDays = TRY(ParseDays(value, "keep_days needs 0 to 3650"));
    else if (key == "skip_larger_than")
        keep->skipLargerThan =
            TRY(ParseSize(value, "skip_larger_than needs a size such as 10M, 512k or 1000000"));
    else
        return "not a key of what stays on the server";
    return {};
}

void InheritKeep(const KeepSettings& over, KeepSettings* base)
{
    InheritKey(over.keepOnServer, &base->keepOnServer);
    InheritKey(over.keepDays, &base->keepDays);
    InheritKey(over.skipLargerThan, &base->skipLargerThan);
    InheritKey(over.skipDuplicates, &base->skipDuplicates);
}

KeepRules ResolveKeep(const KeepSettings& host, const KeepSettings& daemon)
{
    KeepRules rules;
    auto keepOf = [](const KeepSettings& s) -> std::optional<bool> {
        if (s.keepOnServer)
            return s.keepOnServer;
        if (s.keepDays && *s.keepDays > 0)
            return true;
        return std::nullopt;
    };
    // Each level is asked as a whole before the next. A host with only keep_days = 0 says nothing
    // about keeping, so the daemon's answer counts; a host with keep_on_server = no wins over a
    // daemon with keep_days = 30, although keepDays still resolves to 30.
    rules.keepOnServer = keepOf(host).value_or(keepOf(daemon).value_or(false));
    rules.keepDays = host.keepDays.value_or(daemon.keepDays.value_or(0));
    rules.skipLargerThan = host.skipLargerThan.value_or(daemon.skipLargerThan.value_or(0));
    rules.skipDuplicates = host.skipDuplicates.value_or(daemon.skipDuplicates.value_or(true));
    return rules;
}

std::string SizeText(int64_t bytes)
{
    // Only exact multiples get the larger unit, so no size is rounded: 1572864 reads "1536 KiB",
    // and 0 falls through to "0 bytes".
    if (bytes > 0 && bytes % (int64_t{1} << 20) == 0)
        return std::to_string(bytes >> 20) + " MiB";
    if (bytes > 0 && bytes % 1024 == 0)
        return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + " bytes";
}

}  // namespace mail::settings
