#pragma once
// JSON that may hold tokens: every block it allocates (its strings, the
// parser's buffer, objects and arrays) is overwritten when it is freed, so
// a token endpoint's answer or the token file leaves no copy in freed heap.
//
// Read its strings with get_ref<const SecretJson::string_t&>() and copy them
// into a mail::Secret; get<std::string>() would make an ordinary copy.

#include <mail/Secret.h>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <new>
#include <string>
#include <string_view>
#include <vector>
#include <string.h>

namespace mail::oauth {

template <typename T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() noexcept = default;
    template <typename U>
    WipingAllocator(const WipingAllocator<U>&) noexcept  // NOLINT: rebinding
    {
    }
    T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
    void deallocate(T* p, size_t n) noexcept
    {
        ::explicit_bzero(static_cast<void*>(p), n * sizeof(T));
        ::operator delete(static_cast<void*>(p));
    }
    template <typename U>
    bool operator==(const WipingAllocator<U>&) const noexcept
    {
        return true;
    }
};

using WipedString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;
using SecretJson = nlohmann::basic_json<std::map, std::vector, WipedString, bool, std::int64_t, std::uint64_t,
                                        double, WipingAllocator>;

// The text of `object[name]` when it is a string; empty otherwise. Never throws.
inline Secret SecretField(const SecretJson& object, const char* name)
{
    auto it = object.find(name);
    if (it == object.end() || !it->is_string())
        return {};
    const WipedString& text = it->get_ref<const WipedString&>();
    return Secret(std::string_view(text.data(), text.size()));
}

// The same as an ordinary string, for fields that are no secret.
inline std::string TextField(const SecretJson& object, const char* name)
{
    auto it = object.find(name);
    if (it == object.end() || !it->is_string())
        return {};
    const WipedString& text = it->get_ref<const WipedString&>();
    return std::string(text.data(), text.size());
}

}  // namespace mail::oauth
