/*
 * Tracks two texts: fText follows each edit from the display, while fCommitted holds the last text
 * that was set or committed. Comparing them at a commit decides whether the message is posted.
 */
#include <interface/TextControl.h>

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
    // Moving both together makes a commit right after SetText send nothing.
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
    case display::EventKind::TextEdited: fText = event.text; break;
    case display::EventKind::TextCommitted:
        // After SetText("a"), editing to "ab" and committing posts once; a second commit finds
        // both equal and stays silent.
        if (fText != fCommitted) {
            fCommitted = fText;
            (void)Invoke();  // no target: nobody to tell
        }
        break;
    default: break;
    }
}
