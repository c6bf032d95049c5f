// The Qt backend under a real X server and a reparenting window manager
// (Xvfb and openbox, started here): stacking and the content area's place.
#include "QtTestSupport.h"

#include <XDesktop.h>

#include <QTest>
#include <QWidget>
#include <QWindow>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

namespace display::qt::testing {
namespace {

using namespace std::chrono_literals;

// One private desktop for the suite.
class X11Session : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Without the programs desktop_ stays null and SetUp skips each test.
        if (!fixture::XDesktop::Installed())
            return;
        desktop_ = fixture::XDesktop::Start("", 1024, 768, &error_);
        // Qt reads this variable when the QApplication is constructed, so it has to be set before
        // the first test asks for QtDisplay().
        if (desktop_)
            setenv("QT_QPA_PLATFORM", "xcb", 1);
    }

    static void TearDownTestSuite()
    {
        EndQtDisplay();  // before its server goes away
        desktop_.reset();
    }

    void SetUp() override
    {
        if (!fixture::XDesktop::Installed())
            GTEST_SKIP() << "Xvfb or openbox is not installed";
        // Programs that are missing skip the test, but a desktop that was installed and did not
        // start is a failure, reported with the text Start left in error_.
        ASSERT_TRUE(desktop_) << error_;
        // A connection of the test's own, apart from Qt's, so that positions and stacking come
        // from the server and not from what Qt believes. A null name means the server named by
        // DISPLAY.
        x_ = XOpenDisplay(nullptr);
        ASSERT_NE(x_, nullptr);
    }

    void TearDown() override
    {
        // TearDown also runs after a skipped or failed SetUp, when there may be no connection to
        // close.
        if (x_ != nullptr)
            XCloseDisplay(x_);
    }

    // Our top-level client windows as openbox stacks them, bottom first.
    std::vector<Window> Stacking()
    {
        Atom type;
        int format;
        unsigned long count = 0, rest;
        unsigned char* data = nullptr;
        // The window manager keeps this list on the root window. If the property is missing, count
        // stays 0 and the result is empty, so a caller that polls simply tries again. The length
        // 1024 counts 32-bit units, which here means windows.
        XGetWindowProperty(x_, DefaultRootWindow(x_), XInternAtom(x_, "_NET_CLIENT_LIST_STACKING", False), 0,
                           1024, False, XA_WINDOW, &type, &format, &count, &rest, &data);
        std::vector<Window> windows;
        // Xlib hands out 32-bit property items as an array of longs, which is why the data can be
        // read as Window values.
        for (unsigned long i = 0; i < count; ++i)
            windows.push_back(reinterpret_cast<Window*>(data)[i]);
        if (data != nullptr)
            XFree(data);
        return windows;
    }

    QPoint ContentOnScreen(Window window)
    {
        int x = 0, y = 0;
        Window child;
        // Translates the window's own origin to the root window. This gives its place on the
        // screen even when it sits inside a frame, where its position relative to its parent would
        // say little.
        XTranslateCoordinates(x_, window, DefaultRootWindow(x_), 0, 0, &x, &y, &child);
        return QPoint(x, y);
    }

    // Where the window manager's frame around `window` sits.
    QPoint FrameOnScreen(Window window) { return ContentOnScreen(fixture::ParentOf(x_, window)); }

    // Waits in three stages: the widget exists, the server has exposed its window, and the window
    // manager lists it.
    void ShowAndWait(Display& display, WindowId id)
    {
        display.ShowWindow(id);
        ASSERT_TRUE(PumpUntil([&] { return WindowWidget(display, id) != nullptr; }));
        QWidget* widget = WindowWidget(display, id);
        ASSERT_TRUE(PumpUntil(
            [&] { return widget->windowHandle() != nullptr && widget->windowHandle()->isExposed(); }));
        const Window window = WindowWidget(display, id)->winId();
        // Being exposed is not enough: the manager updates its list on its own, and the tests
        // compare stacking orders read from that list.
        ASSERT_TRUE(PumpUntil([&] {
            for (Window managed : Stacking())
                if (managed == window)
                    return true;
            return false;
        }));
    }

    static inline std::unique_ptr<fixture::XDesktop> desktop_;
    static inline std::string error_;
    ::Display* x_ = nullptr;
};

// Our windows in the window manager's stacking order, bottom first.
std::vector<WindowId> OrderOf(const std::vector<Window>& stacking, const std::map<Window, WindowId>& ours)
{
    std::vector<WindowId> order;
    for (Window window : stacking) {
        // Windows not in the map are left out, so others on the desktop do not disturb the
        // comparison. With windows a, b, c stacked and only a = 1 and c = 3 known, the result is
        // {1, 3}.
        auto it = ours.find(window);
        if (it != ours.end())
            order.push_back(it->second);
    }
    return order;
}

