#pragma once
// The status window: the report of the latest mail check, beside the editor.
// It runs each check on its own thread, one after the other.

#include <interface/TextView.h>
#include <interface/Window.h>
#include <mail/MailKit.h>

#include <string>

class BMyWindow;

class BMailWindow : public BWindow {
public:
    BMailWindow();
    ~BMailWindow() override;
    void MessageReceived(BMessage* message) override;

    // Runs one check of the account and posts its one result line to the
    // editor. Blocks this window's thread until the check has ended.
    int32 CheckMail(char* user, char* password, char* host, char* path);
    // Posts `text` as the result line to the editor; dropped if it has closed.
    void SendString(char* text);

    BTextView* textView;
    // The editor. Set by the application before this window's first Show.
    WindowLink<BMyWindow> mainWindow;

    // Offset of the status window's left edge from the editor's.
    static constexpr float kFollowOffset = 420.0f;

private:
    void Append(const char* text) { textView->Insert(text); }
    // Moves the files of the checked mailbox (`mailbox`, its key) from the
    // inbox into the destination `path` (mail/deliver/Move.h): this
    // check's and those earlier checks of it left there; other accounts'
    // files stay. Lists each file; returns how many stayed (all `fetched`
    // when the mailbox's files cannot even be looked for).
    int32 MoveFetchedMail(const char* path, const std::string& mailbox, const std::string& account,
                          int32 fetched);
    // Stores the account and has the daemon check it, the live line showing
    // from the start; `reason` is why it failed, if it did.
    status_t RunCheck(const char* user, const char* password, const char* host, int32* count,
                      std::string* reason);
    // Stores the account as POP account 0; anything but B_OK ends the check
    // before the daemon is asked, with `reason` saying why.
    status_t StoreAccount(const char* user, const char* password, const char* host, std::string* reason);
    // The failure's reason and what to do, each on a line of its own.
    void AppendReason(const std::string& reason, const std::string& hint);
    // The live line of a running check: shown from its start, replaced as
    // it changes, and replaced by the result text at its end.
    void ShowProgress(const mail_check_progress& progress);
    void ShowProgress(const std::string& line);
    void EndProgress(const char* result);

    int32 fProgressStart = -1;
};
