#include "AccountCheck.h"

#include <store/Destination.h>

#include <storage/Directory.h>
#include <storage/Entry.h>

#include <cstring>
#include <string.h>
#include <vector>

namespace mailcheck {

namespace {

constexpr char kInbox[] = "/BeOS/home/mail/in/";

void CopyText(char* to, size_t width, const char* from, size_t fromWidth)
{
    std::memcpy(to, from, strnlen(from, std::min(width - 1, fromWidth)));
}

// Moves the named files of the inbox into the destination; counts those
// that stay.
void MoveFiles(const std::vector<std::string>& files, const char* destDir, const std::string& baseDir,
               AccountOutcome* outcome)
{
    BDirectory destination;
    const char* unusable = store::OpenDestination(destDir, baseDir, &destination);
    for (const std::string& name : files) {
        BEntry entry((kInbox + name).c_str());
        const status_t moved = unusable == nullptr ? entry.MoveTo(&destination, nullptr, true) : B_ERROR;
        if (moved == B_OK)
            continue;
        if (outcome->notMoved++ == 0)
            outcome->moveProblem = unusable != nullptr          ? unusable
                                   : moved == B_ENTRY_NOT_FOUND ? "gone from the inbox"
                                                                : store::MoveFailure(moved);
    }
}

}  // namespace

AccountOutcome CheckAccount(const Eintrag& account, const std::string& baseDir,
                            const mail_progress_hook& progress, const mail_check_options& options)
{
    mail_pop_account record = {};
    CopyText(record.pop_name, sizeof record.pop_name, account.user, sizeof account.user);
    CopyText(record.pop_password, sizeof record.pop_password, account.password, sizeof account.password);
    CopyText(record.pop_host, sizeof record.pop_host, account.popHost, sizeof account.popHost);
    AccountOutcome outcome;
    std::vector<std::string> files;
    outcome.status = check_for_mail_account(&record, &outcome.count, progress, &files, options);
    ::explicit_bzero(&record, sizeof record);
    outcome.baseline = options.baseline;
    outcome.note = mail_last_check_note();
    if (outcome.status != B_OK)
        outcome.reason = mail_last_check_reason();
    outcome.placed = static_cast<int32>(files.size());
    if (files.empty())
        return outcome;
    if (account.destDir[0] == '\0')
        outcome.noDirectory = true;
    else
        MoveFiles(files, account.destDir, baseDir, &outcome);
    return outcome;
}

std::string ResultText(const AccountOutcome& outcome)
{
    std::string text;
    if (outcome.status == B_OK && outcome.baseline)
        return outcome.note;
    // The check was not sent: the daemon's words say when it may be.
    if (outcome.status == B_MAIL_LOGIN_DELAY && outcome.reason.rfind("not yet:", 0) == 0)
        return outcome.reason;
    if (outcome.status == B_OK) {
        text = "Downloaded E-Mails: " + std::to_string(outcome.count);
    } else {
        const char* known = mail_status_text(outcome.status);
        text = known != nullptr ? known : "Mail check failed";
    }
    if (outcome.notMoved > 0)
        text += ", " + std::to_string(outcome.notMoved) + " not moved (" + outcome.moveProblem + ")";
    else if (outcome.noDirectory)
        text += ", left in the inbox (no destination directory)";
    if (outcome.status == B_OK && !outcome.note.empty())
        text += "; " + outcome.note;
    return text;
}

}  // namespace mailcheck
