// The Qt backend's windows, alerts, command queue and main loop on the
// offscreen platform.
#include "QtTestSupport.h"

#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <thread>

namespace display::qt::testing {
namespace {

using namespace std::chrono_literals;

// The rect holds edges, not a size, as the first test's numbers show. The last field is false for
// each window made here, and that same test expects such a window to have equal minimum and
// maximum sizes.
WindowDesc Desc(Rect frame, WindowLook look = WindowLook::Titled)
{
    return WindowDesc{frame, "w", look, false};
}

// Tells whether an event of this kind was recorded, not how often: it stops at the first match,
// and an empty list gives false.
bool Has(const std::vector<Event>& events, EventKind kind)
{
    for (const Event& event : events)
        if (event.kind == kind)
            return true;
    return false;
}

TEST(QtWindows, ContentAreaIsTheFrameAndKeepsItsSize)
{
    Display& display = QtDisplay();
    Recorder recorder;
    display.CreateWindow(1, Desc(R(100, 100, 510, 310)), recorder.Sink());
    display.ShowWindow(1);
    // The widget is built only when the queued commands run, so the pointer has to be looked up
    // after this wait, not straight after CreateWindow.
    ASSERT_TRUE(PumpUntil([&] { return WindowWidget(display, 1) != nullptr; }));
    QWidget* window = WindowWidget(display, 1);
    // Right minus left is 510 - 100 = 410 and bottom minus top is 310 - 100 = 210.
    EXPECT_EQ(window->geometry(), QRect(100, 100, 410, 210));
    EXPECT_EQ(window->minimumSize(), window->maximumSize());  // not resizable

    display.MoveWindow(1, 250.0f, 30.0f);
    ASSERT_TRUE(PumpUntil([&] { return window->geometry().topLeft() == QPoint(250, 30); }));
    EXPECT_EQ(window->size(), QSize(410, 210));
    display.DestroyWindow(1);
    // Wait for the window to be gone before returning: its sink belongs to the local recorder, and
    // the next tests use id 1 again.
    ASSERT_TRUE(PumpUntil([&] { return WindowWidget(display, 1) == nullptr; }));
}

TEST(QtWindows, CloseBoxAsksAndLeavesTheDecisionToTheProgram)
{
    Display& display = QtDisplay();
    Recorder titled, bordered;
    display.CreateWindow(1, Desc(R(100, 100, 510, 310)), titled.Sink());
    display.CreateWindow(2, Desc(R(520, 100, 810, 310), WindowLook::Bordered), bordered.Sink());
    display.ShowWindow(1);
    display.ShowWindow(2);
    // Window 2 was created and shown last, so once its widget exists the commands for window 1
    // have run too.
    ASSERT_TRUE(PumpUntil([&] { return WindowWidget(display, 2) != nullptr; }));
    EXPECT_TRUE(WindowWidget(display, 2)->windowFlags() & Qt::FramelessWindowHint);

    WindowWidget(display, 1)->close();
    WindowWidget(display, 2)->close();  // no close box: not the user's to ask
    ASSERT_TRUE(PumpUntil([&] { return Has(titled.All(), EventKind::CloseRequested); }));
    // An event that must not come cannot be waited for, so the loop gets 50 ms in which a stray
    // one could still arrive.
    PumpFor(50ms);
    EXPECT_FALSE(Has(bordered.All(), EventKind::CloseRequested));
    EXPECT_TRUE(WindowWidget(display, 1)->isVisible());
    EXPECT_TRUE(WindowWidget(display, 2)->isVisible());
    display.DestroyWindow(1);
    display.DestroyWindow(2);
    ASSERT_TRUE(PumpUntil([&] { return WindowWidget(display, 2) == nullptr; }));
}

TEST(QtWindows, ActivationChangesAreReported)
{
    Display& display = QtDisplay();
    Recorder first, second;
    display.CreateWindow(1, Desc(R(0, 0, 100, 100)), first.Sink());
    display.CreateWindow(2, Desc(R(200, 0, 300, 100)), second.Sink());
    display.ShowWindow(1);
    display.ShowWindow(2);
    ASSERT_TRUE(PumpUntil([&] { return WindowWidget(display, 2) != nullptr; }));
    // Window 1 has to be active first; otherwise it would have nothing to lose when window 2 is
    // activated, and no Deactivated would follow.
    WindowWidget(display, 1)->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(WindowWidget(display, 1)));
    WindowWidget(display, 2)->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(WindowWidget(display, 2)));
    // The report may reach the recorder later than Qt marks window 2 active, so it is waited for
    // and not checked at once.
    ASSERT_TRUE(PumpUntil([&] { return Has(first.All(), EventKind::Deactivated); }));
    EXPECT_TRUE(Has(first.All(), EventKind::Activated));
    EXPECT_TRUE(Has(second.All(), EventKind::Activated));
    display.DestroyWindow(1);
    display.DestroyWindow(2);
    ASSERT_TRUE(PumpUntil([&] { return WindowWidget(display, 2) == nullptr; }));
}

