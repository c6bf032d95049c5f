#pragma once
// BMenuField: a label and a pop-up titled with its menu's name. It owns the
// menu. Choosing an item does not change the pop-up's title.

#include <interface/Menu.h>
#include <interface/View.h>

#include <string>

class BMenuField : public BView {
public:
    BMenuField(BRect frame, const char* name, const char* label, BMenu* menu,
               uint32 resizingMode = B_FOLLOW_LEFT_TOP, uint32 flags = B_WILL_DRAW | B_NAVIGABLE);
    ~BMenuField() override;

    BMenu* Menu() const { return fMenu; }
    const char* Label() const { return fLabel.c_str(); }

protected:
    display::ViewDesc Describe() const override;
    void AttachedToWindow() override;
    void HandleDisplayEvent(const display::Event& event) override;

private:
    friend class BMenu;
    friend class BMenuItem;
    std::string fLabel;
    BMenu* fMenu;
};
