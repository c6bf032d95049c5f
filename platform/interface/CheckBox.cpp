#include <interface/CheckBox.h>

BCheckBox::BCheckBox(BRect frame, const char* name, const char* label, BMessage* message, uint32 resizingMode,
                     uint32 flags)
    : BControl(frame, name, label, message, resizingMode, flags)
{
}

display::ViewDesc BCheckBox::Describe() const
{
    display::ViewDesc desc = BControl::Describe();
    desc.kind = display::ViewKind::CheckBox;
    return desc;
}

void BCheckBox::HandleDisplayEvent(const display::Event& event)
{
    if (event.kind != display::EventKind::Toggled)
        return;
    // The screen has flipped its mark already; keep the value in step.
    SetValue(event.value ? 1 : 0);
    (void)Invoke();  // no target: nobody to tell
}
