#include "UidlStore.h"
#include "HashHex.h"

#include <mail/pop3/Base64.h>
#include <mail/pop3/Listing.h>
#include <posix/AtomicFile.h>
#include <posix/Files.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>
#include <sys/stat.h>

namespace mail::daemon {

namespace {

// Lower-case hex digits by byte, -1 for any other: a list of 100000 lines
// holds some 10 MB of hex.
constexpr std::array<signed char, 256> kHexValues = [] {
    std::array<signed char, 256> values{};
    values.fill(-1);
    for (int c = 0; c < 10; ++c)
        values['0' + c] = static_cast<signed char>(c);
    for (int c = 0; c < 6; ++c)
        values['a' + c] = static_cast<signed char>(10 + c);
    return values;
}();

// Decodes into `out`, which holds hex.size() / 2 bytes.
bool HexInto(std::string_view hex, char* out)
{
    int bad = 0;
    for (size_t i = 0; i < hex.size(); i += 2) {
        // NOLINTBEGIN(bugprone-signed-char-misuse): -1 in the table marks a non-digit
        int high = kHexValues[static_cast<unsigned char>(hex[i])];
        int low = kHexValues[static_cast<unsigned char>(hex[i + 1])];
        // NOLINTEND(bugprone-signed-char-misuse)
        bad |= high | low;
        out[i / 2] = static_cast<char>(high << 4 | low);
    }
    return bad >= 0;
}

bool FromHex(std::string_view hex, std::string* out)
{
    if (hex.empty() || hex.size() % 2 != 0 || hex.size() > 2 * pop3::kMaxUidlBytes)
        return false;
    out->resize(hex.size() / 2);
    return HexInto(hex, out->data());
}

bool ParseNumber(std::string_view text, int64_t* out)
{
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
    return ec == std::errc() && end == text.data() + text.size() && *out >= 0;
}

// Up to four fields of a line, split at single blanks; false for more.
bool Fields(std::string_view line, std::string_view (&fields)[4], size_t* count)
{
    *count = 0;
    for (size_t start = 0;;) {
        size_t space = line.find(' ', start);
        if (*count == 4)
            return false;
        fields[(*count)++] = line.substr(start, space - start);
        if (space == std::string_view::npos)
            return true;
        start = space + 1;
    }
}

// Bytes of the file read at a time: the list is parsed as it is read, so a
// large one is never held twice.
constexpr size_t kReadChunk = 256 * 1024;
// About the bytes of a line, to size the table once.
constexpr size_t kLineBytesGuess = 110;

}  // namespace

size_t UidlStore::HashOf::operator()(const ContentHash& h) const
{
    size_t value = 0;
    std::memcpy(&value, h.data(), sizeof value);  // a SHA-256 is evenly spread already
    return value;
}

// "<hex>", "<hex> <size>" (older lists), or "<hex> <size|-> <first seen> <hash|-|b>".
bool UidlStore::ParseLine(std::string_view line, std::time_t now, std::string* uidl)
{
    std::string_view f[4];
    size_t n = 0;
    UidlRecord record;
    record.firstSeen = now;
    record.loaded = true;
    if (!Fields(line, f, &n) || n == 3 || !FromHex(f[0], uidl))
        return false;
    dirty_ |= n != 4;  // written anew with the time it got now
    if (n >= 2 && !(n == 4 && f[1] == "-") && !ParseNumber(f[1], &record.size))
        return false;
    if (n == 4) {
        if (!ParseNumber(f[2], &record.firstSeen))
            return false;
        if (f[3] == "b") {
            record.kind = Kind::Baseline;
        } else if (f[3] != "-") {
            if (f[3].size() != 2 * record.hash.size() ||
                !HexInto(f[3], reinterpret_cast<char*>(record.hash.data())))
                return false;
            record.kind = Kind::Hashed;
        }
    }
    bool added = false;
    table_.At(table_.Insert(*uidl, &added)) = record;  // a line repeated (never written so): the later wins
    return true;
}

posix::Result<> UidlStore::Load(int dirFd, std::string_view server, std::string_view user, std::time_t now)
{
    table_.Clear();
    last_ = UidlTable::npos;
    contents_.reset();
    loaded_ = false;
    dirty_ = false;
    loadedCount_ = loadedSeen_ = seenCount_ = 0;
    dir_.Reset();
    posix::Result<posix::UniqueFd> dir = posix::Duplicate(dirFd);
    if (!dir)
        return posix::Explained(dir.Failure(), "the settings directory");
    dir_ = dir.TakeValue();
    name_ = HashHex({server, user});
    posix::Result<posix::UniqueFd> file = posix::OpenToRead(dir_.Get(), name_);
    if (!file && file.Failure().code == ENOENT) {
        loaded_ = true;
        return {};
    }
    posix::Result<struct stat> stat = file ? posix::StatOf(file.Value().Get()) : file.Failure();
    if (!stat)
        return posix::Explained(stat.Failure(), "uidl/" + name_);
    const struct stat& st = stat.Value();
    if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxFileBytes)
        return posix::Error(EFBIG, "uidl/" + name_ + " is not a list of ours (too large or not a file)");
    table_.Reserve(static_cast<size_t>(st.st_size) / kLineBytesGuess + 1);
    if (posix::Result<> read = ReadLines(file.Value().Get(), now); !read) {
        table_.Clear();
        return read.Failure().code == EINVAL
                   ? posix::Error(EINVAL, "uidl/" + name_ + " is damaged")
                   : posix::Error(read.Failure().code, "uidl/" + name_ + ": " + read.Failure().Message());
    }
    loadedCount_ = table_.Size();
    loaded_ = true;
    return {};
}

