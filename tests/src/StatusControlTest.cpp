// The editor's control of the status window: following, showing and hiding,
// restacking, and handing the fields over for a check.
#include "ProgramHarness.h"

#include <mail/MailKit.h>

#include <Scoped.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <unistd.h>

namespace {

using testsupport::FreshDir;

bool DirectlyBehind(const std::vector<display::WindowId>& stacking, display::WindowId front,
                    display::WindowId back)
{
    auto at = std::find(stacking.begin(), stacking.end(), front);
    return at != stacking.end() && at + 1 != stacking.end() && *(at + 1) == back;
}

TEST(StatusControl, StatusWindowFollowsTheEditorWhetherShownOrHidden)
{
    harness::Program program(FreshDir("follow"));
    auto& screen = program.Screen();
    struct Case {
        float x, y;
        float expectLeft, expectTop;
    } cases[] = {{100, 100, 520, 100}, {-50, 30, 370, 30}, {300, 250, 720, 250}};
    for (const auto& c : cases) {
        ASSERT_TRUE(screen.MoveByUser(program.Editor(), c.x, c.y));
        ASSERT_TRUE(program.Idle());
        auto status = program.StatusWindow();
        EXPECT_FALSE(status.visible);
        EXPECT_EQ(status.desc.frame.left, c.expectLeft) << c.x;
        EXPECT_EQ(status.desc.frame.top, c.expectTop) << c.y;
        EXPECT_EQ(status.desc.frame.Width(), 290);
    }
    // The first 'CHK' shows it beside the editor, the second hides it.
    ASSERT_TRUE(program.Click("Status Window"));
    EXPECT_TRUE(program.StatusWindow().visible);
    EXPECT_EQ(program.StatusWindow().desc.frame.left, 720);
    EXPECT_TRUE(program.EditorView("Status Window").desc.value);
    ASSERT_TRUE(program.Click("Status Window"));
    EXPECT_FALSE(program.StatusWindow().visible);
    EXPECT_FALSE(program.EditorView("Status Window").desc.value);
}

TEST(StatusControl, EditorActivationPutsTheShownStatusWindowDirectlyBehindIt)
{
    harness::Program program(FreshDir("stack"));
    auto& screen = program.Screen();
    const auto editor = program.Editor();
    const auto status = program.Status();

    // Hidden: activation changes nothing.
    ASSERT_TRUE(screen.Activate(editor));
    ASSERT_TRUE(program.Idle());
    const auto before = screen.Stacking();
    ASSERT_TRUE(screen.Deactivate(editor));
    ASSERT_TRUE(program.Idle());
    EXPECT_EQ(screen.Stacking(), before);

    // Shown: the user clicks into the status window, which comes to the
    // front; the editor's deactivation puts it right behind the editor.
    ASSERT_TRUE(screen.Activate(editor));
    ASSERT_TRUE(program.Click("Status Window"));
    ASSERT_TRUE(screen.Activate(status));
    ASSERT_TRUE(program.Idle());
    EXPECT_TRUE(DirectlyBehind(screen.Stacking(), editor, status));
    ASSERT_TRUE(screen.Activate(editor));
    ASSERT_TRUE(program.Idle());
    EXPECT_TRUE(DirectlyBehind(screen.Stacking(), editor, status));
}

TEST(StatusControl, CheckTakesTheFieldsAsTypedWithoutStoringThem)
{
    harness::Program program(FreshDir("typed"));
    ASSERT_TRUE(program.Click("New Entry"));
    ASSERT_TRUE(program.Commit("Account", "anna"));
    ASSERT_TRUE(program.Commit("Password", "old secret"));
    ASSERT_TRUE(program.Commit("POPHost", "127.0.0.1:1"));
    // A new password, typed but not committed: the click does not take the
    // focus, so nothing commits it.
    ASSERT_TRUE(program.Type("Password", "new secret"));
    ASSERT_TRUE(program.Click("Check E-Mail"));

    // No daemon runs for this platform root: the check says so.
    auto alerts = program.Alerts();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].title, "hallo");
    EXPECT_EQ(alerts[0].text, "anna: Mail Daemon not started");
    EXPECT_EQ(alerts[0].kind, display::AlertKind::Info);
    EXPECT_FALSE(alerts[0].waits);
    // The report says why, and what to do.
    const std::string report = program.Report();
    const std::string top = "Checking E-Mail:\n\nAccount:       anna\nPOP3-Host:  127.0.0.1:1"
                            "\n\nChecking Email-Account: Mail Daemon not started\nWhy: no mail daemon ";
    EXPECT_EQ(report.substr(0, top.size()), top);
    EXPECT_NE(report.find("\nWhat to do: start the mail daemon ("), std::string::npos) << report;

    // The typed, uncommitted texts became POP account 0.
    mail_pop_account account{};
    ASSERT_EQ(get_pop_account(&account, 0), B_OK);
    EXPECT_STREQ(account.pop_name, "anna");
    EXPECT_STREQ(account.pop_password, "new secret");
    EXPECT_STREQ(account.pop_host, "127.0.0.1:1");
    // The entry keeps the old password: choosing it again shows that one.
    ASSERT_TRUE(program.PressOk());
    ASSERT_TRUE(program.Choose("new"));
    EXPECT_EQ(program.EditorText("Password"), "old secret");
}

