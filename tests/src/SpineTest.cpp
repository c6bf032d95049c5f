// The program as it starts and ends: both windows, the editor's controls in
// place, the status window hidden beside it, and a clean end.
#include "ProgramHarness.h"

#include <app/Application.h>

#include <Scoped.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

namespace {

using display::ViewKind;

using testsupport::FreshDir;

// Holds the program to its starting layout, its keyboard and password behaviour and its ways of
// ending, by reading back what the screen has on record. A test builds a harness::Program on a
// directory of its own, acts on it by typing, tabbing, clicking, closing or asking it to quit, and
// then compares window and view descriptions. The table of rows below is the expected editor: row
// i is compared with child view i, so a control in the right place but the wrong order fails too.
struct ControlRow {
    const char* name;
    ViewKind kind;
    float left, top, right, bottom;
    const char* label;
};

// Child order is the keyboard navigation order.
const ControlRow kEditorControls[] = {
    {"Name", ViewKind::TextControl, 0, 20, 200, 40, "Name:"},
    {"Account", ViewKind::TextControl, 0, 50, 200, 70, "User Name:"},
    {"Password", ViewKind::TextControl, 0, 80, 200, 100, "Password:"},
    {"POPHost", ViewKind::TextControl, 0, 110, 200, 130, "POP3 Server:"},
    {"Destination Dir:", ViewKind::TextControl, 0, 140, 200, 160, "Destination Dir:"},
    {"New Entry", ViewKind::Button, 160, 170, 260, 200, "New Entry"},
    {"Check E-Mail", ViewKind::Button, 50, 170, 150, 200, "Check E-Mail"},
    {"Delete Entry", ViewKind::Button, 270, 170, 370, 200, "Delete Entry"},
    {"Status Window", ViewKind::CheckBox, 270, 20, 380, 80, "Status Window"},
    {"MenuField", ViewKind::MenuField, 210, 80, 350, 120, "Account:"},
};

TEST(Spine, EditorShowsEveryControlInPlaceAndInOrder)
{
    harness::Program program(FreshDir("layout"));
    // Asserted, not just expected, because the next line dereferences the pointer.
    ASSERT_NE(be_app, nullptr);
    EXPECT_STREQ(be_app->Signature(), "application/x-vnd.Be-Corvane");
    auto editor = program.EditorWindow();
    EXPECT_TRUE(editor.visible);
    EXPECT_EQ(editor.desc.title, "Corvane");
    EXPECT_EQ(editor.desc.look, display::WindowLook::Titled);
    EXPECT_FALSE(editor.desc.resizable);
    EXPECT_EQ(editor.desc.frame.left, 100);
    EXPECT_EQ(editor.desc.frame.top, 100);
    EXPECT_EQ(editor.desc.frame.Width(), 410);
    EXPECT_EQ(editor.desc.frame.Height(), 210);

    // Stops the test on a different count, since the loop runs over the views and would index past
    // the table if there were more of them.
    ASSERT_EQ(editor.views.size(), std::size(kEditorControls));
    for (size_t i = 0; i < editor.views.size(); ++i) {
        const ControlRow& row = kEditorControls[i];
        auto view = program.Screen().View(editor.views[i]).value();
        // Adds the control's name to a failure, which would otherwise show only the differing
        // values.
        SCOPED_TRACE(row.name);
        EXPECT_EQ(view.desc.name, row.name);
        EXPECT_EQ(view.desc.kind, row.kind);
        EXPECT_EQ(view.desc.label, row.label);
        EXPECT_EQ(view.desc.frame.left, row.left);
        EXPECT_EQ(view.desc.frame.top, row.top);
        EXPECT_EQ(view.desc.frame.right, row.right);
        EXPECT_EQ(view.desc.frame.bottom, row.bottom);
        EXPECT_TRUE(view.desc.navigable);
        if (row.kind == ViewKind::TextControl) {
            EXPECT_EQ(view.desc.text, "");
        }
    }
    EXPECT_EQ(program.EditorView("MenuField").desc.menuTitle, "Entries:");
    // The fresh directory gives the program no accounts, so the menu has its title but nothing to
    // choose.
    EXPECT_TRUE(program.EditorView("MenuField").items.empty());
    EXPECT_FALSE(program.EditorView("Status Window").desc.value);
}

TEST(Spine, TabFromDestinationDirGoesToNewEntry)
{
    harness::Program program(FreshDir("tab"));
    auto& screen = program.Screen();
    // Typing also leaves the focus in the field, and that is where the first Tab starts from.
    ASSERT_TRUE(program.Type("Destination Dir:", "/tmp"));
    ASSERT_TRUE(screen.PressTab(program.Editor()));
    auto focus = program.EditorWindow().focus;
    EXPECT_EQ(screen.View(focus)->desc.name, "New Entry");
    ASSERT_TRUE(screen.PressTab(program.Editor()));
    // Tab follows child order, not position: "Check E-Mail" starts at x 50, left of "New Entry" at
    // 160, yet it comes second.
    EXPECT_EQ(screen.View(program.EditorWindow().focus)->desc.name, "Check E-Mail");
}

TEST(Spine, PasswordFieldNeverShowsWhatIsTyped)
{
    harness::Program program(FreshDir("password"));
    ASSERT_TRUE(program.Type("Password", "geh\xC3\xA9im"));  // six characters, seven bytes
    auto view = program.EditorView("Password");
    EXPECT_TRUE(view.desc.hideTyping);
    EXPECT_EQ(view.ShownText().find("geh"), std::string::npos);
    // One bullet for a character, not for a byte: the two-byte letter counts once, so six are
    // shown where counting bytes would give seven.
    EXPECT_EQ(view.ShownText(), "\u2022\u2022\u2022\u2022\u2022\u2022");
    EXPECT_EQ(program.EditorView("Account").ShownText(), "");
}

TEST(Spine, StatusWindowStartsHiddenBesideTheEditorWithAnEmptyReport)
{
    harness::Program program(FreshDir("status"));
    auto status = program.StatusWindow();
    EXPECT_FALSE(status.visible);
    EXPECT_EQ(status.desc.look, display::WindowLook::Bordered);
    EXPECT_FALSE(status.desc.resizable);
    // The editor's right edge is 100 + 410 = 510, and the status window starts 10 further on. Top
    // 100 and bottom 310 give it the editor's height of 210.
    EXPECT_EQ(status.desc.frame.left, 520);
    EXPECT_EQ(status.desc.frame.top, 100);
    EXPECT_EQ(status.desc.frame.right, 810);
    EXPECT_EQ(status.desc.frame.bottom, 310);
    // Guards the access to views[0] below.
    ASSERT_EQ(status.views.size(), 1u);
    auto report = program.Screen().View(status.views[0]).value();
    EXPECT_EQ(report.desc.name, "myView");
    EXPECT_EQ(report.desc.kind, ViewKind::TextView);
    EXPECT_EQ(report.desc.text, "");
    EXPECT_FALSE(report.desc.editable);
    EXPECT_FALSE(report.desc.selectable);
    EXPECT_FALSE(report.desc.navigable);
}

TEST(Spine, ClosingTheEditorEndsTheProgram)
{
    for (bool statusShown : {false, true}) {
        SCOPED_TRACE(statusShown);
        // Built inside the loop, so one program is gone before the next starts, and each run has
        // its own directory.
        harness::Program program(FreshDir(statusShown ? "close-shown" : "close-hidden"));
        if (statusShown) {
            ASSERT_TRUE(program.Click("Status Window"));
            ASSERT_TRUE(program.StatusWindow().visible);
        }
        ASSERT_TRUE(program.Screen().Close(program.Editor()));
        // The windows are looked up only after the program has ended; checked earlier, they could
        // still be there.
        ASSERT_TRUE(program.WaitEnded());
        EXPECT_FALSE(program.Screen().Window(program.Editor()).has_value());
        EXPECT_FALSE(program.Screen().Window(program.Status()).has_value());
    }
}

TEST(Spine, QuitRequestFromOutsideEndsTheSameWay)
{
    harness::Program program(FreshDir("quit"));
    program.RequestQuit();
    // No window was closed by hand here, so the request alone has to bring the program to its end
    // and take the editor away.
    ASSERT_TRUE(program.WaitEnded());
    EXPECT_FALSE(program.Screen().Window(program.Editor()).has_value());
}

}  // namespace
