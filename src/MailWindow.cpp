#include "MailWindow.h"

#include "Codes.h"
#include "meinFenster.h"
#include "store/Destination.h"
#include "store/Eintrag.h"

#include <mail/MailKit.h>
#include <storage/Directory.h>
#include <storage/Entry.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr char kInbox[] = "/BeOS/home/mail/in";

// The result texts of the check; the mail service has texts for its own
// further codes.
const char* ResultText(status_t result)
{
    switch (result) {
    case B_MAIL_NO_DAEMON: return "Mail Daemon not started";
    case B_MAIL_UNKNOWN_USER: return "Unknown User Name";
    case B_MAIL_WRONG_PASSWORD: return "Wrong Password";
    case B_MAIL_UNKNOWN_HOST: return "Unknown Host";
    case B_MAIL_ACCESS_ERROR: return "Connection failed";
    default: break;
    }
    // A check the server's LOGIN-DELAY does not allow yet: when it will.
    const char* reason = mail_last_check_reason();
    if (result == B_MAIL_LOGIN_DELAY && std::strncmp(reason, "not yet:", 8) == 0)
        return reason;
    const char* text = mail_status_text(result);
    return text != nullptr ? text : "Mail check failed";
}

void CopyField(char* field, size_t size, const char* text)
{
    std::snprintf(field, size, "%s", text != nullptr ? text : "");
}

}  // namespace

BMailWindow::BMailWindow()
    : BWindow(BRect(520, 100, 810, 310), "MailWindow", B_BORDERED_WINDOW, B_NOT_RESIZABLE,
              B_CURRENT_WORKSPACE)
{
    const BRect bounds = Bounds();
    textView = new BTextView(bounds, "myView", bounds, B_FOLLOW_NONE, B_WILL_DRAW);
    textView->MakeEditable(false);
    textView->MakeSelectable(false);
    AddChild(textView);
}

BMailWindow::~BMailWindow() = default;

void BMailWindow::MessageReceived(BMessage* message)
{
    switch (message->what) {
    case kEditorMoved: {
        float x = 0;
        float y = 0;
        message->FindFloat("x", &x);
        message->FindFloat("y", &y);
        MoveTo(x + kFollowOffset, y);
        break;
    }
    case kCheckRequest: {
        // A request lacking a field is taken with that field empty.
        std::string user = message->GetString("name");
        std::string password = message->GetString("password");
        std::string host = message->GetString("POPHost");
        std::string path = message->GetString("Path");
        CheckMail(user.data(), password.data(), host.data(), path.data());
        break;
    }
    default: BWindow::MessageReceived(message); break;
    }
}

int32 BMailWindow::CheckMail(char* user, char* password, char* host, char* path)
{
    textView->Delete(0, textView->TextLength());
    Append("Checking E-Mail:\n\nAccount:       ");
    Append(user);
    Append("\nPOP3-Host:  ");
    Append(host);

    mail_pop_account account;
    std::memset(&account, 0, sizeof account);
    CopyField(account.pop_name, sizeof account.pop_name, user);
    CopyField(account.pop_password, sizeof account.pop_password, password);
    CopyField(account.pop_host, sizeof account.pop_host, host);
    // The editor never sends longer texts; a request that does is refused
    // rather than checked with a cut password or host.
    const bool fits = std::strlen(user) <= kUserBytes && std::strlen(password) <= kPasswordBytes &&
                      std::strlen(host) <= kHostBytes;
    status_t result = fits ? B_OK : B_MAIL_BAD_CREDENTIALS;
    // A check after a failed save would fetch whatever account was stored
    // before, and its mail would land in this account's directory.
    if (fits && set_pop_account(&account, 0, true) != B_OK)
        result = B_MAIL_ACCOUNT_NOT_SAVED;
    std::memset(&account, 0, sizeof account);

    Append("\n\nChecking Email-Account: ");
    int32 count = 0;
    if (result == B_OK) {
        result = check_for_mail(&count, [this](const mail_check_progress& progress) {
            if (progress.state != B_MAIL_CHECK_FETCHING) {
                ShowProgress("waiting for the sign-in in the browser");
                return;
            }
            char line[96];
            std::snprintf(line, sizeof line, "message %d of %d (%lld KiB)", progress.message,
                          progress.messages, static_cast<long long>(progress.bytes / 1024));
            ShowProgress(line);
        });
    }
    ClearProgress();

    char text[96];
    if (result != B_OK) {
        CopyField(text, sizeof text, ResultText(result));
        Append(text);
    } else {
        std::snprintf(text, sizeof text, "Downloaded E-Mails: %d", count);
        Append(text);
        if (count != 0 && path[0] != '\0') {
            const int32 stayed = MoveFetchedMail(path);
            if (stayed > 0) {
                // The report says which files stayed; the result line says how many.
                std::snprintf(text, sizeof text, "Downloaded E-Mails: %d, %d not moved", count, stayed);
            }
        }
    }
    char line[128];
    std::snprintf(line, sizeof line, "%s: %s", user, text);
    SendString(line);
    return result;
}

int32 BMailWindow::MoveFetchedMail(const char* path)
{
    Append("\n\nCopying E-Mails from Dir. /BeOS/home/mail/in\nto speciefied Directory.\n\n");
    BDirectory inbox(kInbox);
    BDirectory destination;
    const char* unusable = store::OpenDestination(path, {}, &destination);
    BDirectory probe;
    BEntry entry;
    int32 stayed = 0;
    char name[B_FILE_NAME_LENGTH];
    while (inbox.GetNextEntry(&entry, false) == B_OK) {
        if (probe.SetTo(&entry) == B_OK)
            continue;  // subdirectories stay
        const status_t moved = unusable == nullptr ? entry.MoveTo(&destination, nullptr, true) : B_ERROR;
        // A file may vanish between the listing and its move (a mailcheck
        // beside us moves its own): it is neither ours nor the walk's end.
        if (moved != B_OK && !entry.Exists())
            continue;
        entry.GetName(name);
        Append(name);
        if (moved != B_OK) {
            ++stayed;
            Append(" (not moved: ");
            Append(unusable != nullptr ? unusable : store::MoveFailure(moved));
            Append(")");
        }
        Append("\n");
    }
    return stayed;
}

void BMailWindow::ShowProgress(const std::string& line)
{
    ClearProgress();
    fProgressStart = textView->TextLength();
    Append(line.c_str());
}

void BMailWindow::ClearProgress()
{
    if (fProgressStart < 0)
        return;
    textView->Delete(fProgressStart, textView->TextLength());
    fProgressStart = -1;
}

void BMailWindow::SendString(char* text)
{
    BMessage message(kResultLine);
    message.AddString("Message", text);
    mainWindow->PostMessage(&message, mainWindow.Pointer());
}
