#include "UidlStore.h"

#include <mail/pop3/Base64.h>
#include <posix/AtomicFile.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <openssl/evp.h>

namespace maild {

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
        int high = kHexValues[static_cast<unsigned char>(hex[i])];
        int low = kHexValues[static_cast<unsigned char>(hex[i + 1])];
        bad |= high | low;
        out[i / 2] = static_cast<char>(high << 4 | low);
    }
    return bad >= 0;
}

bool FromHex(std::string_view hex, std::string* out)
{
    if (hex.empty() || hex.size() % 2 != 0 || hex.size() > 2 * UidlStore::kMaxUidlBytes)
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

std::string HashHex(std::initializer_list<std::string_view> parts)
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    bool first = true;
    for (std::string_view part : parts) {
        if (!first)
            EVP_DigestUpdate(ctx, "", 1);
        EVP_DigestUpdate(ctx, part.data(), part.size());
        first = false;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, digest, &length);
    EVP_MD_CTX_free(ctx);
    return mail::pop3::EncodeHex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

size_t UidlStore::HashOf::operator()(const ContentHash& h) const
{
    size_t value = 0;
    std::memcpy(&value, h.data(), sizeof value);  // a SHA-256 is evenly spread already
    return value;
}

// "<hex>", "<hex> <size>" (older lists), or "<hex> <size|-> <first seen> <hash|-|b>".
bool UidlStore::ParseLine(std::string_view line, std::time_t now)
{
    std::string_view f[4];
    size_t n = 0;
    std::string uidl;
    Entry entry;
    entry.firstSeen = now;
    entry.loaded = true;
    if (!Fields(line, f, &n) || n == 3 || !FromHex(f[0], &uidl))
        return false;
    dirty_ |= n != 4;  // written anew with the time it got now
    if (n >= 2 && !(n == 4 && f[1] == "-") && !ParseNumber(f[1], &entry.size))
        return false;
    if (n == 4) {
        int64_t seen = 0;
        if (!ParseNumber(f[2], &seen))
            return false;
        entry.firstSeen = static_cast<std::time_t>(seen);
        if (f[3] == "b") {
            entry.kind = Kind::Baseline;
        } else if (f[3] != "-") {
            if (f[3].size() != 2 * entry.hash.size() ||
                !HexInto(f[3], reinterpret_cast<char*>(entry.hash.data())))
                return false;
            entry.kind = Kind::Hashed;
        }
    }
    auto [it, added] = uidls_.try_emplace(std::move(uidl), entry);
    if (added) {
        Append(&*it);
    } else {  // never written so; the later line wins, in the earlier one's place
        const uint32_t order = it->second.order;
        it->second = entry;
        it->second.order = order;
    }
    return true;
}

posix::Result<> UidlStore::Load(int dirFd, std::string_view server, std::string_view user, std::time_t now)
{
    uidls_.clear();
    order_.clear();
    cursor_ = 0;
    last_ = nullptr;
    contents_.reset();
    loaded_ = false;
    dirty_ = false;
    loadedCount_ = loadedSeen_ = seenCount_ = 0;
    dir_.Reset(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
    if (!dir_.Valid())
        return posix::LastError("the settings directory");
    name_ = HashHex({server, user});
    posix::UniqueFd file(::openat(dir_.Get(), name_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st {};
    if (!file.Valid() && errno == ENOENT) {
        loaded_ = true;
        return {};
    }
    if (!file.Valid() || ::fstat(file.Get(), &st) != 0)
        return posix::Error(errno, "uidl/" + name_ + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxFileBytes)
        return posix::Error(EFBIG, "uidl/" + name_ + " is not a list of ours (too large or not a file)");
    uidls_.reserve(static_cast<size_t>(st.st_size) / kLineBytesGuess + 1);
    order_.reserve(static_cast<size_t>(st.st_size) / kLineBytesGuess + 1);
    if (posix::Result<> read = ReadLines(file.Get(), now); !read) {
        uidls_.clear();
        order_.clear();
        return read.Failure().code == EINVAL
                   ? posix::Error(EINVAL, "uidl/" + name_ + " is damaged")
                   : posix::Error(read.Failure().code, "uidl/" + name_ + ": " + read.Failure().Message());
    }
    loadedCount_ = uidls_.size();
    loaded_ = true;
    return {};
}

posix::Result<> UidlStore::ReadLines(int fd, std::time_t now)
{
    std::string buffer;
    size_t total = 0;
    for (;;) {
        const size_t kept = buffer.size();
        buffer.resize(kept + kReadChunk);
        ssize_t n = ::read(fd, buffer.data() + kept, kReadChunk);
        if (n < 0 && errno == EINTR) {
            buffer.resize(kept);
            continue;
        }
        if (n < 0)
            return posix::LastError("read");
        buffer.resize(kept + static_cast<size_t>(n));
        total += static_cast<size_t>(n);
        if (total > kMaxFileBytes)
            return posix::Error(EFBIG, "too large");
        size_t start = 0;
        for (size_t end; (end = buffer.find('\n', start)) != std::string::npos; start = end + 1)
            if (!ParseLine(std::string_view(buffer).substr(start, end - start), now))
                return posix::Error(EINVAL);
        buffer.erase(0, start);
        if (n == 0)
            return buffer.empty() ? posix::Result<>()
                                  : posix::Error(EINVAL);  // a file we wrote ends every line
    }
}

bool UidlStore::Contains(std::string_view uidl, int64_t size) const
{
    auto it = uidls_.find(uidl);
    return it != uidls_.end() && (it->second.size == kUnknownSize || it->second.size == size);
}

void UidlStore::Add(std::string_view uidl, int64_t size, const std::optional<ContentHash>& hash,
                    std::time_t firstSeen)
{
    auto [it, added] = uidls_.try_emplace(std::string(uidl));
    Entry& entry = it->second;
    dirty_ = true;
    if (added)
        Append(&*it);
    seenCount_ += entry.seen ? 0 : 1;
    if (added || entry.kind == Kind::Baseline)
        entry.firstSeen = firstSeen;
    entry.size = size;
    entry.seen = true;
    entry.kind = hash ? Kind::Hashed : Kind::Delivered;
    if (hash) {
        entry.hash = *hash;
        if (contents_)
            contents_->try_emplace(*hash, entry.firstSeen);
    }
}

void UidlStore::AddBaseline(std::string_view uidl, int64_t size, std::time_t now)
{
    auto [it, added] = uidls_.try_emplace(std::string(uidl));
    if (!added && it->second.size == size) {
        MarkSeen(uidl);  // delivered before, or in an earlier baseline
        return;
    }
    seenCount_ += it->second.seen ? 0 : 1;
    const uint32_t order = it->second.order;
    it->second = Entry{size, now, {}, Kind::Baseline, true, false, order};
    if (added)
        Append(&*it);
    dirty_ = true;
}

bool UidlStore::Expired(std::string_view uidl, int days, std::time_t now) const
{
    if (days <= 0)
        return false;
    const Item* item =
        last_ != nullptr && last_->first == uidl ? last_ : nullptr;  // asked right after SeeListed()
    if (item == nullptr) {
        auto it = uidls_.find(uidl);
        if (it == uidls_.end())
            return false;
        item = &*it;
    }
    return item->second.kind != Kind::Baseline &&
           now - item->second.firstSeen >= static_cast<std::time_t>(days) * 86400;
}

std::optional<std::time_t> UidlStore::FindContent(const ContentHash& hash)
{
    if (!contents_) {
        contents_.emplace();
        for (const auto& [uidl, entry] : uidls_)
            if (entry.kind == Kind::Hashed)
                contents_->try_emplace(entry.hash, entry.firstSeen);
    }
    auto it = contents_->find(hash);
    if (it == contents_->end())
        return std::nullopt;
    return it->second;
}

void UidlStore::MarkSeen(std::string_view uidl)
{
    auto it = uidls_.find(uidl);
    if (it != uidls_.end())
        MarkSeen(it->second);
}

void UidlStore::MarkSeen(Entry& entry)
{
    if (entry.seen)
        return;
    entry.seen = true;
    ++seenCount_;
    if (entry.loaded)
        ++loadedSeen_;
}

void UidlStore::Append(Item* item)
{
    item->second.order = static_cast<uint32_t>(order_.size());
    order_.push_back(item);
}

// Servers list in the order of arrival, which is the list's order too: the
// next entry is tried before the table, and memory is read in sequence.
bool UidlStore::SeeListed(std::string_view uidl, int64_t size)
{
    Item* item = cursor_ < order_.size() && order_[cursor_]->first == uidl ? order_[cursor_] : nullptr;
    if (item == nullptr) {
        auto it = uidls_.find(uidl);
        if (it == uidls_.end())
            return false;
        item = &*it;
    }
    cursor_ = item->second.order + 1;
    last_ = item;
    MarkSeen(item->second);
    return item->second.size == kUnknownSize || item->second.size == size;
}

void UidlStore::Prune()
{
    if (seenCount_ == uidls_.size())
        return;  // the server still lists every one: nothing to walk
    last_ = nullptr;
    std::erase_if(order_, [](const Item* item) { return !item->second.seen; });
    for (size_t i = 0; i < order_.size(); ++i)
        order_[i]->second.order = static_cast<uint32_t>(i);
    cursor_ = 0;
    std::erase_if(uidls_, [](const auto& item) { return !item.second.seen; });
    dirty_ = true;
    seenCount_ = uidls_.size();
    contents_.reset();
}

posix::Result<> UidlStore::Save()
{
    if (!loaded_)
        return posix::Error(EINVAL, "the list of fetched messages was not read, so it is not replaced");
    if (!dirty_)
        return {};
    std::string text;
    text.reserve(uidls_.size() * 120);
    for (const Item* item : order_) {
        const auto& [uidl, entry] = *item;
        text += mail::pop3::EncodeHex(uidl);
        text += entry.size == kUnknownSize ? std::string(" -") : " " + std::to_string(entry.size);
        text += " " + std::to_string(static_cast<int64_t>(entry.firstSeen));
        switch (entry.kind) {
        case Kind::Delivered: text += " -"; break;
        case Kind::Baseline: text += " b"; break;
        case Kind::Hashed:
            text += " " + mail::pop3::EncodeHex(std::string_view(
                              reinterpret_cast<const char*>(entry.hash.data()), entry.hash.size()));
            break;
        }
        text += "\n";
    }
    if (auto written = posix::WriteFileAt(dir_.Get(), name_, text); !written)
        return written.Failure().AsError();
    dirty_ = false;
    return {};
}

}  // namespace maild