posix::Result<> UidlStore::ReadLines(int fd, std::time_t now)
{
    std::string buffer, uidl;
    size_t total = 0;
    for (;;) {
        const size_t kept = buffer.size();
        buffer.resize(kept + kReadChunk);
        posix::Result<size_t> got = posix::ReadSome(fd, std::span<char>(buffer.data() + kept, kReadChunk));
        if (!got)
            return posix::Explained(got.Failure(), "read");
        const size_t n = got.Value();
        buffer.resize(kept + n);
        total += n;
        if (total > kMaxFileBytes)
            return posix::Error(EFBIG, "too large");
        size_t start = 0;
        for (size_t end; (end = buffer.find('\n', start)) != std::string::npos; start = end + 1)
            if (!ParseLine(std::string_view(buffer).substr(start, end - start), now, &uidl))
                return posix::Error(EINVAL);
        buffer.erase(0, start);
        if (n == 0)
            return buffer.empty() ? posix::Result<>()
                                  : posix::Error(EINVAL);  // a file we wrote ends every line
    }
}

size_t UidlStore::Locate(std::string_view uidl) const
{
    const size_t next = last_ == UidlTable::npos ? 0 : last_ + 1;
    size_t found = UidlTable::npos;
    if (last_ != UidlTable::npos && table_.Uidl(last_) == uidl)
        found = last_;  // asked again about the same message (Expired() after SeeListed())
    else if (next < table_.Size() && table_.Uidl(next) == uidl)
        found = next;
    else
        found = table_.Find(uidl);
    if (found != UidlTable::npos)
        last_ = found;
    return found;
}

bool UidlStore::Contains(std::string_view uidl, int64_t size) const
{
    const size_t i = Locate(uidl);
    return i != UidlTable::npos && (table_.At(i).size == kUnknownSize || table_.At(i).size == size);
}

