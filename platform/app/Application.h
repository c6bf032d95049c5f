#pragma once
// BApplication: the process's application object.
//
// Run loops on the calling thread (the main thread), where the display's
// main loop runs too. It calls ReadyToRun once at its start and returns
// after the quit. A B_QUIT_REQUESTED asks every window to close; when all
// have closed, Run returns. SIGINT and SIGTERM arrive as quit requests.
// Without a display Run ends the process with status 1 instead.

#include <app/Looper.h>

#include <memory>
#include <string>
#include <vector>

namespace display {
class Display;
}

class BApplication : public BLooper {
public:
    explicit BApplication(const char* signature);
    // Closes every window still open and returns only when every looper
    // thread has ended.
    ~BApplication() override;

    // Runs the main loop on the calling thread; returns after the quit.
    // Returns at once (B_ERROR) when no display could be opened: the reason
    // has been written to standard error then.
    virtual status_t RunApp();
    // As RunApp, but without a display it does not return: the process ends
    // with kNoDisplayExitStatus. A program that could show nothing has
    // failed, and its main, which returns 0 after Run, cannot tell.
    void Run() override;
    void Quit() override;
    virtual void ReadyToRun();
    void DispatchMessage(BMessage* message, BHandler* handler) override;

    const char* Signature() const { return fSignature.c_str(); }
    display::Display* Display() const { return fDisplay; }

    // Windows register themselves so that a quit can ask them to close.
    void AddWindowLooper(BLooper* window);
    void RemoveWindowLooper(BLooper* window);
    int32 CountWindows() const;

private:
    class MainLoop;
    // Ends every window's thread at once, without asking, and joins them.
    void EndWindows();
    void AskWindowsToQuit();
    void WindowGone();

    std::string fSignature;
    display::Display* fDisplay = nullptr;
    std::unique_ptr<MainLoop> fMainLoop;
    mutable std::mutex fWindowsMutex;
    std::vector<BLooper*> fWindows;
    bool fQuitting = false;
    bool fRunning = false;
};

extern BApplication* be_app;

// The exit status of a process whose Run found no display.
constexpr int kNoDisplayExitStatus = 1;

// Internal: a window has ended (posted to the application by the window).
constexpr uint32 kAppWindowGone = 0x5F57474E;  // '_WGN'
