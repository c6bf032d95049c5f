#include "QtBackend.h"

#include "MenuList.h"
#include "QtTestAccess.h"
#include "QtWidgets.h"
#include "X11Stacking.h"

#include <QGuiApplication>
#include <QThread>
#include <QtGui/qguiapplication_platform.h>

#include <atomic>
#include <cmath>
#include <utility>

namespace display::qt {

namespace {
std::atomic<bool> gExiting{false};
}  // namespace

void Backend::NoteProcessExit()
{
    gExiting = true;
}

Backend::Backend(std::unique_ptr<QApplication> app, std::unique_ptr<CommandQueue> queue)
    : app_(std::move(app)), queue_(std::move(queue))
{
    queue_->OnTurnEnd([this] { FlushTextSoon(); });
}

void Backend::Post(std::function<void()> command)
{
    queue_->Post([this, command = std::move(command)] {
        FlushText();
        command();
    });
}

Backend::~Backend()
{
    // Widgets may only be deleted on their own thread, and not at all once
    // the process is exiting: Qt's own statics may be gone by then. Then
    // everything is left to the process's end (window threads may still
    // post, so the queue's target stays too).
    if (gExiting || QThread::currentThread() != app_->thread()) {
        (void)app_.release();    // left for the process's end on purpose
        (void)queue_.release();  // left for the process's end on purpose
        return;
    }
    while (!windows_.empty())
        DoDestroyWindow(windows_.begin()->first);
    DropAlertsOf(0);
    queue_.reset();
    app_.reset();
}

Backend::WindowEntry* Backend::FindWindow(WindowId id)
{
    auto it = windows_.find(id);
    return it == windows_.end() ? nullptr : &it->second;
}

Backend::ViewEntry* Backend::FindView(ViewId id)
{
    auto it = views_.find(id);
    return it == views_.end() ? nullptr : &it->second;
}

void Backend::Emit(WindowId window, const Event& event) const
{
    auto it = windows_.find(window);
    if (it == windows_.end() || !it->second.sink)
        return;
    // A view being torn down may still fire a signal; it speaks for nobody.
    if (event.view != 0 && views_.find(event.view) == views_.end())
        return;
    it->second.sink(event);
}

void Backend::OnMoved(WindowId id, QPoint contentTopLeft)
{
    WindowEntry* window = FindWindow(id);
    if (window == nullptr || contentTopLeft == window->lastReported)
        return;
    window->lastReported = contentTopLeft;
    Event event;
    event.kind = EventKind::Moved;
    event.x = static_cast<float>(contentTopLeft.x());
    event.y = static_cast<float>(contentTopLeft.y());
    Emit(id, event);
}

namespace {

Qt::WindowFlags FlagsFor(const WindowDesc& desc)
{
    if (desc.look == WindowLook::Bordered) {
        // No tab and no frame of the window manager's. A utility window,
        // transient for the application: task bars do not list it.
        return Qt::Tool | Qt::FramelessWindowHint;
    }
    if (desc.resizable)
        return Qt::Window;
    return Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
           Qt::WindowMinimizeButtonHint;
}

}  // namespace

void Backend::CreateWindow(WindowId id, const WindowDesc& desc, EventSink sink)
{
    Post([this, id, desc, sink = std::move(sink)]() mutable { DoCreateWindow(id, desc, std::move(sink)); });
}

void Backend::DoCreateWindow(WindowId id, const WindowDesc& desc, EventSink sink)
{
    if (windows_.count(id) != 0)
        return;  // ids are never reused
    const bool bordered = desc.look == WindowLook::Bordered;
    WindowWidget::Hooks hooks;
    hooks.moved = [this, id](QPoint topLeft) { OnMoved(id, topLeft); };
    hooks.activation = [this, id](bool active) {
        Event event;
        event.kind = active ? EventKind::Activated : EventKind::Deactivated;
        Emit(id, event);
    };
    // A window without a tab has no close box; the user cannot close it.
    if (!bordered) {
        hooks.closeRequested = [this, id] {
            Event event;
            event.kind = EventKind::CloseRequested;
            Emit(id, event);
        };
    }

    auto* widget = new WindowWidget(bordered, std::move(hooks));
    widget->setWindowFlags(FlagsFor(desc));
    widget->setWindowTitle(FromBytes(desc.title));
    const QRect content = ToQRect(desc.frame);
    widget->setGeometry(content);
    if (!desc.resizable)
        widget->setFixedSize(content.size());

    WindowEntry entry;
    entry.widget = widget;
    entry.sink = std::move(sink);
    entry.lastReported = content.topLeft();
    windows_[id] = std::move(entry);
}

void Backend::DestroyWindow(WindowId id)
{
    Post([this, id] { DoDestroyWindow(id); });
}

void Backend::DoDestroyWindow(WindowId id)
{
    auto it = windows_.find(id);
    if (it == windows_.end())
        return;
    WindowWidget* widget = it->second.widget;
    // Forget the window first: whatever its widgets emit while they go is dropped.
    windows_.erase(it);
    for (auto view = views_.begin(); view != views_.end();) {
        if (view->second.window != id) {
            ++view;
            continue;
        }
        const ViewId field = view->first;
        std::erase_if(items_, [field](const auto& item) { return item.second == field; });
        view = views_.erase(view);
    }
    DropAlertsOf(id);
    delete widget;
}

void Backend::ShowWindow(WindowId id)
{
    Post([this, id] {
        if (WindowEntry* window = FindWindow(id))
            window->widget->show();
    });
}

void Backend::HideWindow(WindowId id)
{
    Post([this, id] {
        if (WindowEntry* window = FindWindow(id))
            window->widget->hide();
    });
}

void Backend::MoveWindow(WindowId id, float x, float y)
{
    Post([this, id, x, y] {
        WindowEntry* window = FindWindow(id);
        if (window == nullptr)
            return;
        const QPoint topLeft(static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)));
        // The kit reports its own moves; only a different place is news.
        window->lastReported = topLeft;
        QRect geometry = window->widget->geometry();
        geometry.moveTopLeft(topLeft);
        window->widget->setGeometry(geometry);
    });
}

