#include <mail/CheckCancel.h>
#include <mail/MailKit.h>

#include <mutex>

namespace {

// Fired by mail_cancel_checks; a new one replaces it when checks resume.
std::mutex gCancelLock;
std::shared_ptr<posix::Trigger> gCancel = std::make_shared<posix::Trigger>();

}  // namespace

void mail_cancel_checks()
{
    mail::CurrentCheckCancel()->Fire();
}

namespace mail {

std::shared_ptr<posix::Trigger> CurrentCheckCancel()
{
    std::lock_guard lock(gCancelLock);
    return gCancel;
}

void ResumeChecks()
{
    std::lock_guard lock(gCancelLock);
    if (gCancel->Fired())
        gCancel = std::make_shared<posix::Trigger>();
}

bool ChecksCancelled()
{
    return CurrentCheckCancel()->Fired();
}

}  // namespace mail
