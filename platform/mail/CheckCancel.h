#pragma once
// Cancelling the kit's checks: mail_cancel_checks() fires the trigger that
// every waiting check watches; the application service resumes checks for a
// new application in the same process. Thread-safe.

#include <posix/Io.h>

#include <memory>

namespace mail {

// The trigger that the checks starting now watch; held by each check, so a
// resume never takes it from one that is waiting.
std::shared_ptr<posix::Trigger> CurrentCheckCancel();

// For the application service: makes check_for_mail work again after
// mail_cancel_checks() (a new application in the same process), and tells
// whether checks are cancelled now.
void ResumeChecks();
bool ChecksCancelled();

}  // namespace mail
