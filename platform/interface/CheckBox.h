#pragma once
// BCheckBox: a mark the user toggles; its value follows the mark (0 or 1)
// and each toggle posts its message to its window.

#include <interface/Control.h>

class BCheckBox : public BControl {
public:
    BCheckBox(BRect frame, const char* name, const char* label, BMessage* message,
              uint32 resizingMode = B_FOLLOW_LEFT_TOP, uint32 flags = B_WILL_DRAW | B_NAVIGABLE);

protected:
    display::ViewDesc Describe() const override;
    void HandleDisplayEvent(const display::Event& event) override;
};
