// The interface kit's windows on the Qt display (offscreen): real window
// threads, real widgets, the user's input driven through QTest.
#include "QtTestSupport.h"

#include <app/Port.h>
#include <interface/Alert.h>
#include <interface/Button.h>
#include <interface/MenuField.h>
#include <interface/TextControl.h>
#include <interface/Window.h>

#include <QApplication>
#include <QAbstractItemView>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <condition_variable>

namespace display::qt::testing {
namespace {

using namespace std::chrono_literals;

// Tests BWindow subclasses against the installed Qt display, with the test body turning the Qt
// event loop while the handlers run on the windows' own threads. A test opens a window, pumps
// until its widgets exist, then acts through QTest or PostMessage. Handlers answer by adding
// strings to a mutex-guarded log, which the test polls with PumpUntil and compares in order. At
// the end the windows are told to quit, the loop is pumped until their widgets are gone, and then
// the threads are joined.
constexpr uint32 kClick = 0x50524553;  // 'PRES'
constexpr uint32 kWaitForAlert = 1;
constexpr uint32 kQuickAlert = 2;
constexpr uint32 kPing = 3;

// Installs the Qt display as the process's display, once.
Display& InstalledQt()
{
    // The static's initializer runs once, so later calls return the same display. The raw pointer
    // is taken before the move because `made` is empty afterwards. This display is not put in
    // QtDisplayHolder(), so calling QtDisplay() in this process as well would make a second one.
    static Display* installed = [] {
        std::unique_ptr<Display> made = MakeQtDisplay();
        Display* raw = made.get();
        display::Install(std::move(made));
        return raw;
    }();
    return *installed;
}

// Records, on the window's thread, what the handlers saw.
// What a window's handler did, noted on its thread, read by the test's.
class NoteLog {
public:
    // Returns a copy taken under the lock, so a caller can go through it while the window's thread
    // keeps adding notes.
    std::vector<std::string> Notes()
    {
        std::lock_guard lock(mutex_);
        return notes_;
    }
    // Searches a copy from Notes() and takes no lock itself: the mutex is not recursive, so
    // holding it across that call would deadlock.
    bool Noted(const std::string& note)
    {
        std::vector<std::string> seen = Notes();
        return std::find(seen.begin(), seen.end(), note) != seen.end();
    }

protected:
    void Note(std::string note)
    {
        std::lock_guard lock(mutex_);
        notes_.push_back(std::move(note));
    }

private:
    std::mutex mutex_;
    std::vector<std::string> notes_;
};

class FormWindow : public BWindow, public NoteLog {
public:
    explicit FormWindow(BRect frame) : BWindow(frame, "form", B_TITLED_WINDOW, B_NOT_RESIZABLE)
    {
        field = new BTextControl(BRect(0, 20, 200, 40), "Name", "Name:", "", new BMessage(0x54455854));
        // No target is set on the button; its message arrives in this window's MessageReceived.
        button = new BButton(BRect(50, 170, 150, 200), "Check", "Check E-Mail", new BMessage(kClick));
        AddChild(field);
        AddChild(button);
    }

    void MessageReceived(BMessage* message) override
    {
        switch (message->what) {
        // Reads the field when the click is handled, not when it is made, so the note shows
        // whether typed text reached the control by then.
        case kClick: Note("clicked with text " + std::string(field->Text())); break;
        // Go() without an argument returns once the alert is dismissed. Until then this handler
        // occupies the window's thread, and messages posted meanwhile stay queued behind it.
        case kWaitForAlert:
            (new BAlert("hallo", "waiting", "OK", nullptr, nullptr, B_WIDTH_AS_USUAL, B_EVEN_SPACING,
                        B_WARNING_ALERT))
                ->Go();
            Note("alert dismissed");
            break;
        case kQuickAlert:
            (void)(new BAlert("hallo", "quick", "OK"))->Go(nullptr);  // an OK alert: nothing to choose
            Note("quick alert opened");
            break;
        case kPing: Note("ping"); break;
        default: BWindow::MessageReceived(message);
        }
    }

