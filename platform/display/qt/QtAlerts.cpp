// Alerts: one message box per alert, never modal, so that a window's alert
// blocks neither the other windows nor the GUI thread. Whoever waits for the
// alert (the owner's thread) waits on onOk, not on the box.
#include "QtBackend.h"
#include "QtWidgets.h"

#include <QMessageBox>
#include <QPushButton>

#include <utility>
#include <vector>

namespace display::qt {

void Backend::OpenAlert(AlertId id, WindowId owner, const std::string& title, const std::string& text,
                        AlertKind kind, [[maybe_unused]] bool waits, std::function<void()> onOk)
{
    // Waiting is the caller's business: the box looks and behaves the same.
    Post([this, id, owner, title, text, kind, onOk = std::move(onOk)]() mutable {
        DoOpenAlert(id, owner, title, text, kind, std::move(onOk));
    });
}

void Backend::DoOpenAlert(AlertId id, WindowId owner, const std::string& title, const std::string& text,
                          AlertKind kind, std::function<void()> onOk)
{
    if (alerts_.count(id) != 0)
        return;
    WindowEntry* window = FindWindow(owner);
    const QMessageBox::Icon icon =
        kind == AlertKind::Warning ? QMessageBox::Warning : QMessageBox::Information;
    auto* box = new QMessageBox(icon, FromBytes(title), QString(), QMessageBox::NoButton,
                                window != nullptr ? window->widget : nullptr);
    // The text may come from a server: never let it be read as markup.
    box->setTextFormat(Qt::PlainText);
    box->setText(FromBytes(text));
    // The only button is also the escape button, so Escape and the close box
    // count as OK.
    box->addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    box->setWindowModality(Qt::NonModal);
    QObject::connect(box, &QDialog::finished, box, [this, id] { FinishAlert(id); });
    alerts_[id] = AlertEntry{owner, box, std::move(onOk)};
    box->show();
}

void Backend::FinishAlert(AlertId id)
{
    auto it = alerts_.find(id);
    if (it == alerts_.end())
        return;
    AlertEntry alert = std::move(it->second);
    alerts_.erase(it);
    alert.box->deleteLater();
    if (alert.onOk)
        alert.onOk();
}

// A window going away takes its alerts along; their waiters are released as
// if OK had been pressed, since nobody is left to press it. Owner 0 drops all.
void Backend::DropAlertsOf(WindowId owner)
{
    std::vector<AlertEntry> dropped;
    for (auto it = alerts_.begin(); it != alerts_.end();) {
        if (owner != 0 && it->second.owner != owner) {
            ++it;
            continue;
        }
        dropped.push_back(std::move(it->second));
        it = alerts_.erase(it);
    }
    for (AlertEntry& alert : dropped) {
        QObject::disconnect(alert.box, nullptr, nullptr, nullptr);
        delete alert.box;
        if (alert.onOk)
            alert.onOk();
    }
}

}  // namespace display::qt
