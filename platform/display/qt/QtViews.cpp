// Views: creating the controls of a window and applying view commands.
#include "MenuList.h"
#include "QtBackend.h"
#include "QtWidgets.h"

#include <QApplication>
#include <QCheckBox>
#include <QFontMetrics>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSignalBlocker>

#include <algorithm>
#include <cmath>

namespace display::qt {

namespace {

// Room between a label's text and the field beside it.
constexpr int kLabelGapPx = 6;

// Buttons take the focus only by keyboard navigation, never by a click, so
// clicking one does not end the editing of a field.
Qt::FocusPolicy ButtonFocus(bool navigable)
{
    return navigable ? Qt::TabFocus : Qt::NoFocus;
}

}  // namespace

void Backend::AddView(WindowId window, ViewId id, const ViewDesc& desc)
{
    // The command runs later on the GUI thread, so it captures a copy of the description; a
    // reference could outlive the caller's object.
    Post([this, window, id, desc] { DoAddView(window, id, desc); });
}

// The Make function for the kind builds the widgets and fills in the entry; what all kinds share,
// such as the name, the tab order and showing, is done here afterwards.
void Backend::DoAddView(WindowId window, ViewId id, const ViewDesc& desc)
{
    WindowEntry* owner = FindWindow(window);
    // A view for an unknown window is dropped, and so is one whose id is taken: the first view
    // keeps the id.
    if (owner == nullptr || views_.count(id) != 0)
        return;
    // The entry must hold its window before a Make function runs, since they look up the parent
    // widget through view.window.
    ViewEntry& view = views_[id];
    view.window = window;
    view.kind = desc.kind;
    switch (desc.kind) {
    case ViewKind::Button: MakeButton(view, id, desc); break;
    case ViewKind::CheckBox: MakeCheckBox(view, id, desc); break;
    case ViewKind::TextControl: MakeTextControl(view, id, desc); break;
    case ViewKind::MenuField: MakeMenuField(view, id, desc); break;
    case ViewKind::TextView: MakeTextView(view, desc); break;
    case ViewKind::Plain:
        view.outer = new QWidget(owner->widget);
        view.outer->setGeometry(ToQRect(desc.frame));
        break;
    }
    view.outer->setObjectName(FromBytes(desc.name));
    // Only the text control and the menu field set an input part of their own; the other kinds
    // take focus and input with the outer widget.
    if (view.input == nullptr)
        view.input = view.outer;
    // StrongFocus contains the TabFocus bit and ClickFocus does not, so a view reached only by
    // clicking stays out of the chain. For views A, B and C, A is only remembered, then B is
    // linked after A, and C after B.
    if (view.input->focusPolicy() & Qt::TabFocus) {
        // Child order is navigation order.
        if (owner->lastInTabChain != nullptr)
            QWidget::setTabOrder(owner->lastInTabChain, view.input);
        owner->lastInTabChain = view.input;
    }
    // A child added to a window that is already visible stays hidden until it is shown explicitly.
    view.outer->show();
    // Qt stacks a new child above its siblings, so without this the view would cover the window's
    // frame.
    owner->widget->RaiseBorder();
}

void Backend::MakeButton(ViewEntry& view, ViewId id, const ViewDesc& desc)
{
    // DoAddView has checked that the window exists, so the lookup finds its entry and does not
    // create an empty one.
    auto* button = new QPushButton(PlainLabel(desc.label), windows_[view.window].widget);
    button->setGeometry(ToQRect(desc.frame));
    button->setFocusPolicy(ButtonFocus(desc.navigable));
    // The handler outlives this call, so it captures the window's id by value and not the entry.
    // With the button as context, the connection ends when the button is deleted.
    const WindowId window = view.window;
    QObject::connect(button, &QPushButton::clicked, button, [this, window, id] {
        Event event;
        event.kind = EventKind::Clicked;
        event.view = id;
        Emit(window, event);
    });
    view.outer = button;
}

void Backend::MakeCheckBox(ViewEntry& view, ViewId id, const ViewDesc& desc)
{
    auto* box = new FrameCheckBox(PlainLabel(desc.label), windows_[view.window].widget);
    box->setGeometry(ToQRect(desc.frame));
    box->setFocusPolicy(ButtonFocus(desc.navigable));
    box->setChecked(desc.value);
    const WindowId window = view.window;
    // toggled comes from a click, the keyboard and assistive technology
    // (whose toggle action does not click); the program's own setChecked
    // is kept from it (SetValue blocks the box's signals).
    QObject::connect(box, &QCheckBox::toggled, box, [this, window, id](bool checked) {
        Event event;
        event.kind = EventKind::Toggled;
        event.view = id;
        event.value = checked;
        Emit(window, event);
    });
    view.outer = box;
}

void Backend::MakeTextControl(ViewEntry& view, ViewId id, const ViewDesc& desc)
{
    view.outer = new QWidget(windows_[view.window].widget);
    view.outer->setGeometry(ToQRect(desc.frame));
    view.label = new QLabel(view.outer);
    view.label->setTextFormat(Qt::PlainText);
    view.label->setText(FromBytes(desc.label));
    const WindowId window = view.window;
    auto* edit = new CommitLineEdit(view.outer, [this, window, id] {
        Event event;
        event.kind = EventKind::TextCommitted;
        event.view = id;
        Emit(window, event);
    });
    edit->setText(FromBytes(desc.text));
    edit->setCursorPosition(0);
    if (desc.hideTyping) {
        // One bullet per character: the user sees that a password is there,
        // and never a character of it.
        auto* style = new NoPeekStyle(QApplication::style()->name());
        style->setParent(edit);
        edit->setStyle(style);
        edit->setEchoMode(QLineEdit::Password);
    }
    edit->setFocusPolicy(desc.navigable ? Qt::StrongFocus : Qt::ClickFocus);
    // textEdited, unlike textChanged, comes only from the user.
    QObject::connect(edit, &QLineEdit::textEdited, edit, [this, window, id](const QString& text) {
        Event event;
        event.kind = EventKind::TextEdited;
        event.view = id;
        event.text = ToBytes(text);
        Emit(window, event);
    });
    view.outer->setFocusProxy(edit);
    view.input = edit;
    // The label names the field for assistive technology too (Qt takes a
    // field's accessible name from the label whose buddy it is).
    view.label->setBuddy(edit);
    LayOutLabelled(view);
}

void Backend::MakeMenuField(ViewEntry& view, ViewId id, const ViewDesc& desc)
{
    view.outer = new QWidget(windows_[view.window].widget);
    view.outer->setGeometry(ToQRect(desc.frame));
    view.label = new QLabel(view.outer);
    view.label->setTextFormat(Qt::PlainText);
    view.label->setText(FromBytes(desc.label));
    auto* button = new QPushButton(PlainLabel(desc.menuTitle), view.outer);
    button->setFocusPolicy(ButtonFocus(desc.navigable));
    view.menu = new QMenu(button);
    view.menu->setTitle(PlainLabel(desc.menuTitle));
    button->setMenu(view.menu);
    const WindowId window = view.window;
    // The pop-up keeps its title whatever is chosen: no item is ever checked
    // or shown on the button.
    view.list = new MenuList(view.menu, [this, window, id](uint64_t item) {
        Event event;
        event.kind = EventKind::ItemChosen;
        event.view = id;
        event.item = item;
        Emit(window, event);
    });
    view.outer->setFocusProxy(button);
    view.input = button;
    // A button is named by its own text, the pop-up's title: the label's
    // text names it instead, and the title describes it.
    view.label->setBuddy(button);
    button->setAccessibleName(FromBytes(desc.label));
    button->setAccessibleDescription(PlainLabel(desc.menuTitle));
    LayOutLabelled(view);
}

// Label on the left, as wide as its text, the field in the rest.
void Backend::LayOutLabelled(ViewEntry& view)
{
    // In a frame 200 wide, a label text of 54 pixels gets 60 with the gap, and the field starts at
    // 60 and is 140 wide. A text of 250 is cut to 200 and leaves the field no width; an empty
    // label takes no room, not even the gap.
    const QRect area = view.outer->rect();
    const QString label = view.label->text();
    const int labelWidth =
        label.isEmpty()
            ? 0
            : std::min(area.width(), QFontMetrics(view.label->font()).horizontalAdvance(label) + kLabelGapPx);
    int fieldHeight = area.height();
    // A menu button keeps its natural height in a taller frame: with a frame of 50 and a hint of
    // 30 it gets 30. A text control fills the whole height.
    if (view.kind == ViewKind::MenuField)
        fieldHeight = std::min(fieldHeight, view.input->sizeHint().height());
    view.label->setGeometry(0, 0, labelWidth, fieldHeight);
    view.input->setGeometry(labelWidth, 0, area.width() - labelWidth, fieldHeight);
}

void Backend::RemoveView(ViewId id)
{
    Post([this, id] { DoRemoveView(id); });
}

void Backend::DoRemoveView(ViewId id)
{
    auto it = views_.find(id);
    if (it == views_.end())
        return;
    QWidget* outer = it->second.outer;
    // The field's items go with it, so their ids can be used again and no item is left pointing to
    // a field that is gone.
    std::erase_if(items_, [id](const auto& item) { return item.second == id; });
    if (WindowEntry* window = FindWindow(it->second.window)) {
        // The tab chain mends itself; only our end of it must move.
        if (window->lastInTabChain == it->second.input)
            window->lastInTabChain = nullptr;
    }
    // The entry goes first: a text view's TextMirror was built on the document that the widget
    // owns, so it must be destroyed while that document still exists. Deleting the outer widget
    // then deletes its children, such as the label and the input.
    views_.erase(it);
    delete outer;
}

void Backend::SetLabel(ViewId id, const std::string& label)
{
    Post([this, id, label] { DoSetLabel(id, label); });
}

void Backend::DoSetLabel(ViewId id, const std::string& label)
{
    ViewEntry* view = FindView(id);
    if (view == nullptr)
        return;
    switch (view->kind) {
    case ViewKind::Button:
    case ViewKind::CheckBox: static_cast<QAbstractButton*>(view->outer)->setText(PlainLabel(label)); break;
    case ViewKind::TextControl:
    case ViewKind::MenuField:
        view->label->setText(FromBytes(label));
        if (view->kind == ViewKind::MenuField)
            view->input->setAccessibleName(FromBytes(label));
        LayOutLabelled(*view);
        break;
    case ViewKind::TextView:
    case ViewKind::Plain: break;
    }
}

void Backend::SetText(ViewId id, const std::string& text)
{
    Post([this, id, text] { DoSetText(id, text); });
}

void Backend::DoSetText(ViewId id, const std::string& text)
{
    ViewEntry* view = FindView(id);
    if (view == nullptr)
        return;
    if (view->kind == ViewKind::TextControl) {
        // setText emits textChanged only, never textEdited: nothing is reported.
        auto* edit = static_cast<QLineEdit*>(view->input);
        edit->setText(FromBytes(text));
        edit->setCursorPosition(0);  // show a long text from its start
    } else if (view->kind == ViewKind::TextView) {
        // Post has already put a pending insert into the document, so no older edit can land in
        // the new text.
        view->text->Set(text);
    }
}

void Backend::SetValue(ViewId id, bool value)
{
    Post([this, id, value] {
        ViewEntry* view = FindView(id);
        if (view != nullptr && view->kind == ViewKind::CheckBox) {
            const QSignalBlocker quiet(view->outer);
            static_cast<QCheckBox*>(view->outer)->setChecked(value);
        }
    });
}

void Backend::AddMenuItem(ViewId field, ViewId item, const std::string& label)
{
    Post([this, field, item, label] { DoAddMenuItem(field, item, label); });
}

void Backend::DoAddMenuItem(ViewId field, ViewId item, const std::string& label)
{
    ViewEntry* view = FindView(field);
    // The emplace stands last, so a refused field records nothing. It fails for an item id already
    // in use in any field, not just this one.
    if (view == nullptr || view->list == nullptr || !items_.emplace(item, field).second)
        return;
    view->list->Append(item, FromBytes(label));
}

void Backend::RemoveMenuItem(ViewId field, ViewId item)
{
    Post([this, field, item] { DoRemoveMenuItem(field, item); });
}

void Backend::DoRemoveMenuItem(ViewId field, ViewId item)
{
    auto it = items_.find(item);
    // An item is removed only through the field it was added to; a wrong field leaves it in place.
    if (it == items_.end() || it->second != field)
        return;
    items_.erase(it);
    if (ViewEntry* view = FindView(field))
        view->list->Remove(item);
}

void Backend::SetMenuItemLabel(ViewId field, ViewId item, const std::string& label)
{
    Post([this, field, item, label] {
        auto it = items_.find(item);
        if (it == items_.end() || it->second != field)
            return;
        if (ViewEntry* view = FindView(field))
            view->list->Relabel(item, FromBytes(label));
    });
}

}  // namespace display::qt
