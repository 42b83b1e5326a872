// Per-monitor DPI where the system has it. The calls for it came with
// Windows 10 1607 and 1703: they are looked up at run time rather than
// imported, so that the executable still loads on 1507 and 1511 (and on
// LTSB 2016, which is 1607), where the older calls stand in for them.
#pragma once

#include <windows.h>

namespace shell::win32 {

// Per-monitor aware (version 2 where there is one), so that windows are
// laid out at each monitor's DPI rather than stretched as bitmaps.
void make_process_dpi_aware();

// The DPI the window is shown at; the system's where the window's own is
// not known.
UINT dpi_for_window(HWND window);

// The side of a small icon (the notification area's) at `dpi`.
int small_icon_size(UINT dpi);

// AdjustWindowRectEx at `dpi`: the frame around a client area of `rect`.
void adjust_window_rect_for_dpi(RECT* rect, DWORD style, DWORD ex_style, UINT dpi);

}  // namespace shell::win32
