/*
 * Turns Qt's window and focus events into calls of the callbacks given at construction, and draws
 * a window's thin frame. A window reports activation, moves and close requests through its hooks,
 * each of which may be empty. Its frame is a child widget that must be kept at the window's size
 * and above the views. The line edit reports a commit on Return and when the focus leaves it for
 * good.
 */
#include "QtWidgets.h"

#include <QCloseEvent>
#include <QFocusEvent>
#include <QMoveEvent>
#include <QPainter>
#include <QResizeEvent>

#include <utility>

namespace display::qt {

namespace {

// The thin frame of a window without a title tab. It lies over the children
// (a view may fill the whole window) and lets every mouse event through.
class BorderOverlay final : public QWidget {
public:
    explicit BorderOverlay(QWidget* parent) : QWidget(parent)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setFocusPolicy(Qt::NoFocus);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setPen(palette().color(QPalette::Dark));
        // The one-pixel pen draws on the right and bottom edges too: for a 100 by 50 widget the
        // lines fall on columns 0 and 99 and rows 0 and 49. Unadjusted, those two sides would lie
        // outside.
        painter.drawRect(rect().adjusted(0, 0, -1, -1));
    }
};

}  // namespace

WindowWidget::WindowWidget(bool bordered, Hooks hooks) : hooks_(std::move(hooks))
{
    if (bordered) {
        border_ = new BorderOverlay(this);
        border_->setGeometry(rect());
    }
}

void WindowWidget::RaiseBorder()
{
    if (border_ != nullptr)
        border_->raise();
}

bool WindowWidget::event(QEvent* event)
{
    if (event->type() == QEvent::WindowActivate) {
        if (hooks_.activation)
            hooks_.activation(true);
    } else if (event->type() == QEvent::WindowDeactivate) {
        if (hooks_.activation)
            hooks_.activation(false);
    }
    return QWidget::event(event);
}

void WindowWidget::moveEvent(QMoveEvent* event)
{
    QWidget::moveEvent(event);
    // geometry() leaves out the window manager's frame, unlike pos(), so this is the content
    // area's corner.
    if (hooks_.moved)
        hooks_.moved(geometry().topLeft());
}

void WindowWidget::closeEvent(QCloseEvent* event)
{
    // The window's owner decides whether it closes; it destroys us if so.
    event->ignore();
    if (hooks_.closeRequested)
        hooks_.closeRequested();
}

void WindowWidget::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (border_ != nullptr)
        border_->setGeometry(rect());
}

CommitLineEdit::CommitLineEdit(QWidget* parent, std::function<void()> committed)
    : QLineEdit(parent), committed_(std::move(committed))
{
    QObject::connect(this, &QLineEdit::returnPressed, this, [this] { committed_(); });
}

void CommitLineEdit::focusOutEvent(QFocusEvent* event)
{
    QLineEdit::focusOutEvent(event);
    // Switching to another window or opening a pop-up, such as the context menu, does not end the
    // editing; moving on with Tab or clicking into another field does.
    const Qt::FocusReason reason = event->reason();
    if (reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason)
        committed_();
}

}  // namespace display::qt
