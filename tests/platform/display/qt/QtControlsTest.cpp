// The Qt backend's controls, driven through real widgets on the offscreen
// platform: what the user does must reach the sink as events, in order, and
// what the program does must not.
#include "QtTestSupport.h"

#include <display/headless/HeadlessDisplay.h>

#include <QApplication>
#include <QCheckBox>
#include <QCursor>
#include <QLineEdit>
#include <QAbstractItemView>
#include <QMenu>
#include <QScreen>
#include <QPlainTextEdit>
#include <QTextDocument>
#include <QProxyStyle>
#include <QPushButton>
#include <QStyleFactory>
#include <QTest>
#include <QTimer>

#include <random>

namespace display::qt::testing {
namespace {

using namespace std::chrono_literals;

constexpr WindowId kWindow = 1;
// Counts on from 10, so kReport is 17. SetUp adds the views up to kMenu; kReport is left to the
// tests that need a text view. The order of these ids is also the order of adding, which the Tab
// test relies on.
enum : ViewId { kName = 10, kPassword, kHost, kNew, kCheck, kBox, kMenu, kReport };

// hide makes it a password field, whose text the screen must mask while events still carry it.
ViewDesc Field(const char* label, Rect frame, bool hide = false)
{
    ViewDesc desc;
    desc.kind = ViewKind::TextControl;
    desc.label = label;
    desc.frame = frame;
    desc.hideTyping = hide;
    return desc;
}

ViewDesc Control(ViewKind kind, const char* label, Rect frame)
{
    ViewDesc desc;
    desc.kind = kind;
    desc.label = label;
    desc.frame = frame;
    return desc;
}

// A style that shows a password field's last character for a while.
class PeekingStyle final : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;
    // Changes a single hint and leaves the rest to the style it wraps, so the widgets otherwise
    // look and measure as before.
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* data) const override
    {
        // The delay is in milliseconds. Five seconds is long enough for the last character to be
        // still readable when the test looks, if the field obeyed the style.
        if (hint == SH_LineEdit_PasswordMaskDelay)
            return 5000;
        return QProxyStyle::styleHint(hint, option, widget, data);
    }
};

// A window like the editor: the buttons are added in an order that is not
// their order on screen, so that navigation order shows which one counts.
class QtControls : public ::testing::Test {
protected:
    // Each test gets a new window with the same ids. The display calls take effect on the widgets
    // only once events are processed, so the test waits before it touches a widget.
    void SetUp() override
    {
        display_ = &QtDisplay();
        WindowDesc window{R(100, 100, 510, 310), "Corvane", WindowLook::Titled, false};
        display_->CreateWindow(kWindow, window, recorder_.Sink());
        display_->AddView(kWindow, kName, Field("Name:", R(0, 20, 200, 40)));
        display_->AddView(kWindow, kPassword, Field("Password:", R(0, 80, 200, 100), true));
        display_->AddView(kWindow, kHost, Field("POP3 Server:", R(0, 110, 200, 130)));
        display_->AddView(kWindow, kNew, Control(ViewKind::Button, "New Entry", R(160, 170, 260, 200)));
        display_->AddView(kWindow, kCheck, Control(ViewKind::Button, "Check E-Mail", R(50, 170, 150, 200)));
        display_->AddView(kWindow, kBox, Control(ViewKind::CheckBox, "Status Window", R(270, 20, 380, 80)));
        ViewDesc menu = Control(ViewKind::MenuField, "Account:", R(210, 80, 350, 120));
        menu.menuTitle = "Entries:";
        display_->AddView(kWindow, kMenu, menu);
        display_->ShowWindow(kWindow);
        // The menu is the last view added, so once it has its widget the views before it have
        // theirs too.
        ASSERT_TRUE(PumpUntil([&] { return Input(kMenu) != nullptr; }));
        window_ = WindowWidget(*display_, kWindow);
        window_->activateWindow();
        // Qt gives keyboard focus only within the active window; before that,
        // QApplication::focusWidget() could be null.
        ASSERT_TRUE(QTest::qWaitForWindowActive(window_));
    }