TEST(QtWindows, NothingReachesTheSinkOnceTheWindowIsDestroyed)
{
    Display& display = QtDisplay();
    Recorder recorder;
    display.CreateWindow(1, Desc(R(0, 0, 200, 100)), recorder.Sink());
    ViewDesc field;
    field.kind = ViewKind::TextControl;
    field.label = "Name:";
    field.frame = R(0, 20, 200, 40);
    display.AddView(1, 10, field);
    display.ShowWindow(1);
    // The view is added to window 1 before the window is shown, so its input widget is the last
    // thing to wait for.
    ASSERT_TRUE(PumpUntil([&] { return InputWidget(display, 10) != nullptr; }));
    QWidget* window = WindowWidget(display, 1);
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    // The click puts the focus into the field. The typed text then stays an open edit, which is
    // the state in which destroying the window could still send something.
    QTest::mouseClick(InputWidget(display, 10), Qt::LeftButton);
    QTest::keyClicks(InputWidget(display, 10), "abc");  // in edit: a focus-out would commit

    display.DestroyWindow(1);
    ASSERT_TRUE(PumpUntil([&] { return WindowWidget(display, 1) == nullptr; }));
    PumpFor(50ms);
    EXPECT_FALSE(Has(recorder.All(), EventKind::TextCommitted));
    // Destroying the window removes its views as well; view 10 was not removed by a call of its
    // own.
    EXPECT_EQ(InputWidget(display, 10), nullptr);
}

TEST(QtWindows, CommandsFromAnotherThreadRunInIssueOrder)
{
    Display& display = QtDisplay();
    Recorder recorder;
    // This window is not shown at all: the commands must work on its views regardless.
    display.CreateWindow(1, Desc(R(0, 0, 200, 100)), recorder.Sink());
    ViewDesc report;
    report.kind = ViewKind::TextView;
    report.frame = R(0, 0, 200, 100);
    display.AddView(1, 20, report);
    constexpr int kCommands = 300;
    std::string expected;
    // Gives "0,1,2," and so on up to "299,": 10 pieces of 2 bytes, 90 of 3 and 200 of 4, 1090
    // bytes in all.
    for (int i = 0; i < kCommands; ++i)
        expected += std::to_string(i) + ",";
    std::thread writer([&display] {
        int32_t end = 0;
        for (int i = 0; i < kCommands; ++i) {
            const std::string piece = std::to_string(i) + ",";
            display.InsertText(20, end, piece);  // lands right only after every earlier piece
            // The writer keeps count of the end itself and does not ask the view. "0," goes in at
            // 0, "1," at 2, and "10," at 20 after ten pieces of two bytes.
            end += static_cast<int32_t>(piece.size());
        }
    });
    // Gives an empty string until the view exists, so it can be polled while the create and add
    // commands are still queued.
    auto text = [&] {
        QWidget* view = InputWidget(display, 20);
        return view == nullptr ? std::string()
                               : static_cast<QPlainTextEdit*>(view)->toPlainText().toStdString();
    };
    // Waits for the length alone, so pieces in the wrong order end the wait too and show up in the
    // text comparison below.
    const bool done = PumpUntil([&] { return text().size() >= expected.size(); });
    // Join before the assertion: a failed ASSERT returns from the test, and destroying a
    // std::thread that is still joinable ends the process.
    writer.join();
    ASSERT_TRUE(done);
    EXPECT_EQ(text(), expected);
    display.DestroyWindow(1);
    ASSERT_TRUE(PumpUntil([&] { return WindowWidget(display, 1) == nullptr; }));
}

