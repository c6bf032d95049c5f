// The Qt backend's controls, driven through real widgets on the offscreen
// platform: what the user does must reach the sink as events, in order, and
// what the program does must not.
#include "QtTestSupport.h"

#include <display/headless/HeadlessDisplay.h>

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <random>

namespace display::qt::testing {
namespace {

using namespace std::chrono_literals;

constexpr WindowId kWindow = 1;
enum : ViewId { kName = 10, kPassword, kHost, kNew, kCheck, kBox, kMenu, kReport };

ViewSpec Field(const char* label, Rect frame, bool hide = false) {
    ViewSpec spec;
    spec.kind = ViewKind::TextControl;
    spec.label = label;
    spec.frame = frame;
    spec.hideTyping = hide;
    return spec;
}

ViewSpec Control(ViewKind kind, const char* label, Rect frame) {
    ViewSpec spec;
    spec.kind = kind;
    spec.label = label;
    spec.frame = frame;
    return spec;
}

// A window like the editor: the buttons are added in an order that is not
// their order on screen, so that navigation order shows which one counts.
class QtControls : public ::testing::Test {
protected:
    void SetUp() override {
        display_ = &QtDisplay();
        WindowSpec window{R(100, 100, 510, 310), "Corvane", WindowLook::Titled, false};
        display_->CreateWindow(kWindow, window, recorder_.Sink());
        display_->AddView(kWindow, kName, Field("Name:", R(0, 20, 200, 40)));
        display_->AddView(kWindow, kPassword, Field("Password:", R(0, 80, 200, 100), true));
        display_->AddView(kWindow, kHost, Field("POP3 Server:", R(0, 110, 200, 130)));
        display_->AddView(kWindow, kNew, Control(ViewKind::Button, "New Entry", R(160, 170, 260, 200)));
        display_->AddView(kWindow, kCheck, Control(ViewKind::Button, "Check E-Mail", R(50, 170, 150, 200)));
        display_->AddView(kWindow, kBox, Control(ViewKind::CheckBox, "Status Window", R(270, 20, 380, 80)));
        ViewSpec menu = Control(ViewKind::MenuField, "Account:", R(210, 80, 350, 120));
        menu.menuTitle = "Entries:";
        display_->AddView(kWindow, kMenu, menu);
        display_->ShowWindow(kWindow);
        ASSERT_TRUE(PumpUntil([&] { return Input(kMenu) != nullptr; }));
        window_ = WindowWidget(*display_, kWindow);
        window_->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window_));
    }

    void TearDown() override {
        display_->DestroyWindow(kWindow);
        EXPECT_TRUE(PumpUntil([&] { return WindowWidget(*display_, kWindow) == nullptr; }));
    }

    QWidget* Input(ViewId id) { return InputWidget(*display_, id); }
    QLineEdit* Edit(ViewId id) { return qobject_cast<QLineEdit*>(Input(id)); }

    // Waits until the view events number `count`, and returns them.
    std::vector<Event> AwaitEvents(size_t count) {
        EXPECT_TRUE(PumpUntil([&] { return recorder_.ViewEvents().size() >= count; }));
        return recorder_.ViewEvents();
    }

    Display* display_ = nullptr;
    QWidget* window_ = nullptr;
    Recorder recorder_;
};

TEST_F(QtControls, TypingReportsEveryEditAndEnterCommits) {
    QTest::mouseClick(Edit(kName), Qt::LeftButton);
    QTest::keyClicks(Edit(kName), "ab");
    QTest::keyClick(Edit(kName), Qt::Key_Return);
    const auto events = AwaitEvents(3);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].kind, EventKind::TextEdited);
    EXPECT_EQ(events[0].text, "a");
    EXPECT_EQ(events[1].kind, EventKind::TextEdited);
    EXPECT_EQ(events[1].text, "ab");
    EXPECT_EQ(events[2].kind, EventKind::TextCommitted);
    for (const Event& event : events) EXPECT_EQ(event.view, kName);
}

TEST_F(QtControls, ClickingAButtonKeepsTheFieldInEditAndTabCommitsIt) {
    QTest::mouseClick(Edit(kName), Qt::LeftButton);
    QTest::keyClicks(Edit(kName), "x");
    QTest::mouseClick(Input(kCheck), Qt::LeftButton);
    auto events = AwaitEvents(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].kind, EventKind::Clicked);
    EXPECT_EQ(events[1].view, kCheck);
    EXPECT_EQ(QApplication::focusWidget(), Edit(kName));

    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    events = AwaitEvents(3);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2].kind, EventKind::TextCommitted);
    EXPECT_EQ(events[2].view, kName);
}

