// Text views: a document kept in step with our bytes (TextMirror), and the
// edits of one turn of the command queue merged where they meet.
#include "QtBackend.h"
#include "QtWidgets.h"

#include <QPlainTextEdit>
#include <QTimer>

#include <algorithm>
#include <utility>

namespace display::qt {

namespace {

void ApplyTextViewFlags(QPlainTextEdit* view, bool editable, bool selectable, bool navigable)
{
    view->setReadOnly(!editable);
    Qt::TextInteractionFlags interaction = Qt::NoTextInteraction;
    if (editable) {
        interaction = Qt::TextEditorInteraction;
    } else if (selectable) {
        interaction = Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard;
    }
    view->setTextInteractionFlags(interaction);
    // Its context menu could select all; without interaction it has none.
    view->setContextMenuPolicy(interaction == Qt::NoTextInteraction ? Qt::NoContextMenu
                                                                    : Qt::DefaultContextMenu);
    if (interaction == Qt::NoTextInteraction) {
        view->setFocusPolicy(Qt::NoFocus);
    } else {
        view->setFocusPolicy(navigable ? Qt::StrongFocus : Qt::ClickFocus);
    }
}

// How often at most a text view's document takes in the edits since the
// last time: about a screen's frame.
constexpr std::chrono::milliseconds kTextFlushInterval{16};

size_t Clip(int32_t offset, size_t size)
{
    return std::min(static_cast<size_t>(std::max(offset, 0)), size);
}

}  // namespace

void Backend::MakeTextView(ViewEntry& view, const ViewDesc& desc)
{
    // NOTE: the display reports no edits of a text view, so our copy of its
    // bytes stays right only while the user cannot type into it.
    auto* text = new QPlainTextEdit(windows_[view.window].widget);
    text->setGeometry(ToQRect(desc.frame));
    text->setFrameShape(QFrame::NoFrame);
    ApplyTextViewFlags(text, desc.editable, desc.selectable, desc.navigable);
    view.outer = text;
    view.text = std::make_unique<TextMirror>(text->document());
    view.text->Set(desc.text);
}

// Edits skip Post: they join the pending insert instead of flushing it.
void Backend::InsertText(ViewId id, int32_t offset, const std::string& text)
{
    queue_->Post([this, id, offset, text] { QueueInsert(id, offset, text); });
}

void Backend::DeleteText(ViewId id, int32_t start, int32_t end)
{
    queue_->Post([this, id, start, end] { QueueErase(id, start, end); });
}

void Backend::QueueInsert(ViewId id, int32_t offset, const std::string& text)
{
    if (pendingText_ && pendingText_->view == id) {
        // No other command ran since the pending insert was made: the view is there.
        PendingInsert& pending = *pendingText_;
        const size_t at = Clip(offset, FindView(id)->text->Bytes().size() + pending.piece.size());
        if (at >= pending.at && at <= pending.at + pending.piece.size()) {
            pending.piece.insert(at - pending.at, text);
            return;
        }
    }
    FlushText();
    ViewEntry* view = FindView(id);
    if (view == nullptr || view->kind != ViewKind::TextView)
        return;
    pendingText_ = PendingInsert{id, Clip(offset, view->text->Bytes().size()), text};
}

void Backend::QueueErase(ViewId id, int32_t start, int32_t end)
{
    if (pendingText_ && pendingText_->view == id) {
        PendingInsert& pending = *pendingText_;
        const size_t size = FindView(id)->text->Bytes().size() + pending.piece.size();
        const size_t from = Clip(start, size);
        const size_t to = Clip(end, size);
        if (from >= to)
            return;
        // Taking back what the pending insert put in, such as a progress line.
        if (from >= pending.at && to <= pending.at + pending.piece.size()) {
            pending.piece.erase(from - pending.at, to - from);
            return;
        }
    }
    FlushText();
    ViewEntry* view = FindView(id);
    if (view == nullptr || view->kind != ViewKind::TextView)
        return;
    view->text->Erase(static_cast<size_t>(std::max(start, 0)), static_cast<size_t>(std::max(end, 0)));
}

void Backend::FlushText()
{
    if (!pendingText_)
        return;
    const PendingInsert pending = std::exchange(pendingText_, std::nullopt).value();
    if (ViewEntry* view = FindView(pending.view))
        view->text->Insert(pending.at, pending.piece);
    lastTextFlush_ = std::chrono::steady_clock::now();
}

void Backend::FlushTextSoon()
{
    if (!pendingText_ || textFlushArmed_)
        return;
    const auto since = std::chrono::steady_clock::now() - lastTextFlush_;
    if (since >= kTextFlushInterval) {
        FlushText();
        return;
    }
    // The application is the timer's context: a backend that goes takes it along.
    textFlushArmed_ = true;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(kTextFlushInterval - since);
    QTimer::singleShot(wait, app_.get(), [this] {
        textFlushArmed_ = false;
        FlushText();
    });
}

void Backend::SetTextViewFlags(ViewId id, bool editable, bool selectable)
{
    Post([this, id, editable, selectable] {
        ViewEntry* view = FindView(id);
        if (view == nullptr || view->kind != ViewKind::TextView)
            return;
        auto* text = static_cast<QPlainTextEdit*>(view->outer);
        ApplyTextViewFlags(text, editable, selectable, (text->focusPolicy() & Qt::TabFocus) != 0);
    });
}

}  // namespace display::qt
