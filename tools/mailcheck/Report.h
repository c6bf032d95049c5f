#pragma once
// What mailcheck prints while the checks of an account file run: a line per
// account as it finishes ("<name>: <result>") on standard output, the
// daemon's reason for a failure on standard error, and a summary at the
// end. On a terminal a live line per running account (its messages and
// KiB) stands below the finished lines and is redrawn as the checks
// advance; when standard output is not a terminal nothing of that is
// written. Quiet prints only the lines of accounts that failed or whose
// mail stayed in the inbox, and the reasons.
//
// Every member may be called from any thread; the output of one call is
// never mixed with another's.

#include <mail/MailKit.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

namespace mailcheck {

// How an account's name is printed: its bytes with every control
// character as '?', so that a name cannot move the cursor or recolour the
// terminal; "(account N)" for an empty name (N its place in the file).
std::string PrintableName(const char* name, size_t number);

// What became of an account, as far as its line goes.
enum class Ending {
    Done,         // succeeded, the mail where the account wants it
    LeftInInbox,  // succeeded, but the account names no directory for its mail
    Failed,       // the check failed, or mail could not be moved
};

class Report {
public:
    // `live`: draw the running checks' lines (only for a terminal);
    // `width`: the terminal's columns, which a live line never reaches.
    Report(std::FILE* out, std::FILE* err, bool live, bool quiet, int width);

    void Started(size_t job, const std::string& name);
    void Progressed(size_t job, const mail_check_progress& progress);
    // `line` is the account's result line, printed also when quiet unless
    // the account is Done; `reason`, when not empty, goes to standard error
    // beside a failure.
    void Finished(size_t job, const std::string& line, Ending ending, const std::string& reason);
    // The last line: accounts, messages, failures. Not when quiet.
    void Summary(size_t accounts, long long messages, size_t failed);

private:
    void EraseLive();  // with the lock held
    void DrawLive();
    std::string LiveLine(const std::string& name, const mail_check_progress* progress) const;

    std::mutex mutex_;
    std::FILE* out_;
    std::FILE* err_;
    const bool live_;
    const bool quiet_;
    const int width_;
    struct Running {
        std::string name;
        std::string line;
    };
    std::map<size_t, Running> running_;  // by job, so they keep their order
    int drawn_ = 0;                      // live lines on the screen now
    std::chrono::steady_clock::time_point lastDraw_{};
};

}  // namespace mailcheck
