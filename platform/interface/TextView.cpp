/*
 * Keeps a text and a caret in memory and mirrors changes to the display while the view is in a
 * window. An edit changes the members first, then sends the display the same step; outside a
 * window only the members change. Describe hands over the whole state when a window adds the view.
 * Positions count bytes of the string.
 */
#include <interface/TextView.h>

#include <algorithm>
#include <cstring>

BTextView::BTextView(BRect frame, const char* name, BRect textRect, uint32 resizingMode, uint32 flags)
    : BView(frame, name, resizingMode, flags), fTextRect(textRect)
{
}

void BTextView::Insert(const char* text)
{
    if (text != nullptr)
        Insert(text, static_cast<int32>(std::strlen(text)));
}

void BTextView::Insert(const char* text, int32 length)
{
    if (text == nullptr || length <= 0)
        return;
    const std::string piece(text, static_cast<size_t>(length));
    // Kept from before the caret moves, since the display needs the place where the piece went in.
    const int32 at = fCaret;
    fText.insert(static_cast<size_t>(at), piece);
    fCaret = at + length;
    if (display::Display* screen = Screen())
        screen->InsertText(DisplayId(), at, piece);
}

void BTextView::Delete(int32 start, int32 end)
{
    // Clipping comes first so that erase stays in range: with 5 bytes of text, Delete(-2, 9)
    // removes 0 to 5. An empty or reversed range, such as 3 to 1, changes nothing.
    start = std::clamp(start, 0, TextLength());
    end = std::clamp(end, 0, TextLength());
    if (end <= start)
        return;
    fText.erase(static_cast<size_t>(start), static_cast<size_t>(end - start));
    // A caret at or behind the end moves back by the removed length, one inside falls to the
    // start: removing 2 to 5 takes 7 to 4, and 3 to 2.
    if (fCaret >= end)
        fCaret -= end - start;
    else if (fCaret > start)
        fCaret = start;
    if (display::Display* screen = Screen())
        screen->DeleteText(DisplayId(), start, end);
}

void BTextView::SetText(const char* text)
{
    fText = text != nullptr ? text : "";
    // At the end, so that a following Insert appends.
    fCaret = TextLength();
    if (display::Display* screen = Screen())
        screen->SetText(DisplayId(), fText);
}

void BTextView::MakeEditable(bool editable)
{
    fEditable = editable;
    if (display::Display* screen = Screen())
        screen->SetTextViewFlags(DisplayId(), fEditable, fSelectable);
}

void BTextView::MakeSelectable(bool selectable)
{
    fSelectable = selectable;
    if (display::Display* screen = Screen())
        screen->SetTextViewFlags(DisplayId(), fEditable, fSelectable);
}

display::ViewDesc BTextView::Describe() const
{
    display::ViewDesc desc = BView::Describe();
    desc.kind = display::ViewKind::TextView;
    desc.text = fText;
    desc.editable = fEditable;
    desc.selectable = fSelectable;
    return desc;
}