    void TearDown() override
    {
        // The ids are used again by the next test, so the old widget must be gone before that test
        // looks its window up.
        display_->DestroyWindow(kWindow);
        EXPECT_TRUE(PumpUntil([&] { return WindowWidget(*display_, kWindow) == nullptr; }));
    }

    // Null until the view's widget exists, which the tests use to wait for a view they have just
    // added.
    QWidget* Input(ViewId id) { return InputWidget(*display_, id); }

    QStringList Labels() { return MenuLabels(*display_, kMenu); }

    bool WithMenuOpen(const std::function<void(QAbstractItemView* list)>& inside)
    {
        return WithMenuOpenOn(*display_, kMenu, inside);
    }
    // The cast gives null for a view that is not a line edit, so this is for text controls only.
    QLineEdit* Edit(ViewId id) { return qobject_cast<QLineEdit*>(Input(id)); }

    // Waits until the view events number `count`, and returns them.
    std::vector<Event> AwaitEvents(size_t count)
    {
        // count is the total since the start of the test, because the recorder is not emptied: a
        // test that has seen two events asks for three to get one more. It is also only a minimum,
        // so callers check the exact size afterwards to catch an event too many.
        EXPECT_TRUE(PumpUntil([&] { return recorder_.ViewEvents().size() >= count; }));
        return recorder_.ViewEvents();
    }

    // Points at the display from QtDisplay and is not deleted here; the test only creates and
    // destroys a window on it.
    Display* display_ = nullptr;
    QWidget* window_ = nullptr;
    Recorder recorder_;
};

TEST_F(QtControls, TypingReportsEveryEditAndEnterCommits)
{
    QTest::mouseClick(Edit(kName), Qt::LeftButton);
    QTest::keyClicks(Edit(kName), "ab");
    QTest::keyClick(Edit(kName), Qt::Key_Return);
    // Each key gives an edit with the whole text so far, "a" and then "ab", and Return gives the
    // commit. The click that focused the field adds nothing.
    const auto events = AwaitEvents(3);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].kind, EventKind::TextEdited);
    EXPECT_EQ(events[0].text, "a");
    EXPECT_EQ(events[1].kind, EventKind::TextEdited);
    EXPECT_EQ(events[1].text, "ab");
    EXPECT_EQ(events[2].kind, EventKind::TextCommitted);
    for (const Event& event : events)
        EXPECT_EQ(event.view, kName);
}

TEST_F(QtControls, ClickingAButtonKeepsTheFieldInEditAndTabCommitsIt)
{
    QTest::mouseClick(Edit(kName), Qt::LeftButton);
    QTest::keyClicks(Edit(kName), "x");
    // If the button took the focus, the field would be left and its commit would come between the
    // edit and the click. The checks for exactly two events and for the focus widget rule that
    // out.
    QTest::mouseClick(Input(kCheck), Qt::LeftButton);
    auto events = AwaitEvents(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].kind, EventKind::Clicked);
    EXPECT_EQ(events[1].view, kCheck);
    EXPECT_EQ(QApplication::focusWidget(), Edit(kName));

    // The key goes to whatever has the focus, so this leaves the name field only if the click
    // before did not.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    events = AwaitEvents(3);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2].kind, EventKind::TextCommitted);
    EXPECT_EQ(events[2].view, kName);
}

TEST_F(QtControls, TabWalksTheViewsInTheOrderTheyWereAdded)
{
    Edit(kName)->setFocus(Qt::OtherFocusReason);
    // Starts from kName and comes back to it, so the step from the last view to the first is
    // covered too. New Entry comes before Check E-Mail although it lies to the right of it.
    const std::vector<ViewId> expected = {kPassword, kHost, kNew, kCheck, kBox, kMenu, kName};
    for (ViewId next : expected) {
        // Sent to the widget that has the focus now, so each step goes on from where the one
        // before ended.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        ASSERT_TRUE(PumpUntil([&] { return QApplication::focusWidget() == Input(next); }))
            << "expected view " << next << " after Tab";
    }
}

