#pragma once
// BHandler: something that receives messages on its looper's thread.

#include <app/Message.h>

#include <string>

class BLooper;

class BHandler {
public:
    explicit BHandler(const char* name = nullptr);
    virtual ~BHandler();
    BHandler(const BHandler&) = delete;
    BHandler& operator=(const BHandler&) = delete;

    // Called on the looper's thread for each message addressed to this
    // handler. The default drops the message.
    virtual void MessageReceived(BMessage* message);

    // The looper this handler belongs to (a looper belongs to itself).
    BLooper* Looper() const { return fLooper; }
    const char* Name() const { return fName.c_str(); }
    void SetName(const char* name) { fName = name != nullptr ? name : ""; }

private:
    friend class BLooper;
    std::string fName;
    BLooper* fLooper = nullptr;
};
