#include "AccountFileChecks.h"

#include "AccountCheck.h"
#include "Notification.h"
#include "Password.h"
#include "Report.h"
#include "Schedule.h"

#include <posix/SignalWatcher.h>
#include <mail/CheckHint.h>
#include <mail/HostField.h>
#include <mail/SettingsFile.h>
#include <store/AccountFile.h>
#include <mail/deliver/Destination.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string.h>
#include <posix/Terminal.h>
#include <unistd.h>
#include <vector>

namespace mailcheck {

namespace {

constexpr int kFallbackColumns = 80;

// The directory that relative destination directories count from: the
// account file's own, as for the program started beside its corvane.dat.
std::string BaseDirOf(const std::string& file)
{
    const size_t slash = file.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : file.substr(0, slash);
}

// The daemon lets one check of a host and user in at a time, whatever the
// ports the accounts name: such accounts are queued here, in file order,
// rather than each holding a job while it waits there.
std::string MailboxOf(const Eintrag& account)
{
    std::string host = mail::ParseHostField(account.popHost).ValueOr({account.popHost, 0}).host;
    std::transform(host.begin(), host.end(), host.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return host + '\n' + account.user;
}

// As many checks at once as the daemon runs: more would only wait there.
// Settings that do not parse fail every check anyway; the default then.
int JobsFor(const Options& options)
{
    if (options.jobs > 0)
        return options.jobs;
    return mail::LoadClientSettings().maxChecks;
}

int TerminalColumns()
{
    return posix::TerminalColumns(STDOUT_FILENO).ValueOr(kFallbackColumns);
}

bool LiveOutput()
{
    const char* term = std::getenv("TERM");
    return posix::IsTerminal(STDOUT_FILENO) && term != nullptr && std::strcmp(term, "dumb") != 0;
}

// The accounts that --account NAME picks: exactly one, by its name.
bool PickAccount(const Options& options, std::vector<Eintrag>* accounts, std::vector<size_t>* numbers)
{
    std::vector<size_t> found;
    for (size_t i = 0; i < accounts->size(); ++i) {
        if (options.accountName == (*accounts)[i].name)
            found.push_back(i);
    }
    if (found.size() != 1) {
        std::fprintf(stderr,
                     found.empty() ? "mailcheck: %s holds no account named \"%s\"\n"
                                   : "mailcheck: %s holds several accounts named \"%s\"; "
                                     "rename all but one in Corvane\n",
                     options.file.c_str(), PrintableName(options.accountName.c_str(), 0).c_str());
        return false;
    }
    Eintrag picked = (*accounts)[found[0]];
    store::WipePasswords(accounts);
    *accounts = {picked};
    *numbers = {found[0] + 1};
    ::explicit_bzero(picked.password, sizeof picked.password);
    Eintrag& account = accounts->front();
    // Without one in the file: standard input's, or (none there, or an empty
    // line) the daemon takes the keyring's or the host's password_command's.
    if (account.password[0] == '\0' &&
        ReadPassword(account.password, sizeof account.password,
                     "Password for " + PrintableName(account.name, 0) + ": ") == PasswordRead::TooLong) {
        std::fprintf(stderr, "mailcheck: the password for \"%s\" is longer than 63 bytes\n",
                     PrintableName(account.name, 0).c_str());
        return false;
    }
    return true;
}

struct Totals {
    std::atomic<long long> messages{0};
    std::atomic<size_t> failed{0};
};

void CheckOne(const Eintrag& account, const std::string& name, size_t job, const std::string& baseDir,
              bool baseline, Report& report, Totals& totals, AccountOutcome* out)
{
    report.Started(job, name);
    AccountOutcome& outcome = *out;
    mail_check_options check;
    check.baseline = baseline;
    outcome = CheckAccount(
        account, baseDir, [&](const mail_check_progress& p) { report.Progressed(job, p); }, check);
    totals.messages += outcome.count;
    if (!outcome.Ok())
        ++totals.failed;
    const Ending ending = !outcome.Ok()         ? Ending::Failed
                          : outcome.noDirectory ? Ending::LeftInInbox
                                                : Ending::Done;
    const bool notYet = outcome.status == B_MAIL_LOGIN_DELAY;
    std::string said = outcome.reason.empty() || notYet ? std::string() : name + ": " + outcome.reason;
    if (outcome.status != B_OK && !notYet) {
        // The same advice as the status window's, on a line of its own.
        const std::string hint =
            mail_check_hint(outcome.status, account.user, account.popHost, outcome.reason.c_str());
        if (!hint.empty())
            said += (said.empty() ? "" : "\nmailcheck: ") + name + ": what to do: " + hint;
    }
    report.Finished(job, name + ": " + ResultText(outcome), ending, said);
}

// What the desktop is told of the run, in the file's order.
void NotifyDesktop(const std::vector<Eintrag>& accounts, const std::vector<std::string>& names,
                   const std::vector<AccountOutcome>& outcomes, const std::string& baseDir)
{
    std::vector<ArrivedMail> arrived;
    std::vector<NeedsUser> needs;
    for (size_t i = 0; i < outcomes.size(); ++i) {
        const AccountOutcome& o = outcomes[i];
        if (o.status == B_OK && o.count > 0) {
            // Only a destination on disk can be opened; an MDA's or an LMTP
            // server's mail is the reader's own business.
            std::string path;
            if (!o.noDirectory && o.notMoved == 0)
                if (auto target = mail::deliver::ParseTarget(accounts[i].destDir, baseDir);
                    target && target.Value().kind != mail::deliver::Kind::Command &&
                    target.Value().kind != mail::deliver::Kind::Lmtp)
                    path = target.Value().where;
            arrived.push_back({names[i], o.count, path});
        } else if (NeedsTheUser(o.status)) {
            needs.push_back({names[i], ResultText(o)});
        }
    }
    Notify(arrived, needs, mail::LoadClientSettings().mailReader, stderr);
}

}  // namespace

int CheckAccountFile(const Options& options)
{
    auto read = store::ReadAccounts(options.file, store::ReadMode::Private);
    if (!read) {
        std::fprintf(stderr, "mailcheck: accounts not checked: %s\n",
                     store::Describe(read.Failure()).c_str());
        return kExitUsage;
    }
    std::vector<Eintrag> accounts = read.TakeValue();
    std::vector<size_t> numbers;  // each account's place in the file, from 1
    for (size_t i = 0; i < accounts.size(); ++i)
        numbers.push_back(i + 1);
    if (options.mode == Mode::Account && !PickAccount(options, &accounts, &numbers)) {
        store::WipePasswords(&accounts);
        return kExitUsage;
    }
    if (accounts.empty()) {
        if (!options.quiet)
            std::printf("%s holds no accounts\n", options.file.c_str());
        return kExitOk;
    }
    std::vector<std::string> mailboxes;
    std::vector<std::string> names;
    for (size_t i = 0; i < accounts.size(); ++i) {
        mailboxes.push_back(MailboxOf(accounts[i]));
        names.push_back(PrintableName(accounts[i].name, numbers[i]));
    }
    const std::string baseDir = BaseDirOf(options.file);
    Report report(stdout, stderr, LiveOutput(), options.quiet, TerminalColumns());
    Totals totals;
    std::vector<AccountOutcome> outcomes(accounts.size());
    {
        // Ctrl-C or SIGTERM ends the checks at their next safe point; each
        // still gets its line, and nothing uncommitted is deleted on a server.
        posix::SignalWatcher signals([] { mail_cancel_checks(); });
        // A daemon that cannot start is told by the first check's result.
        (void)mail_daemon_ensure_running();  // the first check tells
        RunBounded(mailboxes, JobsFor(options), [&](size_t job) {
            CheckOne(accounts[job], names[job], job, baseDir, options.baseline, report, totals,
                     &outcomes[job]);
        });
    }
    store::WipePasswords(&accounts);
    report.Summary(accounts.size(), totals.messages, totals.failed);
    // After the watcher: a SIGTERM while it waits for a click ends mailcheck.
    if (options.notify) {
        (void)std::fflush(stdout);
        NotifyDesktop(accounts, names, outcomes, baseDir);
    }
    return totals.failed == 0 ? kExitOk : kExitFailed;
}

int StoreAccountPassword(const Options& options)
{
    auto read = store::ReadAccounts(options.file, store::ReadMode::Private);
    if (!read) {
        std::fprintf(stderr, "mailcheck: %s\n", store::Describe(read.Failure()).c_str());
        return kExitUsage;
    }
    std::vector<Eintrag> accounts = read.TakeValue();
    const Eintrag* found = nullptr;
    for (const Eintrag& a : accounts)
        if (options.accountName == a.name)
            found = found == nullptr ? &a : nullptr;
    const std::string shown = PrintableName(options.accountName.c_str(), 0);
    int status = kExitUsage;
    if (found == nullptr)
        std::fprintf(stderr, "mailcheck: %s holds not exactly one account named \"%s\"\n",
                     options.file.c_str(), shown.c_str());
    else
        status = StorePassword(shown, found->user, found->popHost);
    store::WipePasswords(&accounts);
    return status;
}

}  // namespace mailcheck
