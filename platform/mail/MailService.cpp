// The mail service of an application: the daemon is started when the
// application runs (off its main thread), and waiting checks are cancelled
// when it starts to quit, so a window in the middle of a check can close.
// A program has it by linking corvane_mail_service.

#include <app/Services.h>
#include <mail/CheckCancel.h>
#include <mail/MailKit.h>

namespace {

[[maybe_unused]] const bool gRegistered = [] {
    app::RegisterService(app::Service{
        "mail",
        [] { mail::ResumeChecks(); },
        [] { (void)mail_daemon_ensure_running(); },  // a check that needs it says why
        [] { mail_cancel_checks(); },
    });
    return true;
}();

}  // namespace
