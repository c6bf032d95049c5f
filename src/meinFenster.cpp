#include "meinFenster.h"

#include "Codes.h"
#include "MailWindow.h"
#include "store/AccountFile.h"
#include "store/AccountList.h"

#include <app/Application.h>
#include <interface/Alert.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr uint32 kControlResizing = B_FOLLOW_LEFT_TOP;
constexpr uint32 kControlFlags = B_WILL_DRAW | B_NAVIGABLE;  // 0x22000000

BTextControl* MakeField(BRect frame, const char* name, const char* label)
{
    return new BTextControl(frame, name, label, "", new BMessage(kTextCommitted), kControlResizing,
                            kControlFlags);
}

// Every refusal in the editor: a warning that waits for OK.
void Warn(const char* title, const char* text)
{
    BAlert* alert =
        new BAlert(title, text, "OK", nullptr, nullptr, B_WIDTH_AS_USUAL, B_OFFSET_SPACING, B_WARNING_ALERT);
    (void)alert->Go();  // an OK alert: nothing to choose
}

}  // namespace

BMyWindow::BMyWindow(BRect frame, const char* title, window_type type, uint32 flags)
    : BWindow(frame, title, type, flags, B_CURRENT_WORKSPACE)
{
    checkButton = new BButton(BRect(50, 170, 150, 200), "Check E-Mail", "Check E-Mail",
                              new BMessage(kCheckPressed), kControlResizing, kControlFlags);
    newButton = new BButton(BRect(160, 170, 260, 200), "New Entry", "New Entry", new BMessage(kNewPressed),
                            kControlResizing, kControlFlags);
    deleteButton = new BButton(BRect(270, 170, 370, 200), "Delete Entry", "Delete Entry",
                               new BMessage(kDeletePressed), kControlResizing, kControlFlags);
    nameControl = MakeField(BRect(0, 20, 200, 40), "Name", "Name:");
    userControl = MakeField(BRect(0, 50, 200, 70), "Account", "User Name:");
    passwordControl = MakeField(BRect(0, 80, 200, 100), "Password", "Password:");
    passwordControl->HideTyping(true);
    hostControl = MakeField(BRect(0, 110, 200, 130), "POPHost", "POP3 Server:");
    pathControl = MakeField(BRect(0, 140, 200, 160), "Destination Dir:", "Destination Dir:");
    statusCheckBox = new BCheckBox(BRect(270, 20, 380, 80), "Status Window", "Status Window",
                                   new BMessage(kStatusToggled), kControlResizing, kControlFlags);
    entriesMenu = new BMenu("Entries:", B_ITEMS_IN_COLUMN);
    menuField = new BMenuField(BRect(210, 80, 350, 120), "MenuField", "Account:", entriesMenu,
                               kControlResizing, kControlFlags);

    // Child order is keyboard navigation order: "New Entry" comes before
    // "Check E-Mail", although it stands right of it.
    AddChild(nameControl);
    AddChild(userControl);
    AddChild(passwordControl);
    AddChild(hostControl);
    AddChild(pathControl);
    AddChild(newButton);
    AddChild(checkButton);
    AddChild(deleteButton);
    AddChild(statusCheckBox);
    AddChild(menuField);

    initListe();
    statusShown = 0;
    load();
}

BMyWindow::~BMyWindow()
{
    commitAtClose();
    save();
    deleteListe();
}

bool BMyWindow::QuitRequested()
{
    be_app->PostMessage(B_QUIT_REQUESTED);
    return true;
}

void BMyWindow::MessageReceived(BMessage* message)
{
    // Menu items carry their entry's number as the code; every control's
    // code lies far above any number handed out.
    if (message->what <= count)
        SetEintrag(message->what);

    switch (message->what) {
    case kTextCommitted: commit(); break;
    case kNewPressed: einfuegen(); break;
    case kDeletePressed: loeschen(); break;
    case kCheckPressed: checkmail(); break;
    case kStatusToggled:
        if (statusShown == 0) {
            statusShown = 1;
            mailWindow.Show();
        } else {
            statusShown = 0;
            mailWindow.Hide();
        }
        break;
    case kResultLine: {
        const char* text = nullptr;
        if (message->FindString("Message", &text) != B_OK)
            text = "(no result text)";
        BAlert* alert = new BAlert("hallo", text, "OK", nullptr, nullptr, B_WIDTH_AS_USUAL, B_OFFSET_SPACING,
                                   B_INFO_ALERT);
        alert->Go(nullptr);
        break;
    }
    default: BWindow::MessageReceived(message); break;
    }
}

