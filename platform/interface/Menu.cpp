/*
 * Keeps a menu's list of items and mirrors changes to the display while the menu's field is in a
 * window. Adding, removing or relabelling changes the members first and then tells the screen, if
 * ScreenOf finds one. An item's fMenu and its entry in fItems are set and cleared together, so an
 * item sits in at most one menu.
 */
#include <interface/Menu.h>

#include <interface/MenuField.h>
#include <interface/Window.h>

#include <algorithm>
#include <cstring>

namespace {

// The display of the window that shows the menu, or nullptr while it is in none.
display::Display* ScreenOf(const BMenuField* field)
{
    return field != nullptr && field->Window() != nullptr ? field->Window()->Screen() : nullptr;
}

}  // namespace

BMenuItem::BMenuItem(const char* label, BMessage* message, char, uint32)
    : BInvoker(message), fLabel(label != nullptr ? label : ""), fId(interface::detail::NextDisplayId())
{
}

BMenuItem::~BMenuItem()
{
    // An item deleted on its own leaves its menu first, so fItems keeps no dangling pointer.
    if (fMenu != nullptr)
        fMenu->RemoveItem(this);
}

void BMenuItem::SetLabel(const char* label)
{
    fLabel = label != nullptr ? label : "";
    if (fMenu == nullptr)
        return;
    if (display::Display* screen = ScreenOf(fMenu->fField))
        screen->SetMenuItemLabel(fMenu->fField->DisplayId(), fId, fLabel);
}

BMenu::BMenu(const char* name, menu_layout layout) : fName(name != nullptr ? name : ""), fLayout(layout)
{
}

BMenu::~BMenu()
{
    // An item's destructor calls RemoveItem while its fMenu is set. Moving the list aside and
    // clearing fMenu keeps the deletions from calling back into this half-destroyed menu.
    std::vector<BMenuItem*> items;
    items.swap(fItems);
    for (BMenuItem* item : items) {
        item->fMenu = nullptr;
        delete item;
    }
}

bool BMenu::AddItem(BMenuItem* item)
{
    if (item == nullptr || item->fMenu != nullptr)
        return false;
    item->fMenu = this;
    fItems.push_back(item);
    if (display::Display* screen = ScreenOf(fField))
        screen->AddMenuItem(fField->DisplayId(), item->fId, item->fLabel);
    return true;
}

bool BMenu::RemoveItem(BMenuItem* item)
{
    auto it = std::find(fItems.begin(), fItems.end(), item);
    if (item == nullptr || it == fItems.end())
        return false;
    fItems.erase(it);
    item->fMenu = nullptr;
    if (display::Display* screen = ScreenOf(fField))
        screen->RemoveMenuItem(fField->DisplayId(), item->fId);
    return true;
}

BMenuItem* BMenu::FindItem(const char* label) const
{
    if (label == nullptr)
        return nullptr;
    for (BMenuItem* item : fItems)
        if (item->fLabel == label)
            return item;
    return nullptr;
}

BMenuItem* BMenu::FindItem(uint32 command) const
{
    // Command() is 0 without a message, so the message test stops a search for code 0 from finding
    // such items.
    for (BMenuItem* item : fItems)
        if (item->Message() != nullptr && item->Command() == command)
            return item;
    return nullptr;
}

BMenuItem* BMenu::ItemAt(int32 index) const
{
    if (index < 0 || index >= CountItems())
        return nullptr;
    return fItems[static_cast<size_t>(index)];
}

int32 BMenu::IndexOf(const BMenuItem* item) const
{
    auto it = std::find(fItems.begin(), fItems.end(), item);
    return it == fItems.end() ? -1 : static_cast<int32>(it - fItems.begin());
}

BMenuItem* BMenu::ItemById(uint64 id) const
{
    for (BMenuItem* item : fItems)
        if (item->fId == id)
            return item;
    return nullptr;
}
