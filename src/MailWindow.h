#pragma once
// The status window: the report of the latest mail check, beside the editor.
// It runs each check on its own thread, one after the other.

#include <interface/TextView.h>
#include <interface/Window.h>

class BMyWindow;

class BMailWindow : public BWindow {
public:
    BMailWindow();
    ~BMailWindow() override;
    void MessageReceived(BMessage* message) override;

    // Posts `text` as the result line to the editor; dropped if it has closed.
    void SendString(char* text);

    BTextView* textView;
    // The editor. Set by the application before this window's first Show.
    WindowLink<BMyWindow> mainWindow;

    // Offset of the status window's left edge from the editor's.
    static constexpr float kFollowOffset = 420.0f;
};
