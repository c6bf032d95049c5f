#pragma once
// The few widget subclasses the Qt backend needs. None declares signals, so
// none needs moc; they report through plain callbacks.

#include <QCheckBox>
#include <QLineEdit>
#include <QPoint>
#include <QProxyStyle>
#include <QWidget>

#include <functional>

namespace display::qt {

// A top-level window. Its geometry() is the content area, which is what the
// display interface speaks of; pos() would be the window manager's frame.
class WindowWidget final : public QWidget {
public:
    struct Hooks {
        std::function<void(QPoint contentTopLeft)> moved;
        std::function<void(bool active)> activation;
        std::function<void()> closeRequested;
    };

    WindowWidget(bool bordered, Hooks hooks);

    // Puts the border (if any) above every child; call after adding a view.
    void RaiseBorder();

protected:
    bool event(QEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    Hooks hooks_;
    QWidget* border_ = nullptr;  // child; owned by Qt's parent tree
};

// A line edit that reports a commit on Enter and when the focus leaves it for
// another widget. Losing the focus to a popup menu or to another window is
// not leaving the field: the user is still editing it.
class CommitLineEdit final : public QLineEdit {
public:
    CommitLineEdit(QWidget* parent, std::function<void()> committed);

protected:
    void focusOutEvent(QFocusEvent* event) override;

private:
    std::function<void()> committed_;
};

// The style of a password field: the application's own, except that it
// never shows the last typed character for a moment, as some platforms'
// styles do in password echo.
class NoPeekStyle final : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* data) const override
    {
        if (hint == SH_LineEdit_PasswordMaskDelay)
            return 0;
        return QProxyStyle::styleHint(hint, option, widget, data);
    }
};

// A check box that toggles on a click anywhere in its frame, not only on
// its mark and label: its frame is the control.
class FrameCheckBox final : public QCheckBox {
public:
    using QCheckBox::QCheckBox;

protected:
    bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }
};

}  // namespace display::qt
