#pragma once
// BMenu and BMenuItem. A menu owns its items; choosing an item posts a copy
// of its message to the window of the menu field that holds the menu.

#include <interface/InterfaceDefs.h>
#include <interface/Invoker.h>

#include <memory>
#include <string>
#include <vector>

class BMenu;
class BMenuField;

class BMenuItem : public BInvoker {
public:
    BMenuItem(const char* label, BMessage* message, char shortcut = 0, uint32 modifiers = 0);
    ~BMenuItem() override;

    const char* Label() const { return fLabel.c_str(); }
    void SetLabel(const char* label);
    BMenu* Menu() const { return fMenu; }
    uint64 DisplayId() const { return fId; }

private:
    friend class BMenu;
    friend class BMenuField;
    std::string fLabel;
    BMenu* fMenu = nullptr;
    uint64 fId;
};

class BMenu {
public:
    BMenu(const char* name, menu_layout layout = B_ITEMS_IN_COLUMN);
    virtual ~BMenu();
    BMenu(const BMenu&) = delete;
    BMenu& operator=(const BMenu&) = delete;

    const char* Name() const { return fName.c_str(); }
    menu_layout Layout() const { return fLayout; }

    // Appends; the menu owns the item. False for a null item or one that is
    // in a menu already.
    bool AddItem(BMenuItem* item);
    // Takes the item out; the caller owns it then. False if it is not here.
    bool RemoveItem(BMenuItem* item);
    // The first item whose label equals `label`, or nullptr.
    BMenuItem* FindItem(const char* label) const;
    // The first item whose message has this code, or nullptr.
    BMenuItem* FindItem(uint32 command) const;
    BMenuItem* ItemAt(int32 index) const;
    int32 CountItems() const { return static_cast<int32>(fItems.size()); }
    int32 IndexOf(const BMenuItem* item) const;

private:
    friend class BMenuField;
    friend class BMenuItem;
    BMenuItem* ItemById(uint64 id) const;

    std::string fName;
    menu_layout fLayout;
    std::vector<BMenuItem*> fItems;
    BMenuField* fField = nullptr;  // where the menu is shown
};
