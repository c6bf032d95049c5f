// The headless display as a backend: what its user does turns into the same
// events a real screen sends, and its model follows the commands.
#include <display/headless/HeadlessDisplay.h>

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace {

using display::Event;
using display::EventKind;
using display::ViewDesc;
using display::ViewKind;
using display::WindowDesc;
using display::headless::HeadlessDisplay;

// Collects the events a display sends, in the order they arrive. The fixture hands its sink to the
// window, and a test drains the list with Take to check what its last actions caused.
class Recorder {
public:
    display::EventSink Sink()
    {
        // The sink keeps a pointer to this recorder, so it must not be called once the recorder is
        // gone.
        return [this](const Event& e) {
            std::lock_guard lock(mutex_);
            events_.push_back(e);
        };
    }
    std::vector<Event> Take()
    {
        std::lock_guard lock(mutex_);
        // The list is left empty, so each call returns only the events since the one before, and a
        // test's indices start at 0 again.
        return std::exchange(events_, {});
    }

private:
    std::mutex mutex_;
    std::vector<Event> events_;
};

ViewDesc View(ViewKind kind, const char* name, const char* label = "")
{
    ViewDesc d;
    d.kind = kind;
    d.name = name;
    d.label = label;
    return d;
}

std::vector<EventKind> Kinds(const std::vector<Event>& events)
{
    std::vector<EventKind> kinds;
    for (const Event& e : events)
        kinds.push_back(e.kind);
    return kinds;
}

// Each test gets window 1 with views 10 to 14, still hidden. A test that acts as the user must
// call ShowWindow first, and the order of the AddView calls is the order in which Tab walks the
// fields.
class HeadlessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        WindowDesc w;
        w.title = "Editor";
        w.frame = {100, 100, 510, 310};
        screen_.CreateWindow(1, w, recorder_.Sink());
        screen_.AddView(1, 10, View(ViewKind::TextControl, "Name", "Name:"));
        screen_.AddView(1, 11, View(ViewKind::TextControl, "Password", "Password:"));
        screen_.AddView(1, 12, View(ViewKind::Button, "Check", "Check"));
        screen_.AddView(1, 13, View(ViewKind::CheckBox, "Box", "Box"));
        screen_.AddView(1, 14, View(ViewKind::TextView, "Report"));
    }

    HeadlessDisplay screen_;
    Recorder recorder_;
};

TEST_F(HeadlessTest, AHiddenWindowTakesNoInput)
{
    EXPECT_FALSE(screen_.Click(1, "Check"));
    EXPECT_FALSE(screen_.Type(1, "Name", "x"));
    EXPECT_TRUE(recorder_.Take().empty());
    screen_.ShowWindow(1);
    EXPECT_TRUE(screen_.Click(1, "Check"));
    EXPECT_FALSE(screen_.Click(1, "Name")) << "a text control is no button";
    EXPECT_FALSE(screen_.Click(1, "Missing"));
    // One event for three clicks: the two refused ones must fail without sending anything.
    EXPECT_EQ(Kinds(recorder_.Take()), std::vector<EventKind>{EventKind::Clicked});
}

TEST_F(HeadlessTest, TypingEditsWhileEnterAndLeavingTheFieldCommit)
{
    // The screen says what the user did; whether a commit changed anything
    // is the text control's business (the interface kit's).
    screen_.ShowWindow(1);
    ASSERT_TRUE(screen_.Type(1, "Name", "anna"));
    ASSERT_TRUE(screen_.PressEnter(1));
    std::vector<Event> events = recorder_.Take();
    // The whole string arrives as one edit, not one per character.
    ASSERT_EQ(Kinds(events), (std::vector<EventKind>{EventKind::TextEdited, EventKind::TextCommitted}));
    EXPECT_EQ(events[0].text, "anna");
    EXPECT_EQ(events[1].view, 10u);
    // Tab leaves the field for the next in child order: a commit of it.
    ASSERT_TRUE(screen_.PressTab(1));
    events = recorder_.Take();
    ASSERT_EQ(Kinds(events), std::vector<EventKind>{EventKind::TextCommitted});
    // Enter left the focus in Name, so Tab commits that field a second time although its text is
    // unchanged.
    EXPECT_EQ(events[0].view, 10u);
    EXPECT_EQ(screen_.Window(1)->focus, 11u);
    // Typing into another field focuses it first, committing the one left.
    ASSERT_TRUE(screen_.Type(1, "Name", "bert"));
    ASSERT_TRUE(screen_.Type(1, "Password", "secret"));
    events = recorder_.Take();
    // The focus was on Password (11) after Tab. Typing into Name commits 11 and edits 10; typing
    // into Password then commits 10 and edits 11.
    ASSERT_EQ(Kinds(events), (std::vector<EventKind>{EventKind::TextCommitted, EventKind::TextEdited,
                                                     EventKind::TextCommitted, EventKind::TextEdited}));
    EXPECT_EQ(events[0].view, 11u);
    EXPECT_EQ(events[2].view, 10u);
    EXPECT_FALSE(screen_.PressEnter(2)) << "no such window";
}

TEST_F(HeadlessTest, AHiddenFieldShowsOneBulletPerCharacter)
{
    ViewDesc hidden = View(ViewKind::TextControl, "Pin", "Pin:");
    hidden.hideTyping = true;
    screen_.AddView(1, 15, hidden);
    screen_.ShowWindow(1);
    ASSERT_TRUE(screen_.Type(1, "Pin", "p\xc3\xa4ss"));  // four characters, five bytes
    auto view = screen_.FindView(1, "Pin");
    ASSERT_TRUE(view);
    EXPECT_EQ(view->desc.text, "p\xc3\xa4ss");
    EXPECT_EQ(view->ShownText().find('p'), std::string::npos);
    // Four bullets of three bytes each: the mask counts UTF-8 characters, while the model above
    // keeps the real text.
    EXPECT_EQ(view->ShownText(), "\xe2\x80\xa2\xe2\x80\xa2\xe2\x80\xa2\xe2\x80\xa2");
}

// The edits work on a window that was never shown, since they come from the program and not the
// user. "Checking!" loses bytes 5 to 8 and becomes "Check"; the range -5 to 1 is then cut to 0 to
// 1, which takes the "C".
TEST_F(HeadlessTest, TextViewEditsAreClippedToTheText)
{
    screen_.InsertText(14, 0, "Checking");
    screen_.InsertText(14, 99, "!");  // past the end: appended
    screen_.DeleteText(14, 3, 2);     // an empty range: nothing
    screen_.DeleteText(14, 5, 100);   // clipped to the end
    EXPECT_EQ(screen_.View(14)->desc.text, "Check");
    screen_.DeleteText(14, -5, 1);
    EXPECT_EQ(screen_.View(14)->desc.text, "heck");
}

TEST_F(HeadlessTest, TheCheckBoxTogglesAndSaysItsNewValue)
{
    screen_.ShowWindow(1);
    ASSERT_TRUE(screen_.Click(1, "Box"));
    ASSERT_TRUE(screen_.Click(1, "Box"));
    std::vector<Event> events = recorder_.Take();
    ASSERT_EQ(Kinds(events), (std::vector<EventKind>{EventKind::Toggled, EventKind::Toggled}));
    // The box starts unchecked, so the first click reports true and the second false.
    EXPECT_TRUE(events[0].value);
    EXPECT_FALSE(events[1].value);
}

}  // namespace
