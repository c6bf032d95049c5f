/*
 * Takes the port from the target's looper at construction and posts through it from then on,
 * without reading the looper object again.
 */
#include <app/Messenger.h>

#include <app/Port.h>

BMessenger::BMessenger(const BHandler* handler)
{
    if (handler == nullptr || handler->Looper() == nullptr)
        return;
    fPort = handler->Looper()->Port();
    // For a looper fHandler stays null, as Port expects.
    if (handler != handler->Looper())
        fHandler = const_cast<BHandler*>(handler);
}

bool BMessenger::IsValid() const
{
    return fPort && fPort->IsOpen();
}

status_t BMessenger::SendMessage(uint32 what) const
{
    BMessage message(what);
    return SendMessage(&message);
}

status_t BMessenger::SendMessage(const BMessage* message) const
{
    if (message == nullptr)
        return B_BAD_VALUE;
    if (!fPort)
        return B_BAD_PORT_ID;
    return fPort->Post(*message, fHandler);
}
