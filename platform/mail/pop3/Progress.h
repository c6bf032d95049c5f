#pragma once
// How far a fetch is, for a progress display.

#include <cstdint>
#include <functional>

namespace mail::pop3 {

struct Progress {
    int32_t message = 0;  // 1-based, 0 before the first
    int32_t messages = 0;
    int64_t bytes = 0;
    int64_t totalBytes = 0;
};

using ProgressFn = std::function<void(const Progress&)>;

}  // namespace mail::pop3
