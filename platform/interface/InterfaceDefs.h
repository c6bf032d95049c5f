#pragma once
// Constants of the interface kit.

#include <app/SupportDefs.h>

enum window_type : int32 {
    B_TITLED_WINDOW = 1,     // title tab, border, close box
    B_BORDERED_WINDOW = 20,  // a thin border, no tab
};

// Window flags.
constexpr uint32 B_NOT_MOVABLE = 0x00000001;
constexpr uint32 B_NOT_RESIZABLE = 0x00000002;
constexpr uint32 B_CURRENT_WORKSPACE = 0;

// View flags.
constexpr uint32 B_WILL_DRAW = 0x20000000;
constexpr uint32 B_NAVIGABLE = 0x02000000;

// Resizing modes as the program passes them: 0 keeps the view where it is;
// 0x1212 keeps its distance to the parent's left and top edges.
constexpr uint32 B_FOLLOW_NONE = 0;
constexpr uint32 B_FOLLOW_LEFT_TOP = 0x1212;

enum menu_layout : int32 {
    B_ITEMS_IN_ROW = 0,
    B_ITEMS_IN_COLUMN = 1,
    B_ITEMS_IN_MATRIX = 2,
};

enum button_width : int32 {
    B_WIDTH_AS_USUAL = 0,
    B_WIDTH_FROM_WIDEST = 1,
    B_WIDTH_FROM_LABEL = 2,
};

enum button_spacing : int32 {
    B_EVEN_SPACING = 0,
    B_OFFSET_SPACING = 1,
};

enum alert_type : int32 {
    B_EMPTY_ALERT = 0,
    B_INFO_ALERT = 1,
    B_IDEA_ALERT = 2,
    B_WARNING_ALERT = 3,
    B_STOP_ALERT = 4,
};

// The code of the messages that carry display events into a window's queue.
constexpr uint32 kDisplayEvent = 0x5F444556;  // '_DEV'