    BTextControl* field;
    BButton* button;
};

class QtInterface : public ::testing::Test {
protected:
    // Shows a window and pumps until its button has an input widget, so the caller can send input
    // at once. Just the id is recorded here; the caller must add the window to windows_, or
    // TearDown waits for a window nobody told to quit.
    FormWindow* Open(BRect frame)
    {
        Display& display = InstalledQt();
        auto* window = new FormWindow(frame);
        window->Show();
        const ViewId button = window->button->DisplayId();
        EXPECT_TRUE(PumpUntil([&] { return InputWidget(display, button) != nullptr; }));
        ids_.push_back(window->DisplayId());
        return window;
    }

    void TearDown() override
    {
        // The order matters: first the quit requests, then pumping, then the join. Joining blocks
        // this thread, so nothing would turn the Qt loop while the windows are still closing.
        for (FormWindow* window : windows_)
            window->PostMessage(B_QUIT_REQUESTED);
        // Waits by id, not by pointer, because a BWindow deletes itself when it quits.
        for (WindowId id : ids_)
            EXPECT_TRUE(PumpUntil([&] { return WindowWidget(InstalledQt(), id) == nullptr; }));
        app::detail::JoinAllThreads();  // the windows' threads, which end once their window is gone
    }

    // Finds an open message box by its exact text, or returns null. A closed box that still exists
    // does not count, so the tests can also use this to wait for a box to go.
    QMessageBox* VisibleBox(const QString& text)
    {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(widget);
            if (box != nullptr && box->isVisible() && box->text() == text)
                return box;
        }
        return nullptr;
    }

    // Windows that TearDown asks to quit.
    std::vector<FormWindow*> windows_;
    // Display ids that TearDown waits for. Each needs a quit request from somewhere, through
    // windows_ or from the test itself.
    std::vector<WindowId> ids_;
};

TEST_F(QtInterface, TypedTextIsTheControlsTextWhenALaterClickIsHandled)
{
    FormWindow* window = Open(BRect(100, 100, 510, 310));
    // Registered before the first ASSERT, which may leave the test early, so TearDown can still
    // close the window.
    windows_.push_back(window);
    Display& display = InstalledQt();
    QWidget* top = WindowWidget(display, window->DisplayId());
    top->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(top));
    QWidget* edit = InputWidget(display, window->field->DisplayId());
    QTest::mouseClick(edit, Qt::LeftButton);
    QTest::keyClicks(edit, "alice");  // not committed: no Enter, and the click takes no focus
    QTest::mouseClick(InputWidget(display, window->button->DisplayId()), Qt::LeftButton);
    ASSERT_TRUE(PumpUntil([&] { return !window->Notes().empty(); }));
    EXPECT_EQ(window->Notes(), std::vector<std::string>{"clicked with text alice"});
}

TEST_F(QtInterface, AWaitingAlertHoldsOnlyItsOwnWindow)
{
    FormWindow* waiting = Open(BRect(100, 100, 510, 310));
    FormWindow* other = Open(BRect(600, 100, 1010, 310));
    windows_ = {waiting, other};
    waiting->PostMessage(kWaitForAlert);
    // Waiting for the box proves that the handler is inside Go(), so the ping posted next has to
    // queue behind it.
    ASSERT_TRUE(PumpUntil([&] { return VisibleBox(QStringLiteral("waiting")) != nullptr; }));
    waiting->PostMessage(kPing);

    // The other window keeps handling messages and opens alerts of its own.
    other->PostMessage(kPing);
    other->PostMessage(kQuickAlert);
    // One window handles its messages in posting order, so once this note is there the earlier
    // ping has been noted too and can be checked without pumping.
    ASSERT_TRUE(PumpUntil([&] { return other->Noted("quick alert opened"); }));
    ASSERT_TRUE(PumpUntil([&] { return VisibleBox(QStringLiteral("quick")) != nullptr; }));
    EXPECT_TRUE(other->Noted("ping"));
    EXPECT_NE(VisibleBox(QStringLiteral("waiting")), nullptr);  // both open at once
    // Gives the waiting window time to handle its queued ping if it were not held; an immediate
    // check could pass too early.
    PumpFor(100ms);
    EXPECT_TRUE(waiting->Notes().empty()) << "the waiting window went on before OK";

    QMessageBox* box = VisibleBox(QStringLiteral("waiting"));
    ASSERT_EQ(box->buttons().size(), 1);
    QTest::mouseClick(box->buttons()[0], Qt::LeftButton);
    ASSERT_TRUE(PumpUntil([&] { return waiting->Notes().size() == 2; }));
    // The order is the proof: the handler resumes after OK and notes the dismissal, and then the
    // queued ping is handled.
    EXPECT_EQ(waiting->Notes(), (std::vector<std::string>{"alert dismissed", "ping"}));
    QTest::keyClick(VisibleBox(QStringLiteral("quick")), Qt::Key_Escape);
    EXPECT_TRUE(PumpUntil([&] { return VisibleBox(QStringLiteral("quick")) == nullptr; }));
}