TEST_F(QtControls, TabWalksTheViewsInTheOrderTheyWereAdded) {
    Edit(kName)->setFocus(Qt::OtherFocusReason);
    const std::vector<ViewId> expected = {kPassword, kHost, kNew, kCheck, kBox, kMenu, kName};
    for (ViewId next : expected) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        ASSERT_TRUE(PumpUntil([&] { return QApplication::focusWidget() == Input(next); }))
            << "expected view " << next << " after Tab";
    }
}

TEST_F(QtControls, ProgramChangesSendNothing) {
    display_->SetText(kName, "typed by the program");
    display_->SetValue(kBox, true);
    display_->SetLabel(kCheck, "Check & Go");
    ASSERT_TRUE(PumpUntil([&] { return static_cast<QCheckBox*>(Input(kBox))->isChecked(); }));
    EXPECT_EQ(Edit(kName)->text(), QStringLiteral("typed by the program"));
    EXPECT_EQ(static_cast<QPushButton*>(Input(kCheck))->text(), QStringLiteral("Check && Go"));
    PumpFor(100ms);
    EXPECT_TRUE(recorder_.ViewEvents().empty());
}

TEST_F(QtControls, PasswordFieldShowsNoneOfWhatIsTyped) {
    QTest::mouseClick(Edit(kPassword), Qt::LeftButton);
    QTest::keyClicks(Edit(kPassword), "secret");
    const auto events = AwaitEvents(6);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().text, "secret");
    EXPECT_EQ(Edit(kPassword)->echoMode(), QLineEdit::NoEcho);
    EXPECT_TRUE(Edit(kPassword)->displayText().isEmpty());
}

TEST_F(QtControls, EachClickOnTheBoxReportsItsNewValue) {
    QTest::mouseClick(Input(kBox), Qt::LeftButton);
    // Anywhere in its frame, far from its mark and label.
    QTest::mouseClick(Input(kBox), Qt::LeftButton, {}, QPoint(Input(kBox)->width() - 2, Input(kBox)->height() - 2));
    const auto events = AwaitEvents(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, EventKind::Toggled);
    EXPECT_TRUE(events[0].value);
    EXPECT_EQ(events[1].kind, EventKind::Toggled);
    EXPECT_FALSE(events[1].value);
    EXPECT_NE(QApplication::focusWidget(), Input(kBox));  // a click takes no focus
}

TEST_F(QtControls, ChoosingAnItemReportsItAndKeepsTheTitle) {
    display_->AddMenuItem(kMenu, 101, "alpha");
    display_->AddMenuItem(kMenu, 102, "beta");
    display_->AddMenuItem(kMenu, 103, "gamma");
    display_->RemoveMenuItem(kMenu, 101);
    display_->SetMenuItemLabel(kMenu, 103, "delta");
    QMenu* menu = MenuOf(*display_, kMenu);
    ASSERT_TRUE(PumpUntil([&] { return menu->actions().size() == 2 && MenuItem(*display_, 101) == nullptr; }));
    ASSERT_TRUE(PumpUntil([&] { return menu->actions()[1]->text() == QStringLiteral("delta"); }));
    EXPECT_EQ(menu->actions()[0]->text(), QStringLiteral("beta"));

    // The pop-up runs its own loop; the item is clicked from inside it.
    bool clicked = false;
    QTimer::singleShot(50, [&] {
        QAction* item = MenuItem(*display_, 103);
        QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(item).center());
        clicked = true;
    });
    QTimer::singleShot(3000, menu, [menu] { menu->close(); });  // the test's deadline
    QTest::mouseClick(Input(kMenu), Qt::LeftButton);
    ASSERT_TRUE(clicked);
    const auto events = AwaitEvents(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, EventKind::ItemChosen);
    EXPECT_EQ(events[0].view, kMenu);
    EXPECT_EQ(events[0].item, 103u);
    EXPECT_EQ(static_cast<QPushButton*>(Input(kMenu))->text(), QStringLiteral("Entries:"));
}

