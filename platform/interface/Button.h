#pragma once
// BButton: posts its message to its window when clicked.

#include <interface/Control.h>

class BButton : public BControl {
public:
    BButton(BRect frame, const char* name, const char* label, BMessage* message,
            uint32 resizingMode = B_FOLLOW_LEFT_TOP, uint32 flags = B_WILL_DRAW | B_NAVIGABLE);

protected:
    display::ViewDesc Describe() const override;
    void HandleDisplayEvent(const display::Event& event) override;
};
