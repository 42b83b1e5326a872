// Kept apart from the tests: Xlib's macros (None, Bool, Status...) collide
// with GoogleTest's names.
#pragma once

namespace testing_support {

// Sends `window` what a window manager sends when the user clicks its close
// button (WM_DELETE_WINDOW). False when the display cannot be opened.
bool request_close(unsigned long window);

}  // namespace testing_support
