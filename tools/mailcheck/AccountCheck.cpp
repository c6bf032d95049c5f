/*
 * Runs one account's mail check through the mail kit and then moves the mailbox's files on to the
 * account's destination. CheckAccount builds a temporary login record, gathers the check's status,
 * count and notes into an AccountOutcome, and adds the result of the move. ResultText later turns
 * that outcome into one line, without running anything itself.
 */
#include "AccountCheck.h"

#include <mail/deliver/Move.h>

#include <cstring>
#include <string.h>
#include <vector>

namespace mailcheck {

namespace {

// Copies at most width - 1 bytes and writes no terminator, so the target has to be zeroed
// beforehand, as CheckAccount's record is. With both widths at 64, an unterminated 64-byte source
// yields 63 bytes and the zero already in the last place ends the string.
void CopyText(char* to, size_t width, const char* from, size_t fromWidth)
{
    std::memcpy(to, from, strnlen(from, std::min(width - 1, fromWidth)));
}

// Bounded by the field's width, so a field filled to its last byte is not read past its end.
std::string Field(const char* text, size_t width)
{
    return std::string(text, strnlen(text, width));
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
    const std::string mailbox = mail_last_check_mailbox();
    // Files an earlier check of this mailbox left in the inbox go too.
    if (files.empty() && !mail::deliver::HasPending(mailbox))
        return outcome;
    // The move is attempted after a failed check too, since files may have been placed before the
    // failure. Without a destination they stay put, and noDirectory rather than notMoved records
    // it, which leaves Ok() true for a successful check.
    if (account.destDir[0] == '\0') {
        outcome.noDirectory = true;
        return outcome;
    }
    mail::deliver::MoveRequest request;
    request.mailbox = mailbox;
    request.destDir = Field(account.destDir, sizeof account.destDir);
    request.base = baseDir;
    request.account =
        Field(account.user, sizeof account.user) + "@" + Field(account.popHost, sizeof account.popHost);
    const mail::deliver::MoveResult moved = mail::deliver::MoveMailbox(request, {});
    outcome.moved = moved.moved;
    outcome.notMoved = moved.stayed;
    outcome.moveProblem = moved.reason;
    // None could even be looked for (no record, an older daemon).
    if (moved.stayed == 0 && moved.moved == 0 && !moved.reason.empty() && !files.empty())
        outcome.notMoved = static_cast<int32>(files.size());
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
        text = mail::deliver::CheckResultText(outcome.status);
    }
    // A failed move comes with its reason. CheckAccount returns before moving when it sets
    // noDirectory, so its outcomes carry one of these two endings at most.
    if (outcome.notMoved > 0)
        text += ", " + std::to_string(outcome.notMoved) + " not moved (" + outcome.moveProblem + ")";
    else if (outcome.noDirectory)
        text += ", left in the inbox (no destination directory)";
    if (outcome.status == B_OK && !outcome.note.empty())
        text += "; " + outcome.note;
    return text;
}

}  // namespace mailcheck
