/*
 * Makes a control a push button: BControl fills in the description, the kind set here selects the
 * widget, and its click comes back to invoke the message.
 */
#include <interface/Button.h>

BButton::BButton(BRect frame, const char* name, const char* label, BMessage* message, uint32 resizingMode,
                 uint32 flags)
    : BControl(frame, name, label, message, resizingMode, flags)
{
}

display::ViewDesc BButton::Describe() const
{
    display::ViewDesc desc = BControl::Describe();
    desc.kind = display::ViewKind::Button;
    return desc;
}

void BButton::HandleDisplayEvent(const display::Event& event)
{
    // Events of other kinds end here and are not passed on to BControl.
    if (event.kind == display::EventKind::Clicked)
        (void)Invoke();  // no target: nobody to tell
}
