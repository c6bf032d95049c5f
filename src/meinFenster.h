#pragma once
// The editor window: five fields for one account, the "Account:" menu, three
// buttons and the "Status Window" box. It owns the account list.

#include "store/Eintrag.h"

#include <interface/Button.h>
#include <interface/CheckBox.h>
#include <interface/Menu.h>
#include <interface/MenuField.h>
#include <interface/TextControl.h>
#include <interface/Window.h>

class BMailWindow;

class BMyWindow : public BWindow {
public:
    BMyWindow(BRect frame, const char* title, window_type type, uint32 flags);
    ~BMyWindow() override;
    void MessageReceived(BMessage* message) override;
    bool QuitRequested() override;
    void FrameMoved(BPoint newPosition) override;
    void WindowActivated(bool active) override;

    // Hands the four fields, as they stand, to the status window for a check.
    void checkmail();

    BTextControl* nameControl;
    BTextControl* userControl;
    BTextControl* passwordControl;
    BTextControl* hostControl;
    BTextControl* pathControl;
    BButton* checkButton;
    BButton* newButton;
    BButton* deleteButton;
    BMenuField* menuField;
    BMenu* entriesMenu;
    Eintrag* anfang = nullptr;
    Eintrag* ende = nullptr;
    Eintrag* current = nullptr;
    // The status window. Set by the application before the first Show.
    WindowLink<BMailWindow> mailWindow;
    BCheckBox* statusCheckBox;
    int32 statusShown = 0;
    uint32 count = 0;

private:
    // True when `text` fits `limit` bytes; otherwise warns, naming the field.
    bool fits(const char* label, const char* text, size_t limit);
};