bool BMyWindow::fits(const char* label, const char* text, size_t limit)
{
    if (std::strlen(text) <= limit)
        return true;
    const std::string warning =
        std::string(label) + " is too long: at most " + std::to_string(limit) + " bytes!";
    BAlert* alert = new BAlert("Warning", warning.c_str(), "OK", nullptr, nullptr, B_WIDTH_AS_USUAL,
                               B_OFFSET_SPACING, B_WARNING_ALERT);
    alert->Go();
    return false;
}

void BMyWindow::initListe()
{
    store::InitList(anfang, ende);
    current = nullptr;
    count = 0;
}

void BMyWindow::appendItem(Eintrag* entry)
{
    store::Append(ende, count, entry);
}

Eintrag* BMyWindow::getItem(uint32 number)
{
    return store::FindNumber(anfang, ende, number);
}

bool BMyWindow::checkItem(const char* name, Eintrag* skip)
{
    if (store::FindName(anfang, ende, name, skip) == nullptr)
        return true;
    Warn("Hallo", "Same account-name already available!");
    return false;
}

void BMyWindow::unlinkItem(Eintrag* entry)
{
    store::Unlink(entry);
}

void BMyWindow::deleteListe()
{
    store::FreeList(anfang);
}

void BMyWindow::addMenuItem(const Eintrag* entry)
{
    entriesMenu->AddItem(new BMenuItem(entry->name, new BMessage(entry->number)));
}

void BMyWindow::load()
{
    // A file that cannot be read leaves the program without accounts; it
    // says why on standard error, since nothing is shown yet.
    auto read = store::ReadAccounts(store::kAccountFileName, store::ReadMode::Program);
    if (!read) {
        std::fprintf(stderr, "corvane: accounts not read: %s\n", store::Describe(read.Failure()).c_str());
        return;
    }
    std::vector<Eintrag> accounts = read.TakeValue();
    for (const Eintrag& account : accounts) {
        Eintrag* entry = new Eintrag(account);
        appendItem(entry);
        addMenuItem(entry);
    }
    store::WipePasswords(&accounts);
}

void BMyWindow::save()
{
    std::string content;
    for (const Eintrag* entry = anfang->next; entry != ende; entry = entry->next)
        store::FormatRecord(*entry, content);
    // The window is going away, so a refused or failed save can only be told
    // on standard error; the old file is as it was, and shutdown goes on.
    const auto saved = store::WritePrivateFile(store::kAccountFileName, content);
    if (!saved)
        std::fprintf(stderr, "corvane: accounts not saved, %s left as it was: %s\n", store::kAccountFileName,
                     store::Describe(saved.Failure()).c_str());
}

void BMyWindow::SetEintrag(unsigned int number)
{
    if (number == 0) {
        nameControl->SetText("");
        userControl->SetText("");
        passwordControl->SetText("");
        hostControl->SetText("");
        pathControl->SetText("");
        return;
    }
    Eintrag* entry = getItem(number);
    if (entry == nullptr) {
        Warn("Warning", "Entry lost!");
        return;
    }
    nameControl->SetText(entry->name);
    userControl->SetText(entry->user);
    passwordControl->SetText(entry->password);
    hostControl->SetText(entry->popHost);
    pathControl->SetText(entry->destDir);
    current = entry;
}

void BMyWindow::commit()
{
    if (current == nullptr) {
        SetEintrag(0);
        return;
    }
    // A text that does not fit its field is refused, not cut, and nothing is
    // stored: the fields keep what was typed so the user can shorten it.
    if (!fits(nameControl->Label(), nameControl->Text(), kNameBytes) ||
        !fits(userControl->Label(), userControl->Text(), kUserBytes) ||
        !fits(passwordControl->Label(), passwordControl->Text(), kPasswordBytes) ||
        !fits(hostControl->Label(), hostControl->Text(), kHostBytes) ||
        !fits(pathControl->Label(), pathControl->Text(), kPathBytes))
        return;
    // By number, not by label: two entries of the same name (from the file)
    // would otherwise relabel each other's item.
    BMenuItem* item = entriesMenu->FindItem(static_cast<uint32>(current->number));
    if (!checkItem(nameControl->Text(), current)) {
        nameControl->SetText(current->name);
        return;
    }
    store::CopyField(current->name, sizeof current->name, nameControl->Text());
    if (item != nullptr)
        item->SetLabel(current->name);
    store::CopyField(current->popHost, sizeof current->popHost, hostControl->Text());
    store::CopyField(current->password, sizeof current->password, passwordControl->Text());
    store::CopyField(current->destDir, sizeof current->destDir, pathControl->Text());
    store::CopyField(current->user, sizeof current->user, userControl->Text());
}

