#include "UidlStore.h"

#include <mail/pop3/Base64.h>
#include <posix/AtomicFile.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>
#include <fcntl.h>
#include <openssl/evp.h>

namespace maild {

namespace {

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

bool FromHex(std::string_view hex, std::string* out)
{
    if (hex.empty() || hex.size() % 2 != 0 || hex.size() > 2 * UidlStore::kMaxUidlBytes)
        return false;
    out->clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        int high = HexValue(hex[i]), low = HexValue(hex[i + 1]);
        if (high < 0 || low < 0)
            return false;
        *out += static_cast<char>(high << 4 | low);
    }
    return true;
}

bool ParseNumber(std::string_view text, int64_t* out)
{
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
    return ec == std::errc() && end == text.data() + text.size() && *out >= 0;
}

// The fields of a line, split at single blanks.
std::vector<std::string_view> Fields(std::string_view line)
{
    std::vector<std::string_view> fields;
    for (size_t start = 0;;) {
        size_t space = line.find(' ', start);
        fields.push_back(line.substr(start, space - start));
        if (space == std::string_view::npos)
            return fields;
        start = space + 1;
    }
}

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
    std::vector<std::string_view> f = Fields(line);
    std::string uidl;
    Entry entry;
    entry.firstSeen = now;
    entry.loaded = true;
    if ((f.size() != 1 && f.size() != 2 && f.size() != 4) || !FromHex(f[0], &uidl))
        return false;
    dirty_ |= f.size() != 4;  // written anew with the time it got now
    if (f.size() >= 2 && !(f.size() == 4 && f[1] == "-") && !ParseNumber(f[1], &entry.size))
        return false;
    if (f.size() == 4) {
        int64_t seen = 0;
        if (!ParseNumber(f[2], &seen))
            return false;
        entry.firstSeen = static_cast<std::time_t>(seen);
        std::string hash;
        if (f[3] == "b")
            entry.kind = Kind::Baseline;
        else if (f[3] != "-" && (!FromHex(f[3], &hash) || hash.size() != entry.hash.size()))
            return false;
        else if (f[3] != "-") {
            entry.kind = Kind::Hashed;
            std::memcpy(entry.hash.data(), hash.data(), hash.size());
        }
    }
    uidls_[std::move(uidl)] = entry;
    return true;
}

posix::Result<> UidlStore::Load(int dirFd, std::string_view server, std::string_view user, std::time_t now)
{
    uidls_.clear();
    contents_.reset();
    loaded_ = false;
    dirty_ = false;
    loadedCount_ = loadedSeen_ = 0;
    dir_.Reset(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
    if (!dir_.Valid())
        return posix::LastError("the settings directory");
    name_ = HashHex({server, user});
    posix::Result<std::string> read = posix::ReadFileAt(dir_.Get(), name_, kMaxFileBytes);
    if (!read && read.Failure().code == ENOENT) {
        loaded_ = true;
        return {};
    }
    if (!read)
        return posix::Error(read.Failure().code, "uidl/" + name_ + ": " + read.Failure().Message());
    const std::string& text = read.Value();
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        // A file we wrote ends every line.
        if (end == std::string::npos || !ParseLine(std::string_view(text).substr(start, end - start), now)) {
            uidls_.clear();
            return posix::Error(EINVAL, "uidl/" + name_ + " is damaged");
        }
        start = end + 1;
    }
    loadedCount_ = uidls_.size();
    loaded_ = true;
    return {};
}

bool UidlStore::Contains(std::string_view uidl, int64_t size) const
{
    auto it = uidls_.find(std::string(uidl));
    return it != uidls_.end() && (it->second.size == kUnknownSize || it->second.size == size);
}

void UidlStore::Add(std::string_view uidl, int64_t size, const std::optional<ContentHash>& hash,
                    std::time_t firstSeen)
{
    auto [it, added] = uidls_.try_emplace(std::string(uidl));
    Entry& entry = it->second;
    dirty_ = true;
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
    it->second = Entry{size, now, {}, Kind::Baseline, true, false};
    dirty_ = true;
}

bool UidlStore::Expired(std::string_view uidl, int days, std::time_t now) const
{
    auto it = uidls_.find(std::string(uidl));
    if (days <= 0 || it == uidls_.end() || it->second.kind == Kind::Baseline)
        return false;
    return now - it->second.firstSeen >= static_cast<std::time_t>(days) * 86400;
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
    auto it = uidls_.find(std::string(uidl));
    if (it == uidls_.end() || it->second.seen)
        return;
    it->second.seen = true;
    if (it->second.loaded)
        ++loadedSeen_;
}

void UidlStore::Prune()
{
    if (std::erase_if(uidls_, [](const auto& item) { return !item.second.seen; }) > 0)
        dirty_ = true;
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
    for (const auto& [uidl, entry] : uidls_) {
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
