#pragma once
// The items of a menu field's pop-up, as a list inside a QMenu.
//
// A QMenu searches its whole list of actions for each action added, so a
// menu of 100000 accounts took seconds to build as actions, and seconds more
// to lay out when it opened. This list is the menu's one entry instead: the
// menu keeps its frame, place, grab and Escape, and the list draws only the
// rows in sight, each as the style draws a menu item. Hovering highlights a
// row; releasing the mouse on a row (not the release of the click that
// opened the menu, where the mouse has not moved), or Return, Enter or
// Space, chooses the highlighted row and closes the menu. With nothing highlighted, Down and
// Home lead to the first row, Up and End to the last.
//
// GUI thread only. Item ids are the display's; labels are shown as they are
// (an '&' never turns into a mnemonic).

#include <QListView>

#include <cstdint>
#include <functional>

class QMenu;
class QWidgetAction;

namespace display::qt {

class MenuModel;

class MenuList final : public QListView {
public:
    // Puts itself into `menu`, which owns it. `chosen` is called with the
    // item the user chose, after the menu has closed.
    MenuList(QMenu* menu, std::function<void(uint64_t item)> chosen);

    void Append(uint64_t item, const QString& label);
    // Each does nothing for an item that is not here.
    void Remove(uint64_t item);
    void Relabel(uint64_t item, const QString& label);
    // The row of an item, or -1.
    int RowOf(uint64_t item) const;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    // Sizes the list to its widest label and to as many rows as the screen
    // holds, before the menu shows; an empty list shows nothing.
    void Fit();
    void Choose(const QModelIndex& index);

    QMenu* menu_;
    QWidgetAction* action_;
    MenuModel* model_;  // a child of the list
    std::function<void(uint64_t)> chosen_;
    bool pressed_ = false;  // a press in the list since the menu opened
    QPoint openedAt_;       // where the mouse was when it opened
};

}  // namespace display::qt
