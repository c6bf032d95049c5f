/*
 * Keeps the list of messages already fetched from one mailbox in a small text file. Load() reads
 * it, Contains() answers from memory, Add() and MarkSeen() record what the current check met,
 * Prune() drops the rest and Save() writes the file back. Load() must succeed before Save() will
 * write, and Prune() relies on the marks made since that Load(). HashHex() supplies the file name,
 * and the mailbox lock uses it too.
 */
#include "UidlStore.h"

#include <mail/pop3/Base64.h>
#include <posix/AtomicFile.h>

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <openssl/evp.h>

namespace maild {

namespace {

int HexValue(char c)
{
    // Upper-case digits are refused.
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Turns pairs of digits into bytes: "414a" gives 4 << 4 | 1 = 0x41 and then 0x4a, the text "AJ".
// On a bad digit `out` holds the part decoded so far, so callers must discard it.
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

// "<hex>" or "<hex> <size>".
bool ParseLine(std::string_view line, std::string* uidl, int64_t* size)
{
    size_t space = line.find(' ');
    *size = UidlStore::kUnknownSize;
    if (space != std::string_view::npos) {
        std::string_view number = line.substr(space + 1);
        auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), *size);
        // The number must fill the rest of the line: "3131 512" is accepted, "3131 512x" and "3131
        // " are not. Negative values are refused, so a written -1 cannot pass for kUnknownSize.
        if (ec != std::errc() || end != number.data() + number.size() || *size < 0)
            return false;
        line = line.substr(0, space);
    }
    return FromHex(line, uidl);
}

}  // namespace

std::string HashHex(std::initializer_list<std::string_view> parts)
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    bool first = true;
    // The separator keeps {"ab", "c"} and {"a", "bc"} apart. Changing it or the digest would
    // change the file names, and lists saved earlier would no longer be found.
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

posix::Result<> UidlStore::Load(int dirFd, std::string_view server, std::string_view user)
{
    uidls_.clear();
    seen_.clear();
    // Stays false on each error return below, which is what makes Save() refuse.
    loaded_ = false;
    // A duplicate of its own lets the store save later even if the caller has closed `dirFd`.
    dir_.Reset(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
    if (!dir_.Valid())
        return posix::LastError("the settings directory");
    name_ = HashHex({server, user});
    posix::Result<std::string> read = posix::ReadFileAt(dir_.Get(), name_, kMaxFileBytes);
    // No file yet is a valid empty list, so Save() may create it.
    if (!read && read.Failure().code == ENOENT) {
        loaded_ = true;
        return {};
    }
    if (!read)
        return posix::Error(read.Failure().code, "uidl/" + name_ + ": " + read.Failure().Message());
    const std::string& text = read.Value();
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        std::string uidl;
        int64_t size = 0;
        // A file we wrote ends every line.
        if (end == std::string::npos ||
            !ParseLine(std::string_view(text).substr(start, end - start), &uidl, &size)) {
            uidls_.clear();
            return posix::Error(EINVAL, "uidl/" + name_ + " is damaged");
        }
        uidls_[std::move(uidl)] = size;
        start = end + 1;
    }
    loaded_ = true;
    return {};
}

bool UidlStore::Contains(std::string_view uidl, int64_t size) const
{
    auto it = uidls_.find(std::string(uidl));
    // An entry without a size matches any size. One stored with 512 does not match 513, so that
    // message counts as new.
    return it != uidls_.end() && (it->second == kUnknownSize || it->second == size);
}

void UidlStore::Add(std::string_view uidl, int64_t size)
{
    uidls_[std::string(uidl)] = size;
    // Marked as seen as well, or Prune() at the end of the same check would drop it.
    seen_.insert(std::string(uidl));
}

void UidlStore::MarkSeen(std::string_view uidl)
{
    seen_.insert(std::string(uidl));
}

void UidlStore::Prune()
{
    // Without any marks this empties the list. erase() returns the next entry, so the loop goes on
    // safely after a removal.
    for (auto it = uidls_.begin(); it != uidls_.end();)
        it = seen_.count(it->first) != 0 ? std::next(it) : uidls_.erase(it);
}

posix::Result<> UidlStore::Save() const
{
    if (!loaded_)
        return posix::Error(EINVAL, "the list of fetched messages was not read, so it is not replaced");
    std::string text;
    // The map has no fixed order, and Load() does not depend on one.
    for (const auto& [uidl, size] : uidls_) {
        text += mail::pop3::EncodeHex(uidl);
        // An unknown size is left out, so the line reads back as unknown.
        if (size != kUnknownSize)
            text += " " + std::to_string(size);
        text += "\n";
    }
    if (auto written = posix::WriteFileAt(dir_.Get(), name_, text); !written)
        return written.Failure().AsError();
    return {};
}

}  // namespace maild
