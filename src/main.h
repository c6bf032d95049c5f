#pragma once
// The application object: builds and links the two windows when its loop starts.

#include <app/Application.h>

class BMyApplication : public BApplication {
public:
    BMyApplication() : BApplication("application/x-vnd.Be-Corvane") {}
    ~BMyApplication() override = default;
    void ReadyToRun() override;
};
