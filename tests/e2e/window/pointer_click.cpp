// A real pointer click and real key presses through the X server (XTest), kept apart because
// X11's macros (None, Status, Success) clash with ordinary C++ names.
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

bool click_on_screen(int x, int y) {
  Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  bool sent = XTestFakeMotionEvent(display, -1, x, y, CurrentTime) &&
              XTestFakeButtonEvent(display, 1, True, CurrentTime) &&
              XTestFakeButtonEvent(display, 1, False, CurrentTime);
  XFlush(display);
  return sent;
}

// Tab, or Shift+Tab, as `xdotool key shift+Tab` sends it: the keys of the server's own keymap,
// pressed and released, to the window that has the input focus.
bool tab_on_screen(bool shift) {
  Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  KeyCode tab = XKeysymToKeycode(display, XK_Tab), shift_key = XKeysymToKeycode(display, XK_Shift_L);
  if (tab == 0 || shift_key == 0) return false;
  bool sent = true;
  if (shift) sent = sent && XTestFakeKeyEvent(display, shift_key, True, CurrentTime);
  sent =
      sent && XTestFakeKeyEvent(display, tab, True, CurrentTime) && XTestFakeKeyEvent(display, tab, False, CurrentTime);
  if (shift) sent = XTestFakeKeyEvent(display, shift_key, False, CurrentTime) && sent;
  XFlush(display);
  return sent;
}
