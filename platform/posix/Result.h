#pragma once
// The one way our internal functions report a failure: a Result holds a
// value or an error, and cannot be dropped unnoticed ([[nodiscard]]).
//
// The default error is posix::Error: an errno value where the system gave
// one and our own words, which name the step and the file but never hold a
// secret or text from a server. A layer with richer failures (the POP3
// client's) uses its own error type in the same template.
//
// Asking a Result for what it does not hold (the value of a failure, the
// failure of a value) is a programming error: it aborts with a message,
// never throws.
//
// TRY(expression) passes a failure on: in a function that returns a Result
// with the same error type, it evaluates `expression` (a Result), returns
// its failure from the function where it failed, and otherwise is its value
// (nothing for a Result<void>). It is a GNU statement expression, which gcc
// and clang both take.
//
// Not thread-safe, like any value.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <variant>

namespace posix {

struct Error {
    Error() = default;
    explicit Error(int errorCode, std::string words = {}) : code(errorCode), what(std::move(words)) {}

    int code = 0;      // errno, or 0 where none applies
    std::string what;  // the whole story in our words (the step, the file,
                       // the reason), or empty where the code says it all
    std::string Message() const { return what.empty() ? std::string(std::strerror(code)) : what; }
};

// An Error from errno as it stands now; `about` (the step and the file),
// when given, comes before the system's words for it.
inline Error LastError(const std::string& about = {})
{
    const int code = errno;
    return Error(code, about.empty() ? std::string() : about + ": " + std::strerror(code));
}

// A failure of a call that gives the errno value alone, in our words:
// `about` (the step and the file) before the system's words for its code.
inline Error Explained(const Error& failure, const std::string& about)
{
    return Error(failure.code, about + ": " + std::strerror(failure.code));
}

namespace detail {

[[noreturn]] inline void ResultMisused(const char* what)
{
    std::fprintf(stderr, "posix::Result: %s\n", what);
    std::abort();
}

}  // namespace detail

template <typename T = void, typename E = Error>
class [[nodiscard]] Result {
public:
    Result(T value) : value_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit, as a return
    Result(E error) : value_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

    bool Ok() const { return value_.index() == 0; }
    explicit operator bool() const { return Ok(); }
    // Only when Ok().
    T& Value() { return Held<0>("Value() of a failure"); }
    const T& Value() const { return Held<0>("Value() of a failure"); }
    T TakeValue() { return std::move(Held<0>("TakeValue() of a failure")); }
    // The value, or `fallback` on failure: for callers to whom the reason
    // does not matter.
    T ValueOr(T fallback) const { return Ok() ? std::get<0>(value_) : std::move(fallback); }
    // Only when !Ok().
    const E& Failure() const { return Held<1>("Failure() of a value"); }
    E TakeFailure() { return std::move(Held<1>("TakeFailure() of a value")); }

private:
    template <size_t I>
    auto& Held(const char* misuse)
    {
        if (auto* held = std::get_if<I>(&value_))
            return *held;
        detail::ResultMisused(misuse);
    }
    template <size_t I>
    const auto& Held(const char* misuse) const
    {
        if (const auto* held = std::get_if<I>(&value_))
            return *held;
        detail::ResultMisused(misuse);
    }

    std::variant<T, E> value_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    Result(E error) : error_(std::move(error)), failed_(true) {}  // NOLINT: implicit, as a return

    bool Ok() const { return !failed_; }
    explicit operator bool() const { return Ok(); }
    // Only when !Ok().
    const E& Failure() const { return error_; }
    E TakeFailure() { return std::move(error_); }

private:
    E error_{};
    bool failed_ = false;
};

namespace detail {

template <typename T, typename E>
T TakeTried(Result<T, E>&& tried)
{
    return tried.TakeValue();
}

template <typename E>
void TakeTried(Result<void, E>&&)
{
}

}  // namespace detail

}  // namespace posix

// NOLINTNEXTLINE(cppcoreguidelines-macro-usage): a function cannot return from its caller
#define TRY(expression)                                                                                      \
    ({                                                                                                       \
        auto corvane_tried_ = (expression);                                                                  \
        if (!corvane_tried_.Ok())                                                                            \
            return corvane_tried_.TakeFailure();                                                             \
        ::posix::detail::TakeTried(std::move(corvane_tried_));                                               \
    })
