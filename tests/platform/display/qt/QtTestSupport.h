#pragma once
// Shared pieces of the Qt backend's tests: the process's one Qt display, a
// sink that records events, and an event pump with a deadline.

#include <display/Display.h>
#include <display/qt/QtDisplay.h>
#include <display/qt/QtTestAccess.h>

#include <QAbstractItemView>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMenu>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace display::qt::testing {

// Qt wants a runtime directory; without XDG_RUNTIME_DIR it makes
// /tmp/runtime-<user> and leaves it behind. The tests get a private one that
// goes with the process.
inline void UsePrivateRuntimeDir()
{
    if (std::getenv("XDG_RUNTIME_DIR") != nullptr)
        return;
    static char made[] = "/tmp/corvane-qt-runtime-XXXXXX";
    if (mkdtemp(made) == nullptr)
        return;
    std::atexit([] { std::filesystem::remove_all(made); });
    setenv("XDG_RUNTIME_DIR", made, 1);
}

inline std::unique_ptr<Display>& QtDisplayHolder()
{
    static std::unique_ptr<Display> display;
    return display;
}

// A Qt display on the calling (main) thread: on the offscreen platform
// unless the test chose another one before. Without one no test can run.
inline std::unique_ptr<Display> MakeQtDisplay()
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    UsePrivateRuntimeDir();
    auto created = Create();
    if (!created) {
        ADD_FAILURE() << "no Qt display: " << created.Failure().Message();
        std::abort();
    }
    return created.TakeValue();
}

// The process's Qt display, made on first use.
inline Display& QtDisplay()
{
    std::unique_ptr<Display>& display = QtDisplayHolder();
    if (display == nullptr)
        display = MakeQtDisplay();
    return *display;
}

// Ends the Qt display and its QApplication (before its X server goes).
inline void EndQtDisplay()
{
    QtDisplayHolder().reset();
}

// Turns the Qt event loop until `done` holds or the deadline passes.
template <class Predicate>
[[nodiscard]] bool PumpUntil(Predicate done, std::chrono::milliseconds deadline = std::chrono::seconds(5))
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > deadline.count())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Turns the loop for a while, for checks that nothing arrives.
inline void PumpFor(std::chrono::milliseconds span)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < span.count())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Opens a menu field's pop-up with a click on its button and acts in it
// once it shows; closes it then if it is still open. The pop-up runs its own
// loop until it closes, or until the deadline closes it. False when
// `inside` never ran.
inline bool WithMenuOpenOn(Display& display, ViewId field,
                           const std::function<void(QAbstractItemView* list)>& inside)
{
    QMenu* menu = MenuOf(display, field);
    if (menu == nullptr)
        return false;
    bool ran = false;
    QTimer act, deadline;
    act.setSingleShot(true);
    deadline.setSingleShot(true);
    QObject::connect(&act, &QTimer::timeout, [&] {
        if (!menu->isVisible())
            return act.start(10);
        inside(MenuList(display, field));
        ran = true;
        if (menu->isVisible())
            menu->close();
    });
    QObject::connect(&deadline, &QTimer::timeout, [menu] { menu->close(); });
    act.start(10);
    deadline.start(5000);
    QTest::mouseClick(InputWidget(display, field), Qt::LeftButton);
    return ran;
}

// The labels of a menu field's items, in order.
inline QStringList MenuLabels(Display& display, ViewId field)
{
    QStringList labels;
    QAbstractItemView* list = MenuList(display, field);
    for (int row = 0; list != nullptr && row < list->model()->rowCount(); ++row)
        labels << list->model()->index(row, 0).data().toString();
    return labels;
}

// Records every event a window's sink receives; thread-safe like a real sink.
class Recorder {
public:
    EventSink Sink()
    {
        return [this](const Event& event) {
            std::lock_guard lock(mutex_);
            events_.push_back(event);
        };
    }
    // The events about views (input), without moves and activation changes.
    std::vector<Event> ViewEvents()
    {
        std::lock_guard lock(mutex_);
        std::vector<Event> out;
        for (const Event& event : events_)
            if (event.view != 0)
                out.push_back(event);
        return out;
    }
    std::vector<Event> All()
    {
        std::lock_guard lock(mutex_);
        return events_;
    }
    void Clear()
    {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<Event> events_;
};

inline Rect R(float left, float top, float right, float bottom)
{
    return Rect{left, top, right, bottom};
}

}  // namespace display::qt::testing