void UidlStore::Add(std::string_view uidl, int64_t size, const std::optional<ContentHash>& hash,
                    std::time_t firstSeen)
{
    bool added = false;
    UidlRecord& record = table_.At(table_.Insert(uidl, &added));
    dirty_ = true;
    if (added || record.kind == Kind::Baseline)
        record.firstSeen = firstSeen;
    MarkSeen(record);
    record.size = size;
    record.kind = hash ? Kind::Hashed : Kind::Delivered;
    if (hash) {
        record.hash = *hash;
        if (contents_)
            contents_->try_emplace(*hash, record.firstSeen);
    }
}

void UidlStore::AddBaseline(std::string_view uidl, int64_t size, std::time_t now)
{
    bool added = false;
    UidlRecord& record = table_.At(table_.Insert(uidl, &added));
    MarkSeen(record);
    if (!added && record.size == size)
        return;  // delivered before, or in an earlier baseline
    record.size = size;
    record.firstSeen = now;
    record.kind = Kind::Baseline;
    dirty_ = true;
}

bool UidlStore::Expired(std::string_view uidl, int days, std::time_t now) const
{
    if (days <= 0)
        return false;
    const size_t i = Locate(uidl);  // right after SeeListed(): the same record, no look-up
    if (i == UidlTable::npos || table_.At(i).kind == Kind::Baseline)
        return false;
    return now - table_.At(i).firstSeen >= static_cast<std::time_t>(days) * 86400;
}

std::optional<std::time_t> UidlStore::FindContent(const ContentHash& hash)
{
    if (!contents_) {
        contents_.emplace();
        for (size_t i = 0; i < table_.Size(); ++i)
            if (table_.At(i).kind == Kind::Hashed)
                contents_->try_emplace(table_.At(i).hash, table_.At(i).firstSeen);
    }
    auto it = contents_->find(hash);
    if (it == contents_->end())
        return std::nullopt;
    return it->second;
}

void UidlStore::MarkSeen(std::string_view uidl)
{
    if (size_t i = Locate(uidl); i != UidlTable::npos)
        MarkSeen(table_.At(i));
}

void UidlStore::MarkSeen(UidlRecord& record)
{
    if (record.seen)
        return;
    record.seen = true;
    ++seenCount_;
    if (record.loaded)
        ++loadedSeen_;
}

bool UidlStore::SeeListed(std::string_view uidl, int64_t size)
{
    const size_t i = Locate(uidl);
    if (i == UidlTable::npos)
        return false;
    MarkSeen(table_.At(i));
    return table_.At(i).size == kUnknownSize || table_.At(i).size == size;
}

void UidlStore::Prune()
{
    if (seenCount_ == table_.Size())
        return;  // the server still lists every one: nothing to walk
    table_.Retain([](const UidlRecord& record) { return record.seen; });
    last_ = UidlTable::npos;
    dirty_ = true;
    seenCount_ = table_.Size();
    contents_.reset();
}

posix::Result<> UidlStore::Save()
{
    if (!loaded_)
        return posix::Error(EINVAL, "the list of fetched messages was not read, so it is not replaced");
    if (!dirty_)
        return {};
    std::string text;
    text.reserve(table_.Size() * kLineBytesGuess);
    for (size_t i = 0; i < table_.Size(); ++i) {
        const UidlRecord& record = table_.At(i);
        text += mail::pop3::EncodeHex(table_.Uidl(i));
        text += record.size == kUnknownSize ? std::string(" -") : " " + std::to_string(record.size);
        text += " " + std::to_string(record.firstSeen);
        switch (record.kind) {
        case Kind::Delivered: text += " -"; break;
        case Kind::Baseline: text += " b"; break;
        case Kind::Hashed:
            text += " " + mail::pop3::EncodeHex(std::string_view(
                              reinterpret_cast<const char*>(record.hash.data()), record.hash.size()));
            break;
        }
        text += "\n";
    }
    if (auto written = posix::WriteFileAt(dir_.Get(), name_, text); !written)
        return written.Failure().AsError();
    dirty_ = false;
    return {};
}

}  // namespace mail::daemon
