// A real pointer click through the X server (XTest), kept apart because X11's macros (None,
// Status, Success) clash with ordinary C++ names.
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

bool click_on_screen(int x, int y) {
  Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  bool sent = XTestFakeMotionEvent(display, -1, x, y, CurrentTime) && XTestFakeButtonEvent(display, 1, True, CurrentTime) &&
              XTestFakeButtonEvent(display, 1, False, CurrentTime);
  XFlush(display);
  return sent;
}
