#pragma once
// Internal to the Qt backend: the Display implementation.
//
// Every widget lives on the GUI thread, the one that built the backend and
// runs RunMainLoop. Commands from any thread (the GUI thread included) go
// through one queue and run there in the order they were issued, so a
// command issued before the loop starts runs as soon as it does. The maps
// below are touched only on the GUI thread.
//
// Text view edits that run back to back, such as the lines of a long
// report or a progress line put in and taken out again, go into the
// document as one edit, at most every kTextFlushInterval: what the screen
// shows is the same, the document's work and drawing are done at the
// screen's pace, not at the pace of the mail that causes them. Any other
// command puts the pending edits in first, so the order stays as issued.

#include "CommandQueue.h"
#include "QtDisplay.h"
#include "TextMirror.h"

#include <QApplication>
#include <QObject>
#include <QPoint>
#include <QRect>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

class QAbstractItemView;
class QLabel;
class QMenu;
class QMessageBox;
class QPlainTextEdit;
class QWidget;

namespace display::qt {

class MenuList;
class WindowWidget;

class Backend final : public Display {
public:
    Backend(std::unique_ptr<QApplication> app, std::unique_ptr<CommandQueue> queue);
    // Deletes every widget and the QApplication, unless the process is
    // exiting (see NoteProcessExit) or this is not the GUI thread.
    ~Backend() override;

    // Registered with atexit once QApplication exists, so that it runs
    // before Qt's statics go: a Backend destroyed later, by a static's
    // destructor, then leaves Qt alone.
    static void NoteProcessExit();

    void CreateWindow(WindowId id, const WindowDesc& desc, EventSink sink) override;
    void DestroyWindow(WindowId id) override;
    void ShowWindow(WindowId id) override;
    void HideWindow(WindowId id) override;
    void MoveWindow(WindowId id, float x, float y) override;
    void SendBehind(WindowId id, WindowId front) override;

    void AddView(WindowId window, ViewId id, const ViewDesc& desc) override;
    void RemoveView(ViewId id) override;
    void SetLabel(ViewId id, const std::string& label) override;
    void SetText(ViewId id, const std::string& text) override;
    void SetValue(ViewId id, bool value) override;
    void InsertText(ViewId id, int32_t offset, const std::string& text) override;
    void DeleteText(ViewId id, int32_t start, int32_t end) override;
    void SetTextViewFlags(ViewId id, bool editable, bool selectable) override;

    void AddMenuItem(ViewId field, ViewId item, const std::string& label) override;
    void RemoveMenuItem(ViewId field, ViewId item) override;
    void SetMenuItemLabel(ViewId field, ViewId item, const std::string& label) override;

    void OpenAlert(AlertId id, WindowId owner, const std::string& title, const std::string& text,
                   AlertKind kind, bool waits, std::function<void()> onOk) override;

    void RunMainLoop(MainLoopClient* client) override;
    void Wake() override;
    void QuitMainLoop() override;

    // Test access (GUI thread): the widgets behind an id, or nullptr.
    QWidget* WindowWidgetFor(WindowId id) const;
    QWidget* InputWidgetFor(ViewId id) const;
    QMenu* MenuFor(ViewId field) const;
    QAbstractItemView* MenuListFor(ViewId field) const;
    int MenuRowOf(ViewId item) const;
    QMessageBox* AlertFor(AlertId id) const;

private:
    struct WindowEntry {
        WindowWidget* widget = nullptr;  // owned; deleted by DestroyWindow
        EventSink sink;
        QPoint lastReported;  // content area's left-top last told or commanded
        QWidget* lastInTabChain = nullptr;
    };
    struct ViewEntry {
        WindowId window = 0;
        ViewKind kind = ViewKind::Plain;
        QWidget* outer = nullptr;          // placed at the frame; a child of the window
        QWidget* input = nullptr;          // the part that takes focus and input
        QLabel* label = nullptr;           // text control and menu field
        QMenu* menu = nullptr;             // menu field: its pop-up
        MenuList* list = nullptr;          // menu field: the pop-up's items
        std::unique_ptr<TextMirror> text;  // text view: its bytes and document in step
    };
    struct AlertEntry {
        WindowId owner = 0;
        QMessageBox* box = nullptr;
        std::function<void()> onOk;
    };

    // Queues a command that is not a text view edit: the edits pending
    // before it go into their document first.
    void Post(std::function<void()> command);
    void DrainClient();
    void Emit(WindowId window, const Event& event) const;
    void OnMoved(WindowId id, QPoint contentTopLeft);
    WindowEntry* FindWindow(WindowId id);
    ViewEntry* FindView(ViewId id);

    void DoCreateWindow(WindowId id, const WindowDesc& desc, EventSink sink);
    void DoDestroyWindow(WindowId id);
    void DoSendBehind(WindowId id, WindowId front);

    // Views (QtViews.cpp).
    void DoAddView(WindowId window, ViewId id, const ViewDesc& desc);
    void MakeButton(ViewEntry& view, ViewId id, const ViewDesc& desc);
    void MakeCheckBox(ViewEntry& view, ViewId id, const ViewDesc& desc);
    void MakeTextControl(ViewEntry& view, ViewId id, const ViewDesc& desc);
    void MakeMenuField(ViewEntry& view, ViewId id, const ViewDesc& desc);
    void MakeTextView(ViewEntry& view, const ViewDesc& desc);
    // Text view edits (QtTextViews.cpp), GUI thread.
    void QueueInsert(ViewId id, int32_t offset, const std::string& text);
    void QueueErase(ViewId id, int32_t start, int32_t end);
    void FlushText();      // the pending insert into its document, now
    void FlushTextSoon();  // at the end of a turn: now, or once the interval has passed
    void LayOutLabelled(ViewEntry& view);
    void DoRemoveView(ViewId id);
    void DoSetLabel(ViewId id, const std::string& label);
    void DoSetText(ViewId id, const std::string& text);
    void DoAddMenuItem(ViewId field, ViewId item, const std::string& label);
    void DoRemoveMenuItem(ViewId field, ViewId item);

    // Alerts (QtAlerts.cpp).
    void DoOpenAlert(AlertId id, WindowId owner, const std::string& title, const std::string& text,
                     AlertKind kind, std::function<void()> onOk);
    void FinishAlert(AlertId id);
    void DropAlertsOf(WindowId owner);

    std::unique_ptr<QApplication> app_;
    std::unique_ptr<CommandQueue> queue_;
    MainLoopClient* client_ = nullptr;  // set while RunMainLoop runs
    std::map<WindowId, WindowEntry> windows_;
    std::map<ViewId, ViewEntry> views_;
    std::unordered_map<ViewId, ViewId> items_;  // menu item to its field
    std::map<AlertId, AlertEntry> alerts_;
    // An insert that has not gone into its document yet; the edits that
    // followed it within its span are merged into it.
    struct PendingInsert {
        ViewId view = 0;
        size_t at = 0;  // a byte offset into the view's text without the piece
        std::string piece;
    };
    std::optional<PendingInsert> pendingText_;
    std::chrono::steady_clock::time_point lastTextFlush_;
    bool textFlushArmed_ = false;  // a timer will call FlushText
};

// A frame as Qt's integer rectangle: left-top and size, rounded.
QRect ToQRect(const Rect& frame);
// Qt speaks UTF-16; our texts are bytes, taken as UTF-8.
QString FromBytes(const std::string& text);
std::string ToBytes(const QString& text);
// Escapes '&' so that a label never turns into a keyboard mnemonic.
QString PlainLabel(const std::string& label);

}  // namespace display::qt
