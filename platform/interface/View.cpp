/*
 * Gives views their common part: an id for the display, a base description that subclasses extend,
 * and event hooks that do nothing by default.
 */
#include <interface/View.h>

#include <interface/Window.h>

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
    // A view deleted while attached has its window drop it first, so no dangling child remains.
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
