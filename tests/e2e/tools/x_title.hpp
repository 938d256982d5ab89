// The title of a top-level X window: its UTF-8 _NET_WM_NAME, or WM_NAME.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <string>

inline std::string x_window_title(Display* d, Window w) {
  const Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  // The length counts 32-bit units, so at most 4096 bytes are read. A window without the property
  // leaves data null and falls through to WM_NAME.
  if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &n, &after, &data) == Success && data) {
    out.assign(reinterpret_cast<char*>(data), n);
    XFree(data);
    return out;
  }
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    out = name;
    XFree(name);
  }
  // Empty when the window has neither name.
  return out;
}
