/*
 * Implements the views' side of the exchange with the display. Each Describe starts from its base
 * class's result and adds to it, and the window passes the outcome to the display when it adds the
 * view. After that, setters push changes through Screen(), which is null outside a window, so that
 * there they change only the members. Events come back through HandleDisplayEvent, where the
 * controls update their state and post their message to the window they are in.
 */
#include <interface/View.h>

#include <app/Looper.h>
#include <interface/Control.h>
#include <interface/TextControl.h>
#include <interface/Window.h>

// The id is drawn here, not on attaching, so it stays the same whichever window the view joins.
BView::BView(BRect frame, const char* name, uint32 resizingMode, uint32 flags)
    : BHandler(name),
      fFrame(frame),
      fResizingMode(resizingMode),
      fFlags(flags),
      fId(interface::detail::NextDisplayId())
{
}

BView::~BView()
{
    // A view deleted while in a window takes itself off the child list. BWindow's destructor
    // clears fWindow before it deletes a child, so this step is skipped there.
    if (fWindow != nullptr)
        fWindow->RemoveChild(this);
}

display::ViewDesc BView::Describe() const
{
    display::ViewDesc desc;
    desc.kind = display::ViewKind::Plain;
    desc.name = Name();
    desc.frame = display::Rect{fFrame.left, fFrame.top, fFrame.right, fFrame.bottom};
    desc.navigable = (fFlags & B_NAVIGABLE) != 0;
    return desc;
}

void BView::AttachedToWindow()
{
}

void BView::HandleDisplayEvent(const display::Event&)
{
}

display::Display* BView::Screen() const
{
    return fWindow != nullptr ? fWindow->Screen() : nullptr;
}

BInvoker::BInvoker(BMessage* message) : fMessage(message)
{
}

BInvoker::~BInvoker() = default;

status_t BInvoker::InvokeOn(BLooper* target) const
{
    // Covers a control outside a window, whose Window() is null, and one made without a message.
    if (target == nullptr || !fMessage)
        return B_BAD_VALUE;
    // The invoker keeps its message, so the same one can be posted on each invocation.
    return target->PostMessage(fMessage.get());
}

BControl::BControl(BRect frame, const char* name, const char* label, BMessage* message, uint32 resizingMode,
                   uint32 flags)
    : BView(frame, name, resizingMode, flags), BInvoker(message), fLabel(label ? label : "")
{
}

void BControl::SetLabel(const char* label)
{
    fLabel = label != nullptr ? label : "";
    if (display::Display* screen = Screen())
        screen->SetLabel(DisplayId(), fLabel);
}

void BControl::SetValue(int32 value)
{
    fValue = value;
    // The display learns only on or off, while fValue keeps the number: SetValue(3) stores 3 and
    // shows as on.
    if (display::Display* screen = Screen())
        screen->SetValue(DisplayId(), value != 0);
}

status_t BControl::Invoke()
{
    return InvokeOn(Window());
}

display::ViewDesc BControl::Describe() const
{
    display::ViewDesc desc = BView::Describe();
    desc.label = fLabel;
    desc.value = fValue != 0;
    return desc;
}

BButton::BButton(BRect frame, const char* name, const char* label, BMessage* message, uint32 resizingMode,
                 uint32 flags)
    : BControl(frame, name, label, message, resizingMode, flags)
{
}

display::ViewDesc BButton::Describe() const
{
    display::ViewDesc desc = BControl::Describe();
    desc.kind = display::ViewKind::Button;
    return desc;
}

void BButton::HandleDisplayEvent(const display::Event& event)
{
    if (event.kind == display::EventKind::Clicked)
        (void)Invoke();  // no target: nobody to tell
}

BCheckBox::BCheckBox(BRect frame, const char* name, const char* label, BMessage* message, uint32 resizingMode,
                     uint32 flags)
    : BControl(frame, name, label, message, resizingMode, flags)
{
}

display::ViewDesc BCheckBox::Describe() const
{
    display::ViewDesc desc = BControl::Describe();
    desc.kind = display::ViewKind::CheckBox;
    return desc;
}

// The value is set before the message is posted, so a receiver that reads the check box finds the
// new state.
void BCheckBox::HandleDisplayEvent(const display::Event& event)
{
    if (event.kind != display::EventKind::Toggled)
        return;
    // The screen has flipped its mark already; keep the value in step.
    SetValue(event.value ? 1 : 0);
    (void)Invoke();  // no target: nobody to tell
}

// fCommitted copies fText, which works because fText is declared first and so initialized first.
// Starting equal, they make a commit without an edit send nothing.
BTextControl::BTextControl(BRect frame, const char* name, const char* label, const char* text,
                           BMessage* message, uint32 resizingMode, uint32 flags)
    : BControl(frame, name, label, message, resizingMode, flags),
      fText(text != nullptr ? text : ""),
      fCommitted(fText)
{
}

void BTextControl::SetText(const char* text)
{
    fText = text != nullptr ? text : "";
    // Counts as committed, so pressing Enter right after does not send the message.
    fCommitted = fText;
    if (display::Display* screen = Screen())
        screen->SetText(DisplayId(), fText);
}

void BTextControl::HideTyping(bool hide)
{
    fHidden = hide;
    // The display learns it with the view's description; a change after
    // attaching is not supported by any caller.
}

display::ViewDesc BTextControl::Describe() const
{
    display::ViewDesc desc = BControl::Describe();
    desc.kind = display::ViewKind::TextControl;
    desc.text = fText;
    desc.hideTyping = fHidden;
    return desc;
}

void BTextControl::HandleDisplayEvent(const display::Event& event)
{
    switch (event.kind) {
    // Not sent back to the display, which already shows it.
    case display::EventKind::TextEdited: fText = event.text; break;
    case display::EventKind::TextCommitted:
        // With "a" set, typing "ab" and pressing Enter invokes once; leaving the field then finds
        // both equal and stays silent. Typing back to "a" before a commit sends nothing either.
        if (fText != fCommitted) {
            fCommitted = fText;
            (void)Invoke();  // no target: nobody to tell
        }
        break;
    default: break;
    }
}
