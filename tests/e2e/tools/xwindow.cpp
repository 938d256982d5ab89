// Reads a window's own pixels from the X server, as `xwd -id` does, for
// end-to-end tests: `xwindow "<exact title>"` writes one line
// "<width> <height> <depth>\n" and then the pixels, 4 bytes each in the
// order B, G, R, A (A 255 for a window without alpha), rows top to bottom.
// The window is the first top-level one whose title (_NET_WM_NAME, else
// WM_NAME) is exactly the one given. A redirected window (a 32-bit one always
// is) is read from its own pixmap, so a window that lies partly off the
// screen is read whole.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "x_title.hpp"

namespace {

std::string title_of(Display* d, Window w) { return x_window_title(d, w); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: xwindow <window title>\n");
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "xwindow: cannot open the display\n");
    return 2;
  }
  Window root = DefaultRootWindow(d), parent = 0, *kids = nullptr;
  unsigned int n = 0;
  Window found = 0;
  if (XQueryTree(d, root, &root, &parent, &kids, &n)) {
    for (unsigned int i = 0; i < n && !found; ++i) {
      if (title_of(d, kids[i]) == argv[1]) found = kids[i];
    }
    if (kids) XFree(kids);
  }
  if (!found) {
    std::fprintf(stderr, "xwindow: no window titled %s\n", argv[1]);
    return 1;
  }
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, found, &a)) return 1;
  XImage* img = XGetImage(d, found, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
  if (!img || img->bits_per_pixel != 32) {
    std::fprintf(stderr, "xwindow: cannot read the window's pixels\n");
    return 1;
  }
  std::printf("%d %d %d\n", a.width, a.height, a.depth);
  std::vector<unsigned char> row(std::size_t(a.width) * 4);
  for (int y = 0; y < a.height; ++y) {
    const unsigned char* src = reinterpret_cast<unsigned char*>(img->data) + std::size_t(y) * img->bytes_per_line;
    std::memcpy(row.data(), src, row.size());
    if (a.depth != 32) {
      for (std::size_t x = 3; x < row.size(); x += 4) row[x] = 255;
    }
    std::fwrite(row.data(), 1, row.size(), stdout);
  }
  XDestroyImage(img);
  XCloseDisplay(d);
  return 0;
}
