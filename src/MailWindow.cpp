#include "MailWindow.h"

#include "Codes.h"
#include "meinFenster.h"
#include "store/Eintrag.h"

#include <mail/CheckHint.h>
#include <mail/MailKit.h>
#include <mail/deliver/Move.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The result text of the check: the one table, with what only the window
// knows (which field is empty, when the server allows the next check).
const char* ResultText(status_t result, const char* user, const char* host)
{
    if (result == B_MAIL_NO_ACCOUNT && (user[0] == '\0' || host[0] == '\0')) {
        if (user[0] == '\0' && host[0] == '\0')
            return "No User Name, no POP3 Server";
        return user[0] == '\0' ? "No User Name" : "No POP3 Server";
    }
    // A check the server's LOGIN-DELAY does not allow yet: when it will.
    const char* reason = mail_last_check_reason();
    if (result == B_MAIL_LOGIN_DELAY && std::strncmp(reason, "not yet:", 8) == 0)
        return reason;
    return mail::deliver::CheckResultText(result);
}

std::string MissingFields(const char* user, const char* host)
{
    if (user[0] == '\0' && host[0] == '\0')
        return "the User Name and POP3 Server fields are empty";
    return user[0] == '\0' ? "the User Name field is empty" : "the POP3 Server field is empty";
}

void CopyField(char* field, size_t size, const char* text)
{
    // Takes null as empty, cuts what does not fit and terminates the field in either case.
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
        // The strings are local copies, which gives CheckMail the writable buffers its signature
        // asks for and keeps them alive until it returns.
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
    fProgressStart = -1;
    Append("Checking E-Mail:\n\nAccount:       ");
    Append(user);
    Append("\nPOP3-Host:  ");
    Append(host);

    std::string reason;
    int32 count = 0;
    const status_t result = RunCheck(user, password, host, &count, &reason);
    char text[96];
    if (result != B_OK) {
        CopyField(text, sizeof text, ResultText(result, user, host));
        EndProgress(text);
        AppendReason(reason, mail_check_hint(result, user, host, reason.c_str()));
    } else {
        std::snprintf(text, sizeof text, "Downloaded E-Mails: %d", count);
        EndProgress(text);
        // Files an earlier check of this mailbox left in the inbox are
        // moved too, also when this one brought nothing new.
        const std::string mailbox = mail_last_check_mailbox();
        if (path[0] != '\0' && (count != 0 || mail::deliver::HasPending(mailbox))) {
            const int32 stayed = MoveFetchedMail(path, mailbox, std::string(user) + "@" + host, count);
            if (stayed > 0) {
                // The report says which files stayed; the result line says how many.
                std::snprintf(text, sizeof text, "Downloaded E-Mails: %d, %d not moved", count, stayed);
            }
        }
    }
    char line[160];
    std::snprintf(line, sizeof line, "%s: %s", user, text);
    SendString(line);
    return result;
}

status_t BMailWindow::RunCheck(const char* user, const char* password, const char* host, int32* count,
                               std::string* reason)
{
    status_t result = StoreAccount(user, password, host, reason);
    const std::string checking = "\n\nChecking Email-Account: ";
    if (result != B_OK) {
        Append(checking.c_str());
        return result;
    }
    // In with the line's first text: the report never shows the check without it.
    fProgressStart = textView->TextLength() + static_cast<int32>(checking.size());
    Append((checking + "connecting to " + host).c_str());
    result = check_for_mail(count, [this](const mail_check_progress& progress) { ShowProgress(progress); });
    *reason = mail_last_check_reason();
    return result;
}

status_t BMailWindow::StoreAccount(const char* user, const char* password, const char* host,
                                   std::string* reason)
{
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
    if (!fits)
        *reason = "a field is longer than 63 bytes";
    // A check after a failed save would fetch whatever account was stored
    // before, and its mail would land in this account's directory.
    if (fits && set_pop_account(&account, 0, true) != B_OK) {
        result = B_MAIL_ACCOUNT_NOT_SAVED;
        *reason = "the mail settings could not be written";
    }
    std::memset(&account, 0, sizeof account);
    // Without a user or a server there is nothing to ask: say which is missing.
    if (result == B_OK && (user[0] == '\0' || host[0] == '\0')) {
        result = B_MAIL_NO_ACCOUNT;
        *reason = MissingFields(user, host);
    }
    return result;
}

void BMailWindow::AppendReason(const std::string& reason, const std::string& hint)
{
    if (!reason.empty()) {
        Append("\nWhy: ");
        Append(reason.c_str());
    }
    if (!hint.empty()) {
        Append("\nWhat to do: ");
        Append(hint.c_str());
    }
}

int32 BMailWindow::MoveFetchedMail(const char* path, const std::string& mailbox, const std::string& account,
                                   int32 fetched)
{
    Append("\n\nCopying E-Mails from Dir. /BeOS/home/mail/in\nto speciefied Directory.\n\n");
    mail::deliver::MoveRequest request;
    request.mailbox = mailbox;
    request.destDir = path;
    request.account = account;
    const mail::deliver::MoveResult result =
        mail::deliver::MoveMailbox(request, [this](const std::string& name, const char* why) {
            Append(name.c_str());
            if (why != nullptr) {
                Append(" (not moved: ");
                Append(why);
                Append(")");
            }
            Append("\n");
        });
    if (result.moved == 0 && result.stayed == 0 && !result.reason.empty()) {
        // Nothing of the mailbox could even be looked for: all of this
        // check's files stayed.
        Append("(nothing moved: ");
        Append(result.reason.c_str());
        Append(")\n");
        return fetched;
    }
    return result.stayed;
}

void BMailWindow::ShowProgress(const mail_check_progress& progress)
{
    if (progress.state != B_MAIL_CHECK_FETCHING) {
        ShowProgress("waiting for the sign-in in the browser");
        return;
    }
    if (progress.messages == 0 && progress.message == 0)
        return;  // signed in, nothing listed yet: the line stays as it is
    char line[128];
    std::snprintf(line, sizeof line, "message %d of %d (%lld of %lld KiB)", progress.message,
                  progress.messages, static_cast<long long>(progress.bytes / 1024),
                  static_cast<long long>((progress.total_bytes + 1023) / 1024));
    ShowProgress(line);
}

// The new line goes in before the old one is taken out, so that the report
// never shows the check without its line, not even between the two edits.
void BMailWindow::ShowProgress(const std::string& line)
{
    const int32 old = fProgressStart;
    const int32 oldEnd = textView->TextLength();
    Append(line.c_str());
    if (old >= 0)
        textView->Delete(old, oldEnd);
    fProgressStart = old >= 0 ? old : oldEnd;
}

void BMailWindow::EndProgress(const char* result)
{
    ShowProgress(result);
    fProgressStart = -1;
}

void BMailWindow::SendString(char* text)
{
    BMessage message(kResultLine);
    message.AddString("Message", text);
    mainWindow.Post(&message);
}
