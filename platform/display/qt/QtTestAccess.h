#pragma once
// Test-only access to the widgets behind the Qt display's ids. Only tests
// include this header. GUI thread only; each returns nullptr for an id the
// display does not know (yet: commands run when the event loop turns) or
// when `display` is not the Qt one.

#include <display/Display.h>

class QAbstractItemView;
class QMenu;
class QMessageBox;
class QWidget;

namespace display::qt::testing {

QWidget* WindowWidget(Display& display, WindowId id);
// The part of a view that takes the focus and input: the line edit of a
// text control, the pop-up button of a menu field, else the view itself.
QWidget* InputWidget(Display& display, ViewId id);
QMenu* MenuOf(Display& display, ViewId field);
// The list of items inside the menu's pop-up, and the row of an item in it
// (-1 for an item the display does not know).
QAbstractItemView* MenuList(Display& display, ViewId field);
int MenuRow(Display& display, ViewId item);
QMessageBox* Alert(Display& display, AlertId id);

}  // namespace display::qt::testing
