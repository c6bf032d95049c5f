#pragma once
// The editor window: five fields for one account, the "Account:" menu, three
// buttons and the "Status Window" box. It owns the account list.

#include "store/Eintrag.h"

#include <interface/Button.h>
#include <interface/CheckBox.h>
#include <interface/Menu.h>
#include <interface/MenuField.h>
#include <interface/TextControl.h>
#include <interface/Window.h>

class BMailWindow;

class BMyWindow : public BWindow {
public:
    BMyWindow(BRect frame, const char* title, window_type type, uint32 flags);
    ~BMyWindow() override;
    void MessageReceived(BMessage* message) override;
    bool QuitRequested() override;
    void FrameMoved(BPoint newPosition) override;
    void WindowActivated(bool active) override;

    // Hands the four fields, as they stand, to the status window for a check.
    void checkmail();

    // The account list (anfang .. ende) and its numbering; see store/AccountList.h.
    void initListe();
    // Gives the entry the number count + 1 and puts it last.
    void appendItem(Eintrag* entry);
    // The real entry with `number`, or nullptr.
    [[nodiscard]] Eintrag* getItem(uint32 number);
    // True when no entry but `skip` (may be nullptr) is named `name`;
    // otherwise warns, waiting for OK, and returns false.
    [[nodiscard]] bool checkItem(const char* name, Eintrag* skip);
    // Takes a real entry out of the list; it keeps its own links.
    void unlinkItem(Eintrag* entry);
    // Frees every record, both sentinels included.
    void deleteListe();

    // Reads the account file into the list and the "Account:" menu.
    void load();
    // Writes the list to the account file; a failure keeps the old file.
    void save();

    // Shows entry `number` in the fields and makes it current; 0 only empties
    // the fields; an unknown number warns "Entry lost!".
    void SetEintrag(unsigned int number);
    // A new entry named "new", shown and current.
    void einfuegen();
    // Deletes the current entry; the one before it is shown next.
    void loeschen();

    BTextControl* nameControl;
    BTextControl* userControl;
    BTextControl* passwordControl;
    BTextControl* hostControl;
    BTextControl* pathControl;
    BButton* checkButton;
    BButton* newButton;
    BButton* deleteButton;
    BMenuField* menuField;
    BMenu* entriesMenu;
    Eintrag* anfang = nullptr;
    Eintrag* ende = nullptr;
    Eintrag* current = nullptr;
    // The status window. Set by the application before the first Show.
    WindowLink<BMailWindow> mailWindow;
    BCheckBox* statusCheckBox;
    int32 statusShown = 0;
    uint32 count = 0;

private:
    // Takes the five fields into `current` ('TEXT').
    void commit();
    // At close: each field that differs from `current` goes into it by the
    // commit's rules; a refusal is told on standard error (no alert can be
    // answered any more) and keeps the stored value.
    void commitAtClose();
    // One field of commitAtClose; true when it was taken.
    bool keepAtClose(const BTextControl* control, char* field, size_t size);
    // Adds the menu item of an entry; its code is the entry's number.
    void addMenuItem(const Eintrag* entry);
    // True when `text` fits `limit` bytes; otherwise warns, naming the field.
    bool fits(const char* label, const char* text, size_t limit);
};
