#include "MenuList.h"

#include <QAbstractListModel>
#include <QApplication>
#include <QCursor>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QScreen>
#include <QScrollBar>
#include <QStyleOptionMenuItem>
#include <QStyledItemDelegate>
#include <QWidgetAction>

#include <algorithm>
#include <utility>
#include <vector>

namespace display::qt {

// The rows in order; each label's width is measured when the menu first
// needs it, not when the row comes, so a long menu costs nothing until it opens.
class MenuModel final : public QAbstractListModel {
public:
    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = {}) const override
    {
        return parent.isValid() ? 0 : static_cast<int>(rows_.size());
    }
    QVariant data(const QModelIndex& index, int role) const override
    {
        if (!index.isValid() || index.row() >= rowCount() || role != Qt::DisplayRole)
            return {};
        return rows_[static_cast<size_t>(index.row())].label;
    }

    void Append(uint64_t item, const QString& label)
    {
        const int row = rowCount();
        beginInsertRows({}, row, row);
        rows_.push_back(Row{item, label, -1});
        endInsertRows();
    }
    void Remove(int row)
    {
        beginRemoveRows({}, row, row);
        rows_.erase(rows_.begin() + row);
        endRemoveRows();
    }
    void Relabel(int row, const QString& label)
    {
        rows_[static_cast<size_t>(row)] = Row{rows_[static_cast<size_t>(row)].item, label, -1};
        Q_EMIT dataChanged(index(row), index(row));
    }
    int RowOf(uint64_t item) const
    {
        auto it =
            std::find_if(rows_.begin(), rows_.end(), [item](const Row& row) { return row.item == item; });
        return it == rows_.end() ? -1 : static_cast<int>(it - rows_.begin());
    }
    uint64_t ItemAt(int row) const { return rows_[static_cast<size_t>(row)].item; }

    // The widest label's width in `font`; each label is measured once.
    int WidestText(const QFont& font)
    {
        if (font != measuredIn_) {  // another font: measure afresh
            for (Row& row : rows_)
                row.width = -1;
            measuredIn_ = font;
        }
        const QFontMetrics metrics(font);
        int widest = 0;
        for (Row& row : rows_) {
            if (row.width < 0)
                row.width = metrics.horizontalAdvance(row.label);
            widest = std::max(widest, row.width);
        }
        return widest;
    }

private:
    struct Row {
        uint64_t item;
        QString label;
        int width;  // -1 until measured
    };
    std::vector<Row> rows_;
    QFont measuredIn_;
};

namespace {

// What the style draws for a plain menu item with this label.
QStyleOptionMenuItem ItemOption(const QMenu* menu, const QRect& rect, const QString& label, bool highlighted)
{
    QStyleOptionMenuItem option;
    option.initFrom(menu);
    option.state = QStyle::State_Enabled;
    if (menu->isActiveWindow())
        option.state |= QStyle::State_Active;
    if (highlighted)
        option.state |= QStyle::State_Selected;
    option.rect = rect;
    option.menuItemType = QStyleOptionMenuItem::Normal;
    option.checkType = QStyleOptionMenuItem::NotCheckable;
    option.menuHasCheckableItems = false;
    option.text = QString(label).replace(QLatin1Char('&'), QLatin1String("&&"));
    option.menuRect = menu->rect();
    option.maxIconWidth = 0;
    option.reservedShortcutWidth = 0;
    option.font = menu->font();
    option.fontMetrics = QFontMetrics(option.font);
    return option;
}

QSize RowSize(const QMenu* menu, int textWidth)
{
    const QStyleOptionMenuItem option = ItemOption(menu, QRect(), QString(), false);
    return menu->style()->sizeFromContents(QStyle::CT_MenuItem, &option,
                                           QSize(textWidth, option.fontMetrics.height()), menu);
}

// Draws each row as the menu's style draws a menu item; every row is as
// wide as the widest.
class MenuItemDelegate final : public QStyledItemDelegate {
public:
    MenuItemDelegate(QMenu* menu, QObject* parent) : QStyledItemDelegate(parent), menu_(menu) {}

    void SetRowSize(QSize size) { rowSize_ = size; }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const QStyleOptionMenuItem item = ItemOption(menu_, option.rect, index.data().toString(),
                                                     (option.state & QStyle::State_Selected) != 0);
        menu_->style()->drawControl(QStyle::CE_MenuItem, &item, painter, menu_);
    }
    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override
    {
        return rowSize_.isValid() ? rowSize_ : RowSize(menu_, 0);
    }

private:
    QMenu* menu_;
    QSize rowSize_;
};

}  // namespace

