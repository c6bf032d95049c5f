#pragma once
// BTextControl: a label and a one-line text field.
//
// It sends its message only when the user commits a text that differs from
// the last committed or set one (Enter, or leaving the field). Setting the
// text sends nothing. Text() is what the user typed so far, committed or not.

#include <interface/Control.h>

#include <string>

class BTextControl : public BControl {
public:
    BTextControl(BRect frame, const char* name, const char* label, const char* text, BMessage* message,
                 uint32 resizingMode = B_FOLLOW_LEFT_TOP, uint32 flags = B_WILL_DRAW | B_NAVIGABLE);

    const char* Text() const { return fText.c_str(); }
    void SetText(const char* text);
    // Hides what is typed: the screen never shows its characters.
    void HideTyping(bool hide);
    bool IsTypingHidden() const { return fHidden; }

protected:
    display::ViewDesc Describe() const override;
    void HandleDisplayEvent(const display::Event& event) override;

private:
    std::string fText;
    std::string fCommitted;
    bool fHidden = false;
};