TEST_F(QtControls, ProgramChangesSendNothing)
{
    display_->SetText(kName, "typed by the program");
    display_->SetValue(kBox, true);
    // Qt takes a single & in a button's text as the mark of a shortcut letter, so the backend has
    // to double it for the sign to show.
    display_->SetLabel(kCheck, "Check & Go");
    ASSERT_TRUE(PumpUntil([&] { return static_cast<QCheckBox*>(Input(kBox))->isChecked(); }));
    EXPECT_EQ(Edit(kName)->text(), QStringLiteral("typed by the program"));
    EXPECT_EQ(static_cast<QPushButton*>(Input(kCheck))->text(), QStringLiteral("Check && Go"));
    // An event that must not come cannot be waited for; this gives a wrongly sent one time to
    // arrive before the check.
    PumpFor(100ms);
    EXPECT_TRUE(recorder_.ViewEvents().empty());
}

// One bullet per typed character, and never a character itself: not even
// the last one for a moment, which a style may ask for.
TEST_F(QtControls, PasswordFieldShowsABulletPerCharacterAndNoneOfThem)
{
    QTest::mouseClick(Edit(kPassword), Qt::LeftButton);
    QTest::keyClicks(Edit(kPassword), "secret");
    const auto events = AwaitEvents(6);
    ASSERT_FALSE(events.empty());
    // Only the display is masked: the edit event carries the typed text to the program.
    EXPECT_EQ(events.back().text, "secret");
    // The mask character belongs to the style and differs between styles, so it is asked for
    // instead of written down here.
    const QChar bullet(char16_t(Edit(kPassword)->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter,
                                                                    nullptr, Edit(kPassword))));
    EXPECT_EQ(Edit(kPassword)->displayText(), QString(6, bullet));

    // The style applies to the whole application, so its name is kept to make the same one again
    // below.
    const QString previous = QApplication::style()->name();
    // QApplication takes ownership of the style it is given, so nothing here deletes it.
    QApplication::setStyle(new PeekingStyle(previous));
    constexpr ViewId kSecond = 50;
    // A second field, created while the peeking style is in force, so the backend has to mask it
    // under that style from the start.
    display_->AddView(kWindow, kSecond, Field("Again:", R(0, 140, 200, 160), true));
    ASSERT_TRUE(PumpUntil([&] { return Edit(kSecond) != nullptr; }));
    QTest::mouseClick(Edit(kSecond), Qt::LeftButton);
    QTest::keyClicks(Edit(kSecond), "xyz");
    // Read while the peeking style is still set. The style is put back before the checks, so a
    // failed check does not leave it in place.
    const QString shown = Edit(kSecond)->displayText();
    QApplication::setStyle(QStyleFactory::create(previous));
    EXPECT_EQ(shown.size(), 3);
    // z was typed last, so it is the one character that the delay would have left readable.
    EXPECT_FALSE(shown.contains(QLatin1Char('z'))) << "the last character shows";
}

TEST_F(QtControls, EachClickOnTheBoxReportsItsNewValue)
{
    // Without a position the click lands in the middle of the widget; the next one goes to its
    // lower right corner.
    QTest::mouseClick(Input(kBox), Qt::LeftButton);
    // Anywhere in its frame, far from its mark and label.
    QTest::mouseClick(Input(kBox), Qt::LeftButton, {},
                      QPoint(Input(kBox)->width() - 2, Input(kBox)->height() - 2));
    const auto events = AwaitEvents(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, EventKind::Toggled);
    EXPECT_TRUE(events[0].value);
    EXPECT_EQ(events[1].kind, EventKind::Toggled);
    EXPECT_FALSE(events[1].value);
    EXPECT_NE(QApplication::focusWidget(), Input(kBox));  // a click takes no focus
}

