// mailcheck: mail checks from a shell, cron or a timer (usage: Options.h).
//
// mailcheck USER HOST makes one check through the Mail Kit, as the program
// makes it: the account becomes POP account 0, and the password is the
// first line of standard input, so it never shows in a process listing or
// the environment. With --device an OAuth 2.0 sign-in shows a code here
// (DeviceSignIn.h). mailcheck --all and --account check the accounts of an
// account file (AccountFileChecks.h).

#include "AccountFileChecks.h"
#include "DeviceSignIn.h"
#include "Options.h"
#include "Password.h"
#include "Pending.h"

#include <mail/CheckHint.h>
#include <mail/MailKit.h>
#include <posix/Undumpable.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string.h>
#include <string>

namespace {

bool Fits(const std::string& text, size_t width)
{
    return text.size() < width;
}

// The USER HOST form; prints "0x%08x <text> count=N".
int CheckOneAccount(const std::string& user, const std::string& host, bool device, bool baseline)
{
    mail_pop_account account = {};
    const mailcheck::PasswordRead read = mailcheck::ReadPassword(
        account.pop_password, sizeof account.pop_password, "Password for " + user + " at " + host + ": ");
    // An OAuth 2.0 host needs no password: --device may go without one.
    if (read == mailcheck::PasswordRead::Missing && !device) {
        std::fprintf(stderr, "mailcheck: no password on standard input\n");
        return mailcheck::kExitUsage;
    }
    if (read == mailcheck::PasswordRead::TooLong || !Fits(user, sizeof account.pop_name) ||
        !Fits(host, sizeof account.pop_host)) {
        ::explicit_bzero(&account, sizeof account);
        std::fprintf(stderr, "mailcheck: user, password or host too long (at most 63 bytes each)\n");
        return mailcheck::kExitUsage;
    }
    std::memcpy(account.pop_name, user.c_str(), user.size());
    std::memcpy(account.pop_host, host.c_str(), host.size());
    status_t saved = set_pop_account(&account, 0, true);
    ::explicit_bzero(&account, sizeof account);
    if (saved != B_OK) {
        std::fprintf(stderr, "mailcheck: cannot save the account (0x%08x)\n", static_cast<unsigned>(saved));
        return mailcheck::kExitFailed;
    }
    // A daemon that cannot start says why on standard error itself.
    (void)mail_daemon_ensure_running();  // it says why itself
    int32 count = 0;
    mail_check_options options = device ? DeviceSignInOptions() : mail_check_options();
    options.baseline = baseline;
    status_t status = check_for_mail(&count, device ? DeviceCodePrinter() : mail_progress_hook(), options);
    const char* text = mail_status_text(status);
    const std::string note = mail_last_check_note();
    if (status == B_OK && baseline)
        std::printf("0x%08x %s\n", static_cast<unsigned>(status), note.c_str());
    else
        std::printf("0x%08x %s count=%d%s%s\n", static_cast<unsigned>(status),
                    text != nullptr ? text : "Unknown result", static_cast<int>(count),
                    note.empty() ? "" : "; ", note.c_str());
    if (status != B_OK && mail_last_check_reason()[0] != '\0')
        std::fprintf(stderr, "mailcheck: %s\n", mail_last_check_reason());
    if (status != B_OK) {
        mail_pop_account stored{};
        const bool known = get_pop_account(&stored, 0) == B_OK;
        const std::string hint = mail_check_hint(status, known ? stored.pop_name : "",
                                                 known ? stored.pop_host : "", mail_last_check_reason());
        ::explicit_bzero(&stored, sizeof stored);
        if (!hint.empty())
            std::fprintf(stderr, "mailcheck: what to do: %s\n", hint.c_str());
    }
    return status == B_OK ? mailcheck::kExitOk : mailcheck::kExitFailed;
}

}  // namespace

int main(int argc, char** argv)
{
    posix::MakeUndumpable();  // every account's password passes through this process
    auto parsed = mailcheck::ParseOptions(argc, argv);
    if (!parsed) {
        std::fprintf(stderr, "mailcheck: %s\n%s", parsed.Failure().Message().c_str(),
                     mailcheck::Usage(argv[0]).c_str());
        return mailcheck::kExitUsage;
    }
    // A reader that goes away (mailcheck --all | head -1) must not end the
    // checks half way, with mail of the accounts still unchecked on their
    // servers: writes to it fail instead, and the status tells at the end.
    std::signal(SIGPIPE, SIG_IGN);
    const mailcheck::Options options = parsed.TakeValue();
    int status = mailcheck::kExitOk;
    if (options.help)
        std::fputs(mailcheck::Usage(argv[0]).c_str(), stdout);
    else if (options.storePassword)
        status = mailcheck::StoreAccountPassword(options);
    else if (options.mode == mailcheck::Mode::Pending)
        status = mailcheck::ShowPending();
    else if (options.mode == mailcheck::Mode::Single)
        status = CheckOneAccount(options.user, options.host, options.device, options.baseline);
    else
        status = mailcheck::CheckAccountFile(options);
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        std::fprintf(stderr, "mailcheck: the report could not be written to standard output in full\n");
        if (status == mailcheck::kExitOk)
            status = mailcheck::kExitFailed;
    }
    return status;
}