TEST(QtWindows, AlertsDoNotBlockEachOtherAndCallOkOnce)
{
    Display& display = QtDisplay();
    Recorder first, second;
    display.CreateWindow(1, Desc(R(0, 0, 200, 100)), first.Sink());
    display.CreateWindow(2, Desc(R(300, 0, 500, 100)), second.Sink());
    display.ShowWindow(1);
    display.ShowWindow(2);
    // One counter for each way an alert can end: A by its button, B by Escape, C with its window,
    // D by its close box.
    std::atomic<int> okA{0}, okB{0}, okC{0}, okD{0};
    display.OpenAlert(7, 1, "hallo", "<b>user</b>: Downloaded E-Mails: 2", AlertKind::Info, false,
                      [&] { ++okA; });
    display.OpenAlert(8, 2, "Error", "Wrong Password", AlertKind::Warning, true, [&] { ++okB; });
    display.OpenAlert(9, 2, "Error", "Second", AlertKind::Warning, false, [&] { ++okC; });
    display.OpenAlert(10, 1, "hallo", "Closed by its close box", AlertKind::Info, false, [&] { ++okD; });
    // Alert 10 was opened last, so once it is visible the other three have been opened as well,
    // though none of them has been answered.
    ASSERT_TRUE(PumpUntil([&] { return Alert(display, 10) != nullptr && Alert(display, 10)->isVisible(); }));
    QMessageBox* a = Alert(display, 7);
    ASSERT_TRUE(a->isVisible() && Alert(display, 8)->isVisible());
    // No alert is modal, so each can be answered while the others stay open.
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_EQ(a->windowTitle(), QStringLiteral("hallo"));
    EXPECT_EQ(a->textFormat(), Qt::PlainText);  // server text is never markup
    EXPECT_EQ(a->icon(), QMessageBox::Information);
    EXPECT_EQ(Alert(display, 8)->icon(), QMessageBox::Warning);
    ASSERT_EQ(a->buttons().size(), 1);
    EXPECT_EQ(a->buttons()[0]->text(), QStringLiteral("OK"));

    QTest::mouseClick(a->buttons()[0], Qt::LeftButton);
    QTest::keyClick(Alert(display, 8), Qt::Key_Escape);
    Alert(display, 10)->close();
    ASSERT_TRUE(PumpUntil([&] { return okA == 1 && okB == 1 && okD == 1; }));
    // An answered alert is no longer found under its id.
    EXPECT_EQ(Alert(display, 7), nullptr);
    // Alert 9 shares window 2 with alert 8, and answering 8 must not answer it.
    EXPECT_EQ(okC, 0);

    display.DestroyWindow(2);  // takes its last alert along and releases its waiter
    ASSERT_TRUE(PumpUntil([&] { return okC == 1; }));
    display.DestroyWindow(1);
    ASSERT_TRUE(PumpUntil([&] { return WindowWidget(display, 1) == nullptr; }));
    // The counters are read once more after both windows are gone, since a second call could also
    // come from tearing down an alert that was already answered.
    PumpFor(50ms);
    EXPECT_EQ(okA, 1);
    EXPECT_EQ(okB, 1);
    EXPECT_EQ(okC, 1);
    EXPECT_EQ(okD, 1);
}

// Drains once at the start (after the commands issued before the loop ran),
// once per Wake from another thread, then quits from the loop.
class WakeCounter final : public MainLoopClient {
public:
    explicit WakeCounter(Display& display) : display_(display) {}
    void DrainMainQueue() override
    {
        ++drains_;
        // The first drain starts the thread that calls Wake; the next one, which that Wake should
        // cause, ends the loop. The thread is therefore started only once.
        if (drains_ == 1) {
            windowBuiltFirst_ = WindowWidget(display_, 1) != nullptr;
            waker_ = std::thread([this] { display_.Wake(); });
        } else {
            display_.QuitMainLoop();
        }
    }
    ~WakeCounter() override
    {
        // The thread is not joinable if no drain ever came. If it was started it must be joined
        // here, before the members it uses go away.
        if (waker_.joinable())
            waker_.join();
    }
    int drains_ = 0;
    bool windowBuiltFirst_ = false;

private:
    Display& display_;
    std::thread waker_;
};

TEST(QtWindows, MainLoopDrainsAtStartAndOnWakeAndQuits)
{
    Display& display = QtDisplay();
    Recorder recorder;
    // Issued before the loop runs, so that the first drain can check that earlier commands have
    // already been carried out.
    display.CreateWindow(1, Desc(R(0, 0, 200, 100)), recorder.Sink());
    WakeCounter client(display);
    bool timedOut = false;
    QTimer::singleShot(5000, [&] {
        timedOut = true;
        QCoreApplication::exit(1);
    });
    display.RunMainLoop(&client);
    EXPECT_FALSE(timedOut);
    // One drain at the start and one for the Wake. A lost wake-up would leave 1, a spurious drain
    // would give more than 2.
    EXPECT_EQ(client.drains_, 2);
    EXPECT_TRUE(client.windowBuiltFirst_);
    display.DestroyWindow(1);
    ASSERT_TRUE(PumpUntil([&] { return WindowWidget(display, 1) == nullptr; }));
}

}  // namespace
}  // namespace display::qt::testing
