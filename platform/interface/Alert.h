#pragma once
// BAlert: a box with a title, a text and buttons (this platform draws the
// first button only). It disposes of itself once Go has shown it.

#include <interface/InterfaceDefs.h>

#include <functional>
#include <string>

class BInvoker;

class BAlert {
public:
    BAlert(const char* title, const char* text, const char* button0, const char* button1 = nullptr,
           const char* button2 = nullptr, button_width width = B_WIDTH_AS_USUAL,
           button_spacing spacing = B_EVEN_SPACING, alert_type type = B_INFO_ALERT);

    // Shows the alert and blocks the calling thread until OK is pressed;
    // returns the button's index (0). Other windows keep working meanwhile.
    // NOTE: not on the main thread, whose loop draws the alert.
    int32 Go();
    // Shows the alert and returns at once (B_OK); the invoker is not used.
    status_t Go(BInvoker* invoker);

    const char* Title() const { return fTitle.c_str(); }
    const char* Text() const { return fText.c_str(); }
    alert_type Type() const { return fType; }

private:
    ~BAlert() = default;  // only Go deletes an alert
    void Open(bool waits, std::function<void()> onOk);

    std::string fTitle;
    std::string fText;
    std::string fButton;
    button_width fWidth;
    button_spacing fSpacing;
    alert_type fType;
};
