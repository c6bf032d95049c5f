#pragma once
// A password or token in memory: its bytes are overwritten when it goes
// away, is reassigned or moved from, so a freed heap block or a later core
// image does not hold it. Copies are secrets of their own.
//
// Not thread-safe, like std::string.

#include <string>
#include <string_view>
#include <string.h>

namespace mail {

class Secret {
public:
    Secret() = default;
    Secret(std::string_view value) { Append(value); }  // NOLINT: a secret from its text
    Secret(const char* value) : Secret(std::string_view(value)) {}
    Secret(const std::string& value) : Secret(std::string_view(value)) {}
    Secret(const Secret& other) { Append(other.View()); }
    Secret(Secret&& other) noexcept
    {
        Append(other.View());
        other.Wipe();
    }
    Secret& operator=(const Secret& other)
    {
        if (this != &other) {
            Wipe();
            Append(other.View());
        }
        return *this;
    }
    Secret& operator=(Secret&& other) noexcept
    {
        if (this != &other) {
            Wipe();
            Append(other.View());
            other.Wipe();
        }
        return *this;
    }
    ~Secret() { Wipe(); }

    std::string_view View() const { return value_; }
    const char* CStr() const { return value_.c_str(); }
    size_t Size() const { return value_.size(); }
    bool Empty() const { return value_.empty(); }

    // Appends without leaving a copy behind: a buffer that must grow is
    // replaced by a larger one and the old one overwritten first.
    void Append(std::string_view more)
    {
        if (value_.size() + more.size() > value_.capacity())
            Reserve((value_.size() + more.size()) * 2);
        value_.append(more);
    }
    // Makes room for `bytes` in all, the same way.
    void Reserve(size_t bytes)
    {
        if (bytes <= value_.capacity())
            return;
        std::string larger;
        larger.reserve(bytes);
        larger.append(value_);
        Wipe();
        value_.swap(larger);
    }
    void Wipe()
    {
        ::explicit_bzero(value_.data(), value_.capacity());
        value_.clear();
    }

private:
    std::string value_;
};

}  // namespace mail