TEST_F(QtControls, ChoosingAnItemReportsItAndKeepsTheTitle)
{
    display_->AddMenuItem(kMenu, 101, "alpha");
    display_->AddMenuItem(kMenu, 102, "beta");
    display_->AddMenuItem(kMenu, 103, "gamma");
    display_->RemoveMenuItem(kMenu, 101);
    display_->SetMenuItemLabel(kMenu, 103, "delta");
    display_->RemoveMenuItem(kMenu, 999);  // nobody's: ignored
    display_->SetMenuItemLabel(kMenu, 999, "x");
    ASSERT_TRUE(PumpUntil([&] {
        // Of the three items alpha is removed and gamma renamed, which leaves beta and delta.
        // Asking for the row of 101 as well shows that the id is gone and not just its label.
        return MenuRow(*display_, 101) < 0 && Labels() == QStringList{"beta", "delta"};
    }));

    ASSERT_TRUE(WithMenuOpen([&](QAbstractItemView* list) {
        // The row is found by the item's id, not by its label or by a fixed number: 103 has moved
        // up to row 1 since 101 was removed.
        const QRect row = list->visualRect(list->model()->index(MenuRow(*display_, 103), 0));
        // An item view receives its mouse events on the viewport, and visualRect is given in the
        // viewport's coordinates.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, row.center());
        EXPECT_FALSE(MenuOf(*display_, kMenu)->isVisible());
    }));
    const auto events = AwaitEvents(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, EventKind::ItemChosen);
    EXPECT_EQ(events[0].view, kMenu);
    EXPECT_EQ(events[0].item, 103u);
    // The button goes on showing its title and does not take over the chosen label as a combo box
    // would.
    EXPECT_EQ(static_cast<QPushButton*>(Input(kMenu))->text(), QStringLiteral("Entries:"));
}

// Two items of one label stay two items: each is chosen, relabelled and
// removed as itself.
TEST_F(QtControls, ItemsOfOneLabelStayApart)
{
    display_->AddMenuItem(kMenu, 201, "same");
    display_->AddMenuItem(kMenu, 202, "same");
    display_->AddMenuItem(kMenu, 203, "other");
    display_->AddMenuItem(kMenu, 202, "again");  // an id once only
    display_->SetMenuItemLabel(kMenu, 201, "first");
    display_->RemoveMenuItem(kMenu, 203);
    // 201 has its new label, 203 is gone, and 202 is still called same: adding its id a second
    // time gave neither a new row nor a new label.
    ASSERT_TRUE(PumpUntil([&] { return Labels() == QStringList{"first", "same"}; }));
    display_->SetMenuItemLabel(kMenu, 201, "same");
    ASSERT_TRUE(PumpUntil([&] { return Labels() == QStringList{"same", "same"}; }));

    // The keyboard: Down from the top highlights the first row.
    ASSERT_TRUE(WithMenuOpen([&](QAbstractItemView* list) {
        // The first Down highlights row 0 and the second row 1, which is item 202. Its label
        // equals that of 201, so only the id in the event tells which was taken.
        QTest::keyClick(list, Qt::Key_Down);
        QTest::keyClick(list, Qt::Key_Down);
        QTest::keyClick(list, Qt::Key_Return);
    }));
    auto events = AwaitEvents(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].item, 202u);

    display_->RemoveMenuItem(kMenu, 202);
    ASSERT_TRUE(PumpUntil([&] { return Labels() == QStringList{"same"}; }));
    // The mouse highlights, Return takes what it highlighted.
    ASSERT_TRUE(WithMenuOpen([&](QAbstractItemView* list) {
        QTest::mouseMove(list->viewport(), list->visualRect(list->model()->index(0, 0)).center());
        // Return must wait until the mouse move has made the row current, or there would be
        // nothing highlighted for it to take.
        EXPECT_TRUE(PumpUntil([&] { return list->currentIndex().row() == 0; }));
        QTest::keyClick(list, Qt::Key_Return);
    }));
    // Two in total: the choice of 202 is still in the recorder, so the new event is the second.
    events = AwaitEvents(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].item, 201u);
}

