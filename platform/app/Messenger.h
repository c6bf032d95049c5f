#pragma once
// BMessenger: a handle for posting to a looper that may be gone.
//
// It shares the looper's control block, so posting after the looper has quit
// fails with B_BAD_PORT_ID and never touches the destroyed object.

#include <app/Looper.h>

#include <memory>

class BMessenger {
public:
    BMessenger() = default;
    // `handler` is a looper, or a handler that belongs to one.
    explicit BMessenger(const BHandler* handler);

    // True while the target's looper still accepts messages.
    bool IsValid() const;
    // Any thread. B_OK, B_BAD_PORT_ID when the looper is gone or was never set.
    status_t SendMessage(uint32 what) const;
    status_t SendMessage(const BMessage* message) const;

private:
    std::shared_ptr<app::detail::Port> fPort;
    BHandler* fHandler = nullptr;  // nullptr: the looper itself
};