// Must stay above the items' message codes (1 to 4), since MenuWindow takes any smaller code as a
// chosen item.
constexpr uint32 kChangeItems = 100;

// A menu field like the editor's: items made before the window shows (as
// the account file's are), and changed later on the window's own thread.
class MenuWindow : public BWindow, public NoteLog {
public:
    MenuWindow() : BWindow(BRect(100, 100, 510, 310), "menus", B_TITLED_WINDOW, B_NOT_RESIZABLE)
    {
        menu = new BMenu("Entries:");
        // The first two items share a label and differ just in their message, so a lookup by label
        // would confuse rows 0 and 1.
        menu->AddItem(new BMenuItem("same", new BMessage(1)));
        menu->AddItem(new BMenuItem("same", new BMessage(2)));
        menu->AddItem(new BMenuItem("third", new BMessage(3)));
        field = new BMenuField(BRect(210, 80, 350, 120), "MenuField", "Account:", menu);
        AddChild(field);
    }

    void MessageReceived(BMessage* message) override
    {
        if (message->what == kChangeItems) {
            menu->ItemAt(0)->SetLabel("renamed");
            // The item is removed before it is deleted, so the menu never holds a dangling
            // pointer. Afterwards the rows are "renamed" (1), "same" (2) and "added" (4): renaming
            // leaves the message alone.
            BMenuItem* third = menu->ItemAt(2);
            menu->RemoveItem(third);
            delete third;
            menu->AddItem(new BMenuItem("added", new BMessage(4)));
            Note("changed");
        } else if (message->what < kChangeItems) {
            Note("chose " + std::to_string(message->what));
        } else {
            BWindow::MessageReceived(message);
        }
    }

    BMenu* menu;
    BMenuField* field;
};

// Choosing a row sends that item's own message, also among items of one
// label, before and after the menu changed.
TEST_F(QtInterface, AChosenRowSendsItsItemsMessage)
{
    Display& display = InstalledQt();
    auto* window = new MenuWindow();
    window->Show();
    const ViewId field = window->field->DisplayId();
    ids_.push_back(window->DisplayId());
    // Posts the quit however the body ends, also when an ASSERT returns early. windows_ holds
    // FormWindow pointers, so this window cannot go there. The destructor runs before TearDown
    // starts waiting for the id.
    struct Quit {
        MenuWindow* window;
        ~Quit() { window->PostMessage(B_QUIT_REQUESTED); }
    } quit{window};
    ASSERT_TRUE(PumpUntil([&] {
        return MenuLabels(display, field) == QStringList{"same", "same", "third"};
    }));
    // Clicks the middle of a row in the open pop-up, in the viewport's coordinates. False means
    // the pop-up never showed and nothing was clicked.
    auto choose = [&](int row) {
        return WithMenuOpenOn(display, field, [row](QAbstractItemView* list) {
            QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                              list->visualRect(list->model()->index(row, 0)).center());
        });
    };
    ASSERT_TRUE(choose(1));
    // Waits for the first choice to be noted before asking for the change, which fixes the order
    // of those two notes.
    ASSERT_TRUE(PumpUntil([&] { return window->Notes().size() == 1; }));

    window->PostMessage(kChangeItems);
    // The rows must show the new items before the next click, or it could land on the old list.
    ASSERT_TRUE(PumpUntil([&] {
        return MenuLabels(display, field) == QStringList{"renamed", "same", "added"};
    }));
    ASSERT_TRUE(choose(2));
    ASSERT_TRUE(choose(0));
    ASSERT_TRUE(PumpUntil([&] { return window->Notes().size() == 4; }));
    // Row 1 gave 2 before the change; afterwards row 2 gives 4, the added item, and row 0 still
    // gives 1 under its new label.
    EXPECT_EQ(window->Notes(), (std::vector<std::string>{"chose 2", "changed", "chose 4", "chose 1"}));
}

}  // namespace
}  // namespace display::qt::testing