TEST(StatusControl, CheckWithNothingChosenSendsEmptyFieldsAndTwoPressesGiveTwoResults)
{
    harness::Program program(FreshDir("twice"));
    ASSERT_TRUE(program.Click("Check E-Mail"));
    ASSERT_TRUE(program.Click("Check E-Mail"));
    auto alerts = program.Alerts();
    ASSERT_EQ(alerts.size(), 2u);
    for (const auto& alert : alerts)
        EXPECT_EQ(alert.text, ": No User Name, no POP3 Server");
    EXPECT_EQ(program.Report(), "Checking E-Mail:\n\nAccount:       \nPOP3-Host:  "
                                "\n\nChecking Email-Account: No User Name, no POP3 Server"
                                "\nWhy: the User Name and POP3 Server fields are empty"
                                "\nWhat to do: fill in the user name and the POP3 server");
    // One field missing: the text names it.
    ASSERT_TRUE(program.PressOk());
    ASSERT_TRUE(program.PressOk());
    ASSERT_TRUE(program.Type("Account", "anna"));
    ASSERT_TRUE(program.Click("Check E-Mail"));
    ASSERT_EQ(program.Alerts().size(), 1u);
    EXPECT_EQ(program.Alerts()[0].text, "anna: No POP3 Server");
    EXPECT_NE(program.Report().find("\nWhy: the POP3 Server field is empty\n"), std::string::npos);
}

TEST(StatusControl, OverLongFieldAtCheckIsRefusedWithAWarning)
{
    harness::Program program(FreshDir("long"));
    ASSERT_TRUE(program.Type("Password", std::string(64, 'p')));
    ASSERT_TRUE(program.Click("Check E-Mail"));
    auto alerts = program.Alerts();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].title, "Warning");
    EXPECT_NE(alerts[0].text.find("Password:"), std::string::npos);
    EXPECT_NE(alerts[0].text.find("63 bytes"), std::string::npos);
    EXPECT_EQ(alerts[0].kind, display::AlertKind::Warning);
    EXPECT_TRUE(alerts[0].waits);
    ASSERT_TRUE(program.PressOk());
    EXPECT_TRUE(program.Alerts().empty());
    EXPECT_EQ(program.Report(), "") << "no request reached the status window";
    // Exactly at the limit the check goes ahead.
    ASSERT_TRUE(program.Type("Password", std::string(63, 'p')));
    ASSERT_TRUE(program.Click("Check E-Mail"));
    ASSERT_EQ(program.Alerts().size(), 1u);
    EXPECT_EQ(program.Alerts()[0].title, "hallo");
}

}  // namespace
