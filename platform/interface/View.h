#pragma once
// BView: a rectangle of a window. Subclasses describe themselves to the
// display and turn its events into their own state and messages.

#include <app/Handler.h>
#include <display/Display.h>
#include <interface/Geometry.h>
#include <interface/InterfaceDefs.h>

class BWindow;

class BView : public BHandler {
public:
    BView(BRect frame, const char* name, uint32 resizingMode, uint32 flags);
    ~BView() override;

    BWindow* Window() const { return fWindow; }
    BRect Frame() const { return fFrame; }
    BRect Bounds() const { return BRect(0, 0, fFrame.Width(), fFrame.Height()); }
    uint32 ResizingMode() const { return fResizingMode; }
    uint32 Flags() const { return fFlags; }
    display::ViewId DisplayId() const { return fId; }

protected:
    friend class BWindow;
    // What the display draws; subclasses fill in their kind and state.
    virtual display::ViewDesc Describe() const;
    // Called once the display knows the view (items of a menu go there).
    virtual void AttachedToWindow();
    // A display event for this view, on the window's thread.
    virtual void HandleDisplayEvent(const display::Event& event);
    // The display, or nullptr while the view is not in a window.
    display::Display* Screen() const;

private:
    BWindow* fWindow = nullptr;
    BRect fFrame;
    uint32 fResizingMode;
    uint32 fFlags;
    display::ViewId fId;
};