TEST_F(QtControls, EscapeClosesTheMenuAndChoosesNothing)
{
    display_->AddMenuItem(kMenu, 301, "one");
    ASSERT_TRUE(PumpUntil([&] { return Labels() == QStringList{"one"}; }));
    ASSERT_TRUE(WithMenuOpen([&](QAbstractItemView* list) {
        // Highlights a row first, so that Escape has an item it could wrongly choose.
        QTest::keyClick(list, Qt::Key_Down);
        QTest::keyClick(list, Qt::Key_Escape);
        EXPECT_FALSE(MenuOf(*display_, kMenu)->isVisible());
    }));
    // Gives a late choice time to arrive before the list is found empty.
    PumpFor(50ms);
    EXPECT_TRUE(recorder_.ViewEvents().empty());
}

// The menu fits what it holds each time it opens: every row of a short
// menu in sight, the widest label whole; a menu longer than the screen
// scrolls, and its last item can be chosen.
TEST_F(QtControls, TheMenuFitsItsItemsEachTimeItOpens)
{
    display_->AddMenuItem(kMenu, 401, "a");
    ASSERT_TRUE(PumpUntil([&] { return Labels().size() == 1; }));
    // Opened once while it holds a single short row. A size kept from this opening would be too
    // small for what is added next.
    ASSERT_TRUE(WithMenuOpen([&](QAbstractItemView*) {}));
    const QString wide = QStringLiteral("a much wider account name than the first");
    display_->AddMenuItem(kMenu, 402, "b");
    display_->SetMenuItemLabel(kMenu, 401, wide.toStdString());
    ASSERT_TRUE(PumpUntil([&] { return Labels().size() == 2; }));
    ASSERT_TRUE(WithMenuOpen([&](QAbstractItemView* list) {
        // Row 1 is the last of two, so if it lies wholly inside the viewport, no scrolling is
        // needed to reach it.
        const QRect last = list->visualRect(list->model()->index(1, 0));
        EXPECT_TRUE(list->viewport()->rect().contains(last)) << "the second row is out of sight";
        // The width is measured with the list's own font, so the check does not depend on which
        // font the machine has.
        EXPECT_GE(list->width(), list->fontMetrics().horizontalAdvance(wide));
        QMenu* menu = MenuOf(*display_, kMenu);
        // The list sits in a menu, which must be at least as large or it would cut the list off.
        EXPECT_GE(menu->width(), list->width());
        EXPECT_GE(menu->height(), list->height());
    }));

    constexpr int kMany = 3000;
    for (ViewId item = 1000; item < 1000 + kMany; ++item)
        display_->AddMenuItem(kMenu, item, "account " + std::to_string(item));
    // The two items from the first half are still there, so 3002 rows are expected.
    ASSERT_TRUE(PumpUntil([&] { return Labels().size() == kMany + 2; }));
    ASSERT_TRUE(WithMenuOpen([&](QAbstractItemView* list) {
        // The available geometry leaves out the space that panels take, so this is stricter than
        // the height of the screen.
        EXPECT_LE(MenuOf(*display_, kMenu)->height(),
                  MenuOf(*display_, kMenu)->screen()->availableGeometry().height());
        QTest::keyClick(list, Qt::Key_End);  // from nothing highlighted to the last row
        QTest::keyClick(list, Qt::Key_Return);
    }));
    const auto events = AwaitEvents(1);
    ASSERT_EQ(events.size(), 1u);
    // The ids run from 1000 to 3999 in the order of adding, and the last row must be 3999.
    EXPECT_EQ(events[0].item, 1000u + kMany - 1);
}