TEST_F(QtControls, ReportViewTakesNoFocusAndIgnoresTheUser) {
    ViewSpec report = Control(ViewKind::TextView, "", R(0, 0, 200, 60));
    report.editable = false;
    report.selectable = false;
    report.navigable = false;
    report.text = "first";
    display_->AddView(kWindow, kReport, report);
    ASSERT_TRUE(PumpUntil([&] { return Input(kReport) != nullptr; }));
    auto* view = static_cast<QPlainTextEdit*>(Input(kReport));
    EXPECT_EQ(view->focusPolicy(), Qt::NoFocus);
    EXPECT_TRUE(view->isReadOnly());

    QTest::mouseDClick(view->viewport(), Qt::LeftButton);
    QTest::keyClicks(view, "zz");
    QTest::keyClick(view, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(view->toPlainText(), QStringLiteral("first"));
    EXPECT_FALSE(view->textCursor().hasSelection());
    EXPECT_NE(QApplication::focusWidget(), view);
}

TEST_F(QtControls, TextViewEditsCountBytesAndClipToTheText) {
    ViewSpec report = Control(ViewKind::TextView, "", R(0, 0, 200, 60));
    display_->AddView(kWindow, kReport, report);
    struct Step {
        bool insert;
        int32_t a, b;
        const char* text;
        const char* expected;
    };
    const Step steps[] = {
        {true, 0, 0, "world", "world"},
        {true, 0, 0, "hello ", "hello world"},
        {true, 99, 0, "!", "hello world!"},          // past the end: appended
        {true, -4, 0, "\xC3\xA4", "\xC3\xA4hello world!"},  // before the start: prepended
        {false, 0, 2, nullptr, "hello world!"},      // a two-byte character is two bytes
        {false, 5, 99, nullptr, "hello"},            // clipped at the end
        {false, 3, 1, nullptr, "hello"},             // an empty range
    };
    for (const Step& step : steps) {
        if (step.insert) {
            display_->InsertText(kReport, step.a, step.text);
        } else {
            display_->DeleteText(kReport, step.a, step.b);
        }
        display_->SetLabel(kCheck, step.expected);  // a marker: the step has run once it shows
        ASSERT_TRUE(PumpUntil([&] {
            return static_cast<QPushButton*>(Input(kCheck))->text() == QString::fromUtf8(step.expected);
        }));
        EXPECT_EQ(static_cast<QPlainTextEdit*>(Input(kReport))->toPlainText(), QString::fromUtf8(step.expected));
    }
}

// Edits that reach the screen in one turn are put together there; what
// shows must be what the edits one by one give, as the headless display
// applies them. Other commands among them (a new text, a label, edits of
// another view) keep their place.
TEST_F(QtControls, EditsOfOneTurnShowAsTheyWouldOneByOne) {
    constexpr ViewId kOther = 40;
    ViewSpec report = Control(ViewKind::TextView, "", R(0, 0, 200, 60));
    report.text = "start ";
    display_->AddView(kWindow, kReport, report);
    display_->AddView(kWindow, kOther, report);
    headless::HeadlessDisplay oracle;
    oracle.CreateWindow(kWindow, WindowSpec{}, {});
    oracle.AddView(kWindow, kReport, report);
    oracle.AddView(kWindow, kOther, report);
    const std::vector<std::string> pieces = {"a", "bc", "\n", "line\n", "\xC3\xA4", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
    std::mt19937 random(7);
    auto pick = [&](int n) { return static_cast<int32_t>(random() % static_cast<unsigned>(n)); };
    auto both = [&](auto command) {
        command(static_cast<Display&>(*display_));
        command(static_cast<Display&>(oracle));
    };
    auto shown = [&](ViewId id) { return static_cast<QPlainTextEdit*>(Input(id))->toPlainText(); };
    for (int turn = 0; turn < 40; ++turn) {
        for (int step = 0; step < 30; ++step) {
            const ViewId view = pick(8) == 0 ? kOther : kReport;
            const auto size = static_cast<int32_t>(oracle.View(view)->spec.text.size());
            const int32_t a = pick(size + 6) - 3;  // also before the start and past the end
            const int kind = pick(20);
            if (kind < 11) {
                const std::string piece = pieces[static_cast<size_t>(pick(static_cast<int>(pieces.size())))];
                both([&](Display& d) { d.InsertText(view, a, piece); });
            } else if (kind < 19) {
                const int32_t b = a + pick(12) - 2;
                both([&](Display& d) { d.DeleteText(view, a, b); });
            } else if (pick(2) == 0) {
                both([&](Display& d) { d.SetText(view, "new text\n"); });
            } else {
                both([&](Display& d) { d.SetLabel(kCheck, "between"); });
            }
        }
        const std::string marker = "turn " + std::to_string(turn);
        display_->SetLabel(kCheck, marker);
        ASSERT_TRUE(PumpUntil([&] {
            return static_cast<QPushButton*>(Input(kCheck))->text() == QString::fromStdString(marker);
        }));
        for (ViewId id : {ViewId{kReport}, kOther})
            ASSERT_EQ(shown(id), QString::fromStdString(oracle.View(id)->spec.text)) << marker << ", view " << id;
    }
}

}  // namespace
}  // namespace display::qt::testing
