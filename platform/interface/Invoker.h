#pragma once
// BInvoker: holds a message and posts a copy of it to its target, which is
// the window of the control (or menu) that sends it.

#include <app/Message.h>

#include <memory>

class BLooper;

class BInvoker {
public:
    explicit BInvoker(BMessage* message = nullptr);  // takes ownership
    virtual ~BInvoker();

    BMessage* Message() const { return fMessage.get(); }
    void SetMessage(BMessage* message) { fMessage.reset(message); }
    uint32 Command() const { return fMessage ? fMessage->what : 0; }

protected:
    // Posts a copy of the message to `target`; B_BAD_VALUE without either.
    status_t InvokeOn(BLooper* target) const;

private:
    std::unique_ptr<BMessage> fMessage;
};