// A menu taller than the room below its button opens over the button: the
// release of the click that opened it lands on a row, and must not choose it.
TEST_F(QtControls, TheClickThatOpensATallMenuChoosesNothing)
{
    // 3000 rows are far more than fit below the button, which forces the menu to open over it.
    for (ViewId item = 1000; item < 4000; ++item)
        display_->AddMenuItem(kMenu, item, "account " + std::to_string(item));
    ASSERT_TRUE(PumpUntil([&] { return Labels().size() == 3000; }));
    const QPoint clicked = Input(kMenu)->mapToGlobal(Input(kMenu)->rect().center());
    // The cursor stands where the opening click would have been, the same spot to which the first
    // release below is sent.
    QCursor::setPos(clicked);
    ASSERT_TRUE(WithMenuOpen([&](QAbstractItemView* list) {
        // The same point of the screen, now in the coordinates of the list that covers the button.
        const QPoint there = list->viewport()->mapFromGlobal(clicked);
        // Without a row under the point the release would prove nothing. A failed ASSERT here
        // leaves only the lambda, not the test.
        ASSERT_TRUE(list->indexAt(there).isValid()) << "the menu does not cover its button";
        // A release without a press in the list: in real use the press went to the button.
        QTest::mouseRelease(list->viewport(), Qt::LeftButton, {}, there);
        EXPECT_TRUE(MenuOf(*display_, kMenu)->isVisible());
        // Once the mouse went on, a release chooses.
        const QPoint below = there + QPoint(0, 3 * list->visualRect(list->indexAt(there)).height());
        // Read before the release, which closes the menu. The ids start at 1000 and the rows at 0,
        // so row 5 would be item 1005.
        const int row = list->indexAt(below).row();
        QTest::mouseRelease(list->viewport(), Qt::LeftButton, {}, below);
        EXPECT_FALSE(MenuOf(*display_, kMenu)->isVisible());
        EXPECT_TRUE(PumpUntil([&] { return !recorder_.ViewEvents().empty(); }));
        // Exactly one event: the release at the opening spot must not have been reported late.
        ASSERT_EQ(recorder_.ViewEvents().size(), 1u);
        EXPECT_EQ(recorder_.ViewEvents()[0].item, 1000u + static_cast<ViewId>(row));
    }));
}

