/*
 * Shows a message box through the current display, either blocking the caller until OK is pressed
 * or returning at once. Both Go variants hand a callback to Open and then delete the alert, so it
 * must come from new and must not be touched afterwards.
 */
#include <interface/Alert.h>

#include <app/Looper.h>
#include <app/Port.h>
#include <display/Display.h>
#include <interface/Window.h>

#include <condition_variable>
#include <memory>
#include <mutex>

BAlert::BAlert(const char* title, const char* text, const char* button0, const char*, const char*,
               button_width width, button_spacing spacing, alert_type type)
    : fTitle(title != nullptr ? title : ""),
      fText(text != nullptr ? text : ""),
      fButton(button0 != nullptr ? button0 : "OK"),
      fWidth(width),
      fSpacing(spacing),
      fType(type)
{
}

void BAlert::Open(bool waits, std::function<void()> onOk)
{
    // Without a display the callback runs at once on this thread, so the blocking Go finds done
    // already set and returns 0 instead of hanging.
    display::Display* screen = display::Current().ValueOr(nullptr);
    if (screen == nullptr) {
        onOk();
        return;
    }
    auto* window = dynamic_cast<BWindow*>(BLooper::LooperForThread());
    const display::AlertKind kind = fType == B_WARNING_ALERT || fType == B_STOP_ALERT
                                        ? display::AlertKind::Warning
                                        : display::AlertKind::Info;
    screen->OpenAlert(interface::detail::NextDisplayId(), window ? window->DisplayId() : 0, fTitle, fText,
                      kind, waits, std::move(onOk));
}

int32 BAlert::Go()
{
    struct Wait {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    // Shared with the callback, which may still be releasing the lock when the waiter returns; a
    // Wait on this thread's stack could be gone by then.
    auto wait = std::make_shared<Wait>();
    BLooper* looper = BLooper::LooperForThread();
    std::shared_ptr<app::detail::Port> port = looper != nullptr ? looper->Port() : nullptr;
    if (port)
        port->BeginUserWait();
    // The wait ends when OK is pressed, not when this thread wakes: in
    // between, the looper is busy (its handler goes on), never idle.
    Open(true, [wait, port] {
        if (port)
            port->EndUserWait();
        std::lock_guard lock(wait->mutex);
        wait->done = true;
        wait->cv.notify_all();
    });
    {
        std::unique_lock lock(wait->mutex);
        wait->cv.wait(lock, [&] { return wait->done; });
    }
    delete this;
    return 0;
}

status_t BAlert::Go(BInvoker*)
{
    Open(false, [] {});
    delete this;
    return B_OK;
}
