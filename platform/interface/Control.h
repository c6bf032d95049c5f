#pragma once
// BControl: the base of the views the user operates (Button.h, CheckBox.h,
// TextControl.h).
//
// A control keeps its own state (label, value); the display only draws it.
// Its message goes to its window (controls have no target of their own).

#include <interface/Invoker.h>
#include <interface/View.h>

#include <string>

class BControl : public BView, public BInvoker {
public:
    BControl(BRect frame, const char* name, const char* label, BMessage* message, uint32 resizingMode,
             uint32 flags);

    const char* Label() const { return fLabel.c_str(); }
    void SetLabel(const char* label);
    int32 Value() const { return fValue; }
    void SetValue(int32 value);

    // Posts a copy of the message to the window. Window's thread.
    status_t Invoke();

protected:
    display::ViewDesc Describe() const override;

private:
    std::string fLabel;
    int32 fValue = 0;
};
