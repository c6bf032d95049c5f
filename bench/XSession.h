#pragma once
// A private X server for the GUI benchmarks: Xvfb with openbox, as a desktop
// would have them, and a connection of ours that watches top-level windows
// being mapped and unmapped. The user's clicks and keys go through xdotool
// (real input events through XTest, which Qt cannot tell from a person's).
//
// One thread drives a session. Times are taken when our connection reads
// the event, so a measurement must keep turning the session (Turn) while
// the thing it measures runs.

#include <XDesktop.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct _XDisplay;

namespace bench {

using Clock = std::chrono::steady_clock;

class XSession {
public:
    // Starts a private desktop (Xvfb with openbox, logging to `logDir`) and
    // connects to it. Sets DISPLAY for this process and its children.
    // nullptr with *error set on failure.
    static std::unique_ptr<XSession> Start(const std::string& logDir, std::string* error);
    ~XSession();
    XSession(const XSession&) = delete;
    XSession& operator=(const XSession&) = delete;

    struct Change {
        unsigned long window = 0;
        std::string name;  // _NET_WM_NAME or WM_NAME when it was mapped
        bool mapped = false;
        Clock::time_point at;
    };

    // Reads what the server has to say, waiting up to `timeout` for it, or
    // for `otherFd` (when not -1) to become readable; true in that case.
    bool Turn(std::chrono::milliseconds timeout, int otherFd = -1);
    // The first window named `name` that was mapped at or after `since`.
    std::optional<Change> MappedSince(const std::string& name, Clock::time_point since) const;
    // The first window of any name mapped at or after `since`, and whether
    // `window` was unmapped at or after `since`.
    std::optional<Change> AnyMappedSince(Clock::time_point since) const;
    bool UnmappedSince(unsigned long window, Clock::time_point since) const;
    // Turns the session until `name` is mapped (after `since`) or the
    // deadline passes.
    std::optional<Change> AwaitMapped(const std::string& name, Clock::time_point since,
                                      Clock::time_point deadline);

    // Where the content area's left-top of `window` is on the screen, once
    // the window manager has framed it and left it in one place.
    [[nodiscard]] bool AwaitSettled(unsigned long window, Clock::time_point deadline, int* x, int* y);

    // xdotool: `mousemove --sync x y`, `click 1`, `key names...`. False when
    // xdotool failed.
    [[nodiscard]] bool MoveMouse(int x, int y);
    [[nodiscard]] bool Click();
    [[nodiscard]] bool Keys(const std::vector<std::string>& names);

private:
    XSession() = default;
    void Track(unsigned long window);
    void Record(unsigned long window, bool mapped);
    std::string NameOf(unsigned long window);
    bool Xdotool(std::vector<std::string> args);

    std::string logDir_;
    std::unique_ptr<fixture::XDesktop> desktop_;  // outlives x_
    _XDisplay* x_ = nullptr;
    std::vector<Change> changes_;
    std::vector<unsigned long> mapped_;  // windows now mapped, as we saw them
};

}  // namespace bench
