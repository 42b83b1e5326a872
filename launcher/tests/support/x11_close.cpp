/*
 * Opens its own short-lived connection to the display and sends the window a WM_PROTOCOLS client
 * message that carries WM_DELETE_WINDOW.
 */
#include "support/x11_close.h"

#include <X11/Xlib.h>

namespace testing_support {

bool request_close(unsigned long window) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  // XSendEvent only queues the request; closing the connection flushes it to the server.
  XCloseDisplay(display);
  return true;
}

}  // namespace testing_support