void Backend::SendBehind(WindowId id, WindowId front)
{
    Post([this, id, front] { DoSendBehind(id, front); });
}

void Backend::DoSendBehind(WindowId id, WindowId front)
{
    WindowEntry* back = FindWindow(id);
    WindowEntry* top = FindWindow(front);
    if (back == nullptr || top == nullptr || id == front)
        return;
    // Only shown windows have a place in the stacking order.
    if (!back->widget->isVisible() || !top->widget->isVisible())
        return;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (x11 != nullptr && x11->display() != nullptr) {
        StackBehind(x11->display(), back->widget->winId(), top->widget->winId());
        return;
    }
    // Without X11 the toolkit's own stacking is all there is.
    back->widget->raise();
    top->widget->raise();
}

void Backend::RunMainLoop(MainLoopClient* client)
{
    client_ = client;
    Post([this] { DrainClient(); });
    QApplication::exec();
    client_ = nullptr;
}

void Backend::Wake()
{
    // A wake before the loop runs is covered by the loop's first turn.
    Post([this] { DrainClient(); });
}

void Backend::DrainClient()
{
    if (client_ != nullptr)
        client_->DrainMainQueue();
}

void Backend::QuitMainLoop()
{
    Post([] { QCoreApplication::exit(0); });
}

QWidget* Backend::WindowWidgetFor(WindowId id) const
{
    auto it = windows_.find(id);
    return it == windows_.end() ? nullptr : it->second.widget;
}

QWidget* Backend::InputWidgetFor(ViewId id) const
{
    auto it = views_.find(id);
    return it == views_.end() ? nullptr : it->second.input;
}

QMenu* Backend::MenuFor(ViewId field) const
{
    auto it = views_.find(field);
    return it == views_.end() ? nullptr : it->second.menu;
}

QAbstractItemView* Backend::MenuListFor(ViewId field) const
{
    auto it = views_.find(field);
    return it == views_.end() ? nullptr : it->second.list;
}

int Backend::MenuRowOf(ViewId item) const
{
    auto it = items_.find(item);
    if (it == items_.end())
        return -1;
    const MenuList* list = views_.at(it->second).list;
    return list->RowOf(item);
}

QMessageBox* Backend::AlertFor(AlertId id) const
{
    auto it = alerts_.find(id);
    return it == alerts_.end() ? nullptr : it->second.box;
}

QRect ToQRect(const Rect& frame)
{
    return QRect(static_cast<int>(std::lround(frame.left)), static_cast<int>(std::lround(frame.top)),
                 static_cast<int>(std::lround(frame.Width())), static_cast<int>(std::lround(frame.Height())));
}

QString FromBytes(const std::string& text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string ToBytes(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

QString PlainLabel(const std::string& label)
{
    return FromBytes(label).replace(QLatin1Char('&'), QLatin1String("&&"));
}

}  // namespace display::qt

namespace display::qt::testing {

namespace {
const Backend* AsQt(Display& display)
{
    return dynamic_cast<const Backend*>(&display);
}
}  // namespace

QWidget* WindowWidget(Display& display, WindowId id)
{
    const Backend* qt = AsQt(display);
    return qt != nullptr ? qt->WindowWidgetFor(id) : nullptr;
}

QWidget* InputWidget(Display& display, ViewId id)
{
    const Backend* qt = AsQt(display);
    return qt != nullptr ? qt->InputWidgetFor(id) : nullptr;
}

QMenu* MenuOf(Display& display, ViewId field)
{
    const Backend* qt = AsQt(display);
    return qt != nullptr ? qt->MenuFor(field) : nullptr;
}

QAbstractItemView* MenuList(Display& display, ViewId field)
{
    const Backend* qt = AsQt(display);
    return qt != nullptr ? qt->MenuListFor(field) : nullptr;
}

int MenuRow(Display& display, ViewId item)
{
    const Backend* qt = AsQt(display);
    return qt != nullptr ? qt->MenuRowOf(item) : -1;
}

QMessageBox* Alert(Display& display, AlertId id)
{
    const Backend* qt = AsQt(display);
    return qt != nullptr ? qt->AlertFor(id) : nullptr;
}

}  // namespace display::qt::testing
