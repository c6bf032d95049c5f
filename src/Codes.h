#pragma once
// Message codes of the program. Entry numbers share this code space; every
// code here lies far above any entry number.

#include <app/SupportDefs.h>

constexpr uint32 kCheckPressed = 0x50524553;   // 'PRES' "Check E-Mail"
constexpr uint32 kNewPressed = 0x4E455542;     // 'NEUB' "New Entry"
constexpr uint32 kDeletePressed = 0x4C4F4542;  // 'LOEB' "Delete Entry"
constexpr uint32 kTextCommitted = 0x54455854;  // 'TEXT' any of the five fields
constexpr uint32 kStatusToggled = 0x0043484B;  // 'CHK' three letters, zero high byte
constexpr uint32 kCheckRequest = 0x53454E44;   // 'SEND' editor -> status window
constexpr uint32 kEditorMoved = 0x4D4F5644;    // 'MOVD' editor -> status window
constexpr uint32 kResultLine = 0x4D534742;     // 'MSGB' status window -> editor