TEST_F(QtControls, ReportViewTakesNoFocusAndIgnoresTheUser)
{
    ViewDesc report = Control(ViewKind::TextView, "", R(0, 0, 200, 60));
    // Three separate switches: the first stops typing, the second stops selecting and the third
    // keeps the view out of the focus order.
    report.editable = false;
    report.selectable = false;
    report.navigable = false;
    report.text = "first";
    display_->AddView(kWindow, kReport, report);
    ASSERT_TRUE(PumpUntil([&] { return Input(kReport) != nullptr; }));
    auto* view = static_cast<QPlainTextEdit*>(Input(kReport));
    EXPECT_EQ(view->focusPolicy(), Qt::NoFocus);
    EXPECT_TRUE(view->isReadOnly());

    // In an ordinary text view a double click selects a word, the keys insert text and Ctrl+A
    // selects everything. Here the text, the selection and the focus must all stay as they were.
    QTest::mouseDClick(view->viewport(), Qt::LeftButton);
    QTest::keyClicks(view, "zz");
    QTest::keyClick(view, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(view->toPlainText(), QStringLiteral("first"));
    EXPECT_FALSE(view->textCursor().hasSelection());
    EXPECT_NE(QApplication::focusWidget(), view);
}

TEST_F(QtControls, TextViewEditsCountBytesAndClipToTheText)
{
    ViewDesc report = Control(ViewKind::TextView, "", R(0, 0, 200, 60));
    display_->AddView(kWindow, kReport, report);
    // An insert uses a as its byte offset and ignores b; a delete takes away the bytes from a up
    // to but not including b. Each step starts from the text the one before left, so their order
    // matters.
    struct Step {
        bool insert;
        int32_t a, b;
        const char* text;
        const char* expected;
    };
    // In the fifth step 0 to 2 removes the single two-byte character in front. In the sixth the
    // text has 12 bytes, so 5 to 99 becomes 5 to 12.
    const Step steps[] = {
        {true, 0, 0, "world", "world"},
        {true, 0, 0, "hello ", "hello world"},
        {true, 99, 0, "!", "hello world!"},                 // past the end: appended
        {true, -4, 0, "\xC3\xA4", "\xC3\xA4hello world!"},  // before the start: prepended
        {false, 0, 2, nullptr, "hello world!"},             // a two-byte character is two bytes
        {false, 5, 99, nullptr, "hello"},                   // clipped at the end
        {false, 3, 1, nullptr, "hello"},                    // an empty range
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
        // Qt counts text positions in UTF-16 units while the commands count UTF-8 bytes, so a
        // backend that passed offsets on unchanged would fail after the first non-ASCII character.
        EXPECT_EQ(static_cast<QPlainTextEdit*>(Input(kReport))->toPlainText(),
                  QString::fromUtf8(step.expected));
    }
}

// Edits that reach the screen close together are put together there; what
// shows must be what the edits one by one give, as the headless display
// applies them. Other commands among them (a new text, a label, edits of
// another view) keep their place.
TEST_F(QtControls, EditsOfOneTurnShowAsTheyWouldOneByOne)
{
    constexpr ViewId kOther = 40;
    ViewDesc report = Control(ViewKind::TextView, "", R(0, 0, 200, 60));
    report.text = "start ";
    display_->AddView(kWindow, kReport, report);
    display_->AddView(kWindow, kOther, report);
    headless::HeadlessDisplay oracle;
    oracle.CreateWindow(kWindow, WindowDesc{}, {});
    oracle.AddView(kWindow, kReport, report);
    oracle.AddView(kWindow, kOther, report);
    const std::vector<std::string> pieces = {
        "a", "bc", "\n", "line\n", "\xC3\xA4", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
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
            const auto size = static_cast<int32_t>(oracle.View(view)->desc.text.size());
            const int32_t a = pick(size + 6) - 3;  // also before the start and past the end
            const int kind = pick(20);
            if (kind < 11) {
                const std::string& piece = pieces[static_cast<size_t>(pick(static_cast<int>(pieces.size())))];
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
        // Most turns end without another command: their edits wait for the
        // next ones, or for the next frame.
        if (turn % 4 != 3) {
            QCoreApplication::processEvents();
            continue;
        }
        const std::string marker = "turn " + std::to_string(turn);
        display_->SetLabel(kCheck, marker);
        ASSERT_TRUE(PumpUntil([&] {
            return static_cast<QPushButton*>(Input(kCheck))->text() == QString::fromStdString(marker);
        }));
        for (ViewId id : {ViewId{kReport}, kOther})
            ASSERT_EQ(shown(id), QString::fromStdString(oracle.View(id)->desc.text))
                << marker << ", view " << id;
    }
}

// A live line replaced as the status window replaces it, the new line put
// in before the old is taken out: whenever the document changes (and so
// whenever it can be drawn), the line is there.
TEST_F(QtControls, ALiveLineReplacedNewFirstIsNeverBlankInTheDocument)
{
    ViewDesc report = Control(ViewKind::TextView, "", R(0, 0, 200, 60));
    const std::string head = "Checking Email-Account: ";
    report.text = head;
    display_->AddView(kWindow, kReport, report);
    ASSERT_TRUE(PumpUntil([&] { return Input(kReport) != nullptr; }));
    QTextDocument* document = static_cast<QPlainTextEdit*>(Input(kReport))->document();
    size_t changes = 0, blank = 0;
    QObject::connect(document, &QTextDocument::contentsChanged, document, [&] {
        ++changes;
        if (document->toPlainText() == QString::fromStdString(head))
            ++blank;
    });
    auto start = static_cast<int32_t>(head.size());
    int32_t end = start;
    for (int i = 1; i <= 200; ++i) {
        const std::string line = "message " + std::to_string(i) + " of 200";
        display_->InsertText(kReport, end, line);
        if (end > start)
            display_->DeleteText(kReport, start, end);
        end = start + static_cast<int32_t>(line.size());
        if (i % 5 == 0)
            QTest::qWait(20);  // the screen's pace: some edits reach the document on their own
    }
    const QString last = QString::fromStdString(head + "message 200 of 200");
    ASSERT_TRUE(PumpUntil([&] { return document->toPlainText() == last; }));
    EXPECT_GT(changes, 10u);
    EXPECT_EQ(blank, 0u) << "of " << changes << " changes";
}

}  // namespace
}  // namespace display::qt::testing