// The editor (E), the status window (S) and a window of someone else's (O),
// shown in an order that stacks them as `before`; then S goes behind E.
TEST_F(X11Session, SendBehindStacksDirectlyBehindTheFrontWindow)
{
    enum : WindowId { E = 1, S = 2, O = 3 };
    struct Case {
        const char* what;
        std::vector<WindowId> before, after;
    };
    // Both lists run from bottom to top. In the first case S starts at the bottom and must rise
    // over O to lie right under E; in the second it must sink below E while O stays on top; in the
    // third nothing may change.
    const Case cases[] = {
        {"front on top, another window between", {S, O, E}, {O, S, E}},
        {"behind window above the front", {E, S, O}, {S, E, O}},
        {"already right behind, another window above", {S, E, O}, {S, E, O}},
    };
    Display& display = QtDisplay();
    Recorder recorder;
    WindowId base = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Gives each case its own ids: 11 to 13, then 21 to 23, then 31 to 33.
        base += 10;
        display.CreateWindow(base + E,
                             WindowDesc{R(100, 100, 510, 310), "Corvane", WindowLook::Titled, false},
                             recorder.Sink());
        display.CreateWindow(base + S,
                             WindowDesc{R(520, 100, 810, 310), "MailWindow", WindowLook::Bordered, false},
                             recorder.Sink());
        display.CreateWindow(base + O, WindowDesc{R(300, 150, 700, 400), "other", WindowLook::Titled, true},
                             recorder.Sink());
        std::map<Window, WindowId> ours;
        for (WindowId id : c.before) {
            ShowAndWait(display, base + id);
            // Maps the X window to plain E, S or O without the base, so the order read back
            // compares directly with the case's lists.
            ours[WindowWidget(display, base + id)->winId()] = id;
        }
        // The starting order must be reached first, or the order after SendBehind would prove
        // nothing.
        ASSERT_TRUE(PumpUntil([&] { return OrderOf(Stacking(), ours) == c.before; })) << "set-up";

        display.SendBehind(base + S, base + E);
        EXPECT_TRUE(PumpUntil([&] { return OrderOf(Stacking(), ours) == c.after; }));
        PumpFor(200ms);  // and it stays so: nothing else is raised later
        EXPECT_EQ(OrderOf(Stacking(), ours), c.after);
        for (WindowId id : {E, S, O})
            display.DestroyWindow(base + id);
        // O is destroyed last, so its widget being gone means the other two commands have run as
        // well.
        ASSERT_TRUE(PumpUntil([&] { return WindowWidget(display, base + O) == nullptr; }));
    }
}

TEST_F(X11Session, MovesSpeakOfTheContentArea)
{
    Display& display = QtDisplay();
    Recorder recorder;
    display.CreateWindow(1, WindowDesc{R(100, 100, 510, 310), "Corvane", WindowLook::Titled, false},
                         recorder.Sink());
    ShowAndWait(display, 1);
    const Window window = WindowWidget(display, 1)->winId();
    EXPECT_TRUE(PumpUntil([&] { return ContentOnScreen(window) == QPoint(100, 100); }))
        << "content at " << ContentOnScreen(window).x() << "," << ContentOnScreen(window).y();
    // Read only after the content has settled at (100, 100), so that frame and content belong to
    // the same placement.
    const QPoint frame = FrameOnScreen(window);
    EXPECT_NE(frame, QPoint(100, 100));  // the title bar is above the content

    display.MoveWindow(1, 200, 150);
    EXPECT_TRUE(PumpUntil([&] { return ContentOnScreen(window) == QPoint(200, 150); }));

    // The window manager moves the frame, as when the user drags it.
    recorder.Clear();
    // The recorder was cleared just above, so a Moved event from the program's own MoveWindow
    // cannot pass for the window manager's.
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(x_, "_NET_MOVERESIZE_WINDOW", False);
    event.xclient.format = 32;
    // Bits 8 and 9 say that x and y are given. Width and height are not flagged, so the window
    // keeps its size. With north-west gravity the position is that of the frame's corner, not the
    // content's.
    event.xclient.data.l[0] = NorthWestGravity | (1 << 8) | (1 << 9) | (2 << 12);  // x, y, from a pager
    event.xclient.data.l[1] = 300;
    event.xclient.data.l[2] = 250;
    // Such a request goes to the root window with these two masks, which is how it reaches the
    // window manager.
    XSendEvent(x_, DefaultRootWindow(x_), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    // Xlib buffers requests, and the wait below looks only at the recorder. Without the flush the
    // message could stay in the buffer.
    XFlush(x_);
    auto moved = [&] {
        for (const Event& e : recorder.All())
            if (e.kind == EventKind::Moved)
                return true;
        return false;
    };
    ASSERT_TRUE(PumpUntil(moved));
    ASSERT_TRUE(PumpUntil([&] { return FrameOnScreen(window) == QPoint(300, 250); }));
    PumpFor(100ms);
    // A move may be reported in several steps, so the last Moved event is the one that has to
    // match the final place.
    Event last;
    for (const Event& e : recorder.All())
        if (e.kind == EventKind::Moved)
            last = e;
    EXPECT_EQ(QPoint(static_cast<int>(last.x), static_cast<int>(last.y)), ContentOnScreen(window));
    // (300, 250) is the frame's corner. An event that gave this would be speaking of the frame and
    // not of the content inside it.
    EXPECT_NE(QPoint(static_cast<int>(last.x), static_cast<int>(last.y)), QPoint(300, 250));
    display.DestroyWindow(1);
    EXPECT_TRUE(PumpUntil([&] { return WindowWidget(display, 1) == nullptr; }));
}

}  // namespace
}  // namespace display::qt::testing