bool BMyWindow::keepAtClose(const BTextControl* control, char* field, size_t size)
{
    const char* text = control->Text();
    if (std::strcmp(text, field) == 0)
        return false;
    if (std::strlen(text) >= size) {
        std::fprintf(stderr, "corvane: %s not kept for \"%s\": longer than %zu bytes\n", control->Label(),
                     current->name, size - 1);
        return false;
    }
    store::CopyField(field, size, text);
    return true;
}

void BMyWindow::commitAtClose()
{
    if (current == nullptr)
        return;  // as a commit with nothing chosen: the typed text is dropped
    const char* name = nameControl->Text();
    if (std::strcmp(name, current->name) != 0 && store::FindName(anfang, ende, name, current) != nullptr) {
        std::fprintf(stderr, "corvane: name \"%s\" not kept: another account has it\n", name);
    } else if (keepAtClose(nameControl, current->name, sizeof current->name)) {
        if (BMenuItem* item = entriesMenu->FindItem(static_cast<uint32>(current->number)))
            item->SetLabel(current->name);
    }
    (void)keepAtClose(hostControl, current->popHost, sizeof current->popHost);
    (void)keepAtClose(passwordControl, current->password, sizeof current->password);
    (void)keepAtClose(pathControl, current->destDir, sizeof current->destDir);
    (void)keepAtClose(userControl, current->user, sizeof current->user);
}

void BMyWindow::einfuegen()
{
    if (!checkItem("new", nullptr))
        return;
    SetEintrag(0);
    Eintrag* entry = new Eintrag{};
    store::CopyField(entry->name, sizeof entry->name, "new");
    nameControl->SetText("new");
    appendItem(entry);
    addMenuItem(entry);
    current = entry;
}

void BMyWindow::loeschen()
{
    if (current == nullptr) {
        Warn("Warning", "Nothing here!");
        return;
    }
    Eintrag* gone = current;
    unlinkItem(gone);
    // RemoveItem hands the item back to us; it is freed here.
    if (BMenuItem* item = entriesMenu->FindItem(static_cast<uint32>(gone->number))) {
        entriesMenu->RemoveItem(item);
        delete item;
    }
    if (gone->prev == anfang) {
        SetEintrag(0);
        current = nullptr;
    } else {
        current = gone->prev;
        SetEintrag(current->number);
    }
    delete gone;
}

void BMyWindow::checkmail()
{
    // A text that does not fit its field is refused rather than cut: a
    // password cut short would fail at the server as a wrong one.
    if (!fits(userControl->Label(), userControl->Text(), kUserBytes) ||
        !fits(passwordControl->Label(), passwordControl->Text(), kPasswordBytes) ||
        !fits(hostControl->Label(), hostControl->Text(), kHostBytes) ||
        !fits(pathControl->Label(), pathControl->Text(), kPathBytes))
        return;

    char user[sizeof Eintrag::user];
    char password[sizeof Eintrag::password];
    char host[sizeof Eintrag::popHost];
    char path[sizeof Eintrag::destDir];
    std::snprintf(user, sizeof user, "%s", userControl->Text());
    std::snprintf(password, sizeof password, "%s", passwordControl->Text());
    std::snprintf(host, sizeof host, "%s", hostControl->Text());
    std::snprintf(path, sizeof path, "%s", pathControl->Text());

    BMessage message(kCheckRequest);
    message.AddString("name", user);
    message.AddString("password", password);
    message.AddString("POPHost", host);
    message.AddString("Path", path);
    mailWindow.Post(&message);
}

void BMyWindow::FrameMoved(BPoint newPosition)
{
    BMessage message(kEditorMoved);
    message.AddFloat("x", newPosition.x);
    message.AddFloat("y", newPosition.y);
    mailWindow.Post(&message);
}

void BMyWindow::WindowActivated(bool)
{
    if (statusShown == 1)
        mailWindow.SendBehind(this);
}
