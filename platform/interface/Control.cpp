/*
 * Holds a control's label and value and passes changes to the display when there is one. Changes
 * made without a screen still reach it later through Describe().
 */
#include <interface/Control.h>

#include <interface/Window.h>

BControl::BControl(BRect frame, const char* name, const char* label, BMessage* message, uint32 resizingMode,
                   uint32 flags)
    : BView(frame, name, resizingMode, flags), BInvoker(message), fLabel(label ? label : "")
{
}

void BControl::SetLabel(const char* label)
{
    fLabel = label != nullptr ? label : "";
    if (display::Display* screen = Screen())
        screen->SetLabel(DisplayId(), fLabel);
}

void BControl::SetValue(int32 value)
{
    fValue = value;
    // The screen gets only on or off: value 2 stays 2 here but shows as set.
    if (display::Display* screen = Screen())
        screen->SetValue(DisplayId(), value != 0);
}

status_t BControl::Invoke()
{
    return InvokeOn(Window());
}

display::ViewDesc BControl::Describe() const
{
    display::ViewDesc desc = BView::Describe();
    desc.label = fLabel;
    desc.value = fValue != 0;
    return desc;
}