MenuList::MenuList(QMenu* menu, std::function<void(uint64_t item)> chosen)
    : menu_(menu), action_(new QWidgetAction(menu)), model_(new MenuModel(this)), chosen_(std::move(chosen))
{
    setModel(model_);
    setItemDelegate(new MenuItemDelegate(menu, this));
    setUniformItemSizes(true);  // a layout without asking each row
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    // The menu's own panel shows through, as behind its items.
    setAutoFillBackground(false);
    viewport()->setAutoFillBackground(false);
    setMouseTracking(true);
    viewport()->setMouseTracking(true);
    QObject::connect(this, &QAbstractItemView::entered, this,
                     [this](const QModelIndex& index) { setCurrentIndex(index); });
    action_->setDefaultWidget(this);
    action_->setVisible(false);
    menu_->addAction(action_);
    QObject::connect(menu_, &QMenu::aboutToShow, this, [this] { Fit(); });
}

void MenuList::Append(uint64_t item, const QString& label)
{
    model_->Append(item, label);
}

void MenuList::Remove(uint64_t item)
{
    const int row = model_->RowOf(item);
    if (row >= 0)
        model_->Remove(row);
}

void MenuList::Relabel(uint64_t item, const QString& label)
{
    const int row = model_->RowOf(item);
    if (row >= 0)
        model_->Relabel(row, label);
}

int MenuList::RowOf(uint64_t item) const
{
    return model_->RowOf(item);
}

void MenuList::Fit()
{
    const int rows = model_->rowCount();
    if (rows > 0) {
        const QSize row = RowSize(menu_, model_->WidestText(menu_->font()));
        static_cast<MenuItemDelegate*>(itemDelegate())->SetRowSize(row);
        const QScreen* screen = menu_->screen();
        const int frame = 2 * (menu_->style()->pixelMetric(QStyle::PM_MenuPanelWidth, nullptr, menu_) +
                               menu_->style()->pixelMetric(QStyle::PM_MenuVMargin, nullptr, menu_));
        const int room =
            screen != nullptr ? screen->availableGeometry().height() - frame : rows * row.height();
        const int shown = std::clamp(room / std::max(row.height(), 1), 1, rows);
        const int width = row.width() + (shown < rows ? verticalScrollBar()->sizeHint().width() : 0);
        setFixedSize(width, shown * row.height());
        doItemsLayout();
    }
    setCurrentIndex(QModelIndex());
    scrollToTop();
    pressed_ = false;
    openedAt_ = QCursor::pos();
    // QMenu lays out its entries again only when one of its actions changes.
    action_->setVisible(false);
    action_->setVisible(rows > 0);
    setFocus(Qt::PopupFocusReason);
}

void MenuList::Choose(const QModelIndex& index)
{
    if (!index.isValid())
        return;
    const uint64_t item = model_->ItemAt(index.row());
    menu_->close();
    chosen_(item);
}

void MenuList::keyPressEvent(QKeyEvent* event)
{
    const int rows = model_->rowCount();
    switch (event->key()) {
    case Qt::Key_Up:
    case Qt::Key_End:
        // As in a menu: from nothing highlighted, up leads to the last row.
        if (currentIndex().isValid() || rows == 0)
            return QListView::keyPressEvent(event);
        setCurrentIndex(model_->index(rows - 1));
        event->accept();
        break;
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        Choose(currentIndex());
        event->accept();
        break;
    default:
        QListView::keyPressEvent(event);  // moving; Escape goes on to the menu
        break;
    }
}

void MenuList::mousePressEvent(QMouseEvent* event)
{
    // A menu item acts on release; the press only highlights it.
    pressed_ = true;
    const QModelIndex index = indexAt(event->position().toPoint());
    if (index.isValid())
        setCurrentIndex(index);
    event->accept();
}

void MenuList::mouseReleaseEvent(QMouseEvent* event)
{
    // A tall menu may open over the pop-up button: the release of the click
    // that opened it is no choice, unless the mouse went on to a row.
    const bool moved = (event->globalPosition().toPoint() - openedAt_).manhattanLength() >=
                       QApplication::startDragDistance();
    if (event->button() == Qt::LeftButton && (pressed_ || moved))
        Choose(indexAt(event->position().toPoint()));
    event->accept();
}

}  // namespace display::qt
