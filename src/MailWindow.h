#pragma once
// The status window: the report of the latest mail check, beside the editor.
// It runs each check on its own thread, one after the other.

#include <interface/TextView.h>
#include <interface/Window.h>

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
    // The live progress line of a running check, replaced as it changes.
    void ShowProgress(const std::string& line);
    void ClearProgress();

    int32 fProgressStart = -1;
};
