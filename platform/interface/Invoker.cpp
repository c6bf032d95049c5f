/*
 * Checks that target and message exist, then posts; the message stays held for the next call.
 */
#include <interface/Invoker.h>

#include <app/Looper.h>

BInvoker::BInvoker(BMessage* message) : fMessage(message)
{
}

BInvoker::~BInvoker() = default;

status_t BInvoker::InvokeOn(BLooper* target) const
{
    if (target == nullptr || !fMessage)
        return B_BAD_VALUE;
    return target->PostMessage(fMessage.get());
}
