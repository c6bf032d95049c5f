#include "MailWindow.h"

#include "Codes.h"
#include "meinFenster.h"

BMailWindow::BMailWindow()
    : BWindow(BRect(520, 100, 810, 310), "MailWindow", B_BORDERED_WINDOW, B_NOT_RESIZABLE,
              B_CURRENT_WORKSPACE)
{
    const BRect bounds = Bounds();
    textView = new BTextView(bounds, "myView", bounds, B_FOLLOW_NONE, B_WILL_DRAW);
    textView->MakeEditable(false);
    textView->MakeSelectable(false);
    AddChild(textView);
}

BMailWindow::~BMailWindow() = default;

void BMailWindow::MessageReceived(BMessage* message)
{
    switch (message->what) {
    case kEditorMoved: {
        float x = 0;
        float y = 0;
        message->FindFloat("x", &x);
        message->FindFloat("y", &y);
        MoveTo(x + kFollowOffset, y);
        break;
    }
    default:
        BWindow::MessageReceived(message);
        break;
    }
}

void BMailWindow::SendString(char* text)
{
    BMessage message(kResultLine);
    message.AddString("Message", text);
    mainWindow->PostMessage(&message, mainWindow.Pointer());
}
