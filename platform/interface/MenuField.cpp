/*
 * Shows a menu as a view in a window. The constructor links the menu back to this field, which is
 * how BMenu and BMenuItem find the display; a chosen item comes back as an id and is looked up in
 * the menu.
 */
#include <interface/MenuField.h>

#include <interface/Window.h>

BMenuField::BMenuField(BRect frame, const char* name, const char* label, BMenu* menu, uint32 resizingMode,
                       uint32 flags)
    : BView(frame, name, resizingMode, flags), fLabel(label != nullptr ? label : ""), fMenu(menu)
{
    if (fMenu != nullptr)
        fMenu->fField = this;
}

BMenuField::~BMenuField()
{
    delete fMenu;
}

display::ViewDesc BMenuField::Describe() const
{
    display::ViewDesc desc = BView::Describe();
    desc.kind = display::ViewKind::MenuField;
    desc.label = fLabel;
    desc.menuTitle = fMenu != nullptr ? fMenu->Name() : "";
    return desc;
}

void BMenuField::AttachedToWindow()
{
    display::Display* screen = Screen();
    if (screen == nullptr || fMenu == nullptr)
        return;
    // Items added before attaching had no screen to go to; BMenu::AddItem sends later ones itself.
    for (BMenuItem* item : fMenu->fItems)
        screen->AddMenuItem(DisplayId(), item->fId, item->fLabel);
}

void BMenuField::HandleDisplayEvent(const display::Event& event)
{
    if (event.kind != display::EventKind::ItemChosen || fMenu == nullptr)
        return;
    if (BMenuItem* item = fMenu->ItemById(event.item))
        (void)item->InvokeOn(Window());  // no target: nobody to tell
}
