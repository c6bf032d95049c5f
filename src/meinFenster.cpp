#include "meinFenster.h"

#include "Codes.h"
#include "MailWindow.h"

#include <app/Application.h>
#include <interface/Alert.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr uint32 kControlResizing = B_FOLLOW_LEFT_TOP;
constexpr uint32 kControlFlags = B_WILL_DRAW | B_NAVIGABLE;  // 0x22000000

BTextControl* MakeField(BRect frame, const char* name, const char* label)
{
    return new BTextControl(frame, name, label, "", new BMessage(kTextCommitted), kControlResizing,
                            kControlFlags);
}

}  // namespace

BMyWindow::BMyWindow(BRect frame, const char* title, window_type type, uint32 flags)
    : BWindow(frame, title, type, flags, B_CURRENT_WORKSPACE)
{
    checkButton = new BButton(BRect(50, 170, 150, 200), "Check E-Mail", "Check E-Mail",
                              new BMessage(kCheckPressed), kControlResizing, kControlFlags);
    newButton = new BButton(BRect(160, 170, 260, 200), "New Entry", "New Entry",
                            new BMessage(kNewPressed), kControlResizing, kControlFlags);
    deleteButton = new BButton(BRect(270, 170, 370, 200), "Delete Entry", "Delete Entry",
                               new BMessage(kDeletePressed), kControlResizing, kControlFlags);
    nameControl = MakeField(BRect(0, 20, 200, 40), "Name", "Name:");
    userControl = MakeField(BRect(0, 50, 200, 70), "Account", "User Name:");
    passwordControl = MakeField(BRect(0, 80, 200, 100), "Password", "Password:");
    passwordControl->HideTyping(true);
    hostControl = MakeField(BRect(0, 110, 200, 130), "POPHost", "POP3 Server:");
    pathControl = MakeField(BRect(0, 140, 200, 160), "Destination Dir:", "Destination Dir:");
    statusCheckBox = new BCheckBox(BRect(270, 20, 380, 80), "Status Window", "Status Window",
                                   new BMessage(kStatusToggled), kControlResizing, kControlFlags);
    entriesMenu = new BMenu("Entries:", B_ITEMS_IN_COLUMN);
    menuField = new BMenuField(BRect(210, 80, 350, 120), "MenuField", "Account:", entriesMenu,
                               kControlResizing, kControlFlags);

    // Child order is keyboard navigation order: "New Entry" comes before
    // "Check E-Mail", although it stands right of it.
    AddChild(nameControl);
    AddChild(userControl);
    AddChild(passwordControl);
    AddChild(hostControl);
    AddChild(pathControl);
    AddChild(newButton);
    AddChild(checkButton);
    AddChild(deleteButton);
    AddChild(statusCheckBox);
    AddChild(menuField);

    statusShown = 0;
}

BMyWindow::~BMyWindow() = default;

bool BMyWindow::QuitRequested()
{
    be_app->PostMessage(B_QUIT_REQUESTED);
    return true;
}

void BMyWindow::MessageReceived(BMessage* message)
{
    switch (message->what) {
    case kCheckPressed:
        checkmail();
        break;
    case kStatusToggled:
        if (statusShown == 0) {
            statusShown = 1;
            mailWindow->Show();
        } else {
            statusShown = 0;
            mailWindow->Hide();
        }
        break;
    case kResultLine: {
        const char* text = nullptr;
        if (message->FindString("Message", &text) != B_OK)
            text = "(no result text)";
        BAlert* alert = new BAlert("hallo", text, "OK", nullptr, nullptr, B_WIDTH_AS_USUAL,
                                   B_OFFSET_SPACING, B_INFO_ALERT);
        alert->Go(nullptr);
        break;
    }
    default:
        BWindow::MessageReceived(message);
        break;
    }
}

bool BMyWindow::fits(const char* label, const char* text, size_t limit)
{
    if (std::strlen(text) <= limit)
        return true;
    const std::string warning = std::string(label) + " is too long: at most " +
                                std::to_string(limit) + " bytes!";
    BAlert* alert = new BAlert("Warning", warning.c_str(), "OK", nullptr, nullptr,
                               B_WIDTH_AS_USUAL, B_OFFSET_SPACING, B_WARNING_ALERT);
    alert->Go();
    return false;
}

void BMyWindow::checkmail()
{
    // A text that does not fit its field is refused rather than cut: a
    // password cut short would fail at the server as a wrong one.
    if (!fits(userControl->Label(), userControl->Text(), kUserBytes)
        || !fits(passwordControl->Label(), passwordControl->Text(), kPasswordBytes)
        || !fits(hostControl->Label(), hostControl->Text(), kHostBytes)
        || !fits(pathControl->Label(), pathControl->Text(), kPathBytes))
        return;

    char user[32];
    char password[32];
    char host[64];
    char path[64];
    std::snprintf(user, sizeof user, "%s", userControl->Text());
    std::snprintf(password, sizeof password, "%s", passwordControl->Text());
    std::snprintf(host, sizeof host, "%s", hostControl->Text());
    std::snprintf(path, sizeof path, "%s", pathControl->Text());

    BMessage message(kCheckRequest);
    message.AddString("name", user);
    message.AddString("password", password);
    message.AddString("POPHost", host);
    message.AddString("Path", path);
    mailWindow->PostMessage(&message, mailWindow.Pointer());
}

void BMyWindow::FrameMoved(BPoint newPosition)
{
    BMessage message(kEditorMoved);
    message.AddFloat("x", newPosition.x);
    message.AddFloat("y", newPosition.y);
    mailWindow->PostMessage(&message, mailWindow.Pointer());
}

void BMyWindow::WindowActivated(bool)
{
    if (statusShown == 1)
        mailWindow->SendBehind(this);
}
