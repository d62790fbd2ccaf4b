/*
 * Looks at the windows of a display through an X connection of its own, opened in the constructor
 * and closed in the destructor. A test gets a window id from wait_for_window and hands it to the
 * other methods, each of which puts its question or request to the X server anew, so no window
 * state is kept between calls.
 */
#include "window/support/x_look.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <stdexcept>

#include "support/desktop.h"

namespace velorin::tests {

namespace {
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }
Display* dpy(void* p) { return static_cast<Display*>(p); }
}  // namespace

XLook::XLook(const std::string& display) {
  // Xlib's default handler ends the process on an error, for instance when a window goes away
  // between being listed and being asked about. The handler set here is process-wide, and failed
  // requests then show only in their return values.
  XSetErrorHandler(ignore_x_errors);
  display_ = XOpenDisplay(display.c_str());
  if (!display_) throw std::runtime_error("cannot open the test display " + display);
}

XLook::~XLook() {
  if (display_) XCloseDisplay(dpy(display_));
}

unsigned long XLook::wait_for_window(const std::string& title, std::chrono::milliseconds limit) {
  Window found = 0;
  eventually(
      [&] {
        Display* d = dpy(display_);
        Window root_return, parent;
        Window* children = nullptr;
        unsigned int n = 0;
        if (!XQueryTree(d, DefaultRootWindow(d), &root_return, &parent, &children, &n)) return false;
        for (unsigned int i = 0; i < n && !found; ++i) {
          XWindowAttributes attributes;
          if (!XGetWindowAttributes(d, children[i], &attributes) || attributes.map_state != IsViewable) continue;
          char* name = nullptr;
          if (XFetchName(d, children[i], &name) && name) {
            if (title == name) found = children[i];
            XFree(name);
          }
        }
        if (children) XFree(children);
        return found != 0;
      },
      limit);
  return found;
}

bool XLook::has_icon(unsigned long window) {
  Display* d = dpy(display_);
  Atom icon = XInternAtom(d, "_NET_WM_ICON", False);
  Atom type;
  int format;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, window, icon, 0, 1024, False, AnyPropertyType, &type, &format, &items, &after, &data) !=
      Success) {
    return false;
  }
  if (data) XFree(data);
  // The property holds a width, a height and then the pixels, so only more than two items mean
  // that there is an image.
  return items > 2;
}

std::pair<int, int> XLook::size(unsigned long window) {
  XWindowAttributes attributes{};
  XGetWindowAttributes(dpy(display_), window, &attributes);
  return {attributes.width, attributes.height};
}

void XLook::request_close(unsigned long window) {
  Display* d = dpy(display_);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, window, False, NoEventMask, &event);
  // No reply is awaited, so without the flush the event could stay in Xlib's buffer.
  XFlush(d);
}

void XLook::focus_root() {
  Display* d = dpy(display_);
  XSetInputFocus(d, DefaultRootWindow(d), RevertToPointerRoot, CurrentTime);
  XSync(d, False);
}

bool XLook::has_focus(unsigned long window) {
  Display* d = dpy(display_);
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  Window root = DefaultRootWindow(d);
  // The focus may sit on a child window, so this climbs from it parent by parent until it meets
  // the window or the root. Zero (no focus) and PointerRoot are special values, not windows that
  // can be climbed from.
  while (focus && focus != root && focus != PointerRoot) {
    if (focus == window) return true;
    Window root_return, parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, focus, &root_return, &parent, &children, &n)) return false;
    if (children) XFree(children);
    focus = parent;
  }
  return false;
}

}  // namespace velorin::tests
