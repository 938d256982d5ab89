// Drives the X server's pointer and keyboard for end-to-end tests, as a
// user's mouse and keys would (XTest): `xpointer move X Y`, `xpointer down`,
// `xpointer up`, `xpointer in "<exact title>" X Y` (a point of the top-level
// window of that title, wherever the X server has it now), `xpointer key Control_L+1` (key names joined by "+",
// pressed in order and released in reverse), `xpointer type TEXT MS` (the
// ASCII text key by key, Shift held where the character needs it, MS
// milliseconds from one key to the next), or several steps in one run:
// `xpointer move 10 20 down move 110 70 up`.
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "x_title.hpp"

namespace {

std::string title_of(Display* d, Window w) { return x_window_title(d, w); }

Window find_window(Display* d, const std::string& title) {
  Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
  unsigned n = 0;
  Window found = 0;
  if (!XQueryTree(d, root, &root, &parent, &children, &n)) return 0;
  for (unsigned i = 0; i < n && !found; ++i) {
    if (title_of(d, children[i]) == title) found = children[i];
  }
  if (children) XFree(children);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "xpointer: cannot open the display\n");
    return 2;
  }
  int ev = 0, err = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(d, &ev, &err, &major, &minor)) {
    std::fprintf(stderr, "xpointer: the X server has no XTest\n");
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "move") == 0 && i + 2 < argc) {
      XTestFakeMotionEvent(d, -1, std::atoi(argv[i + 1]), std::atoi(argv[i + 2]), CurrentTime);
      i += 2;
    } else if (std::strcmp(argv[i], "in") == 0 && i + 3 < argc) {
      const Window w = find_window(d, argv[i + 1]);
      if (!w) {
        std::fprintf(stderr, "xpointer: no window titled %s\n", argv[i + 1]);
        return 2;
      }
      int rx = 0, ry = 0;
      Window child = 0;
      XTranslateCoordinates(d, w, DefaultRootWindow(d), std::atoi(argv[i + 2]), std::atoi(argv[i + 3]), &rx, &ry, &child);
      XTestFakeMotionEvent(d, -1, rx, ry, CurrentTime);
      i += 3;
    } else if (std::strcmp(argv[i], "down") == 0) {
      XTestFakeButtonEvent(d, 1, True, CurrentTime);
    } else if (std::strcmp(argv[i], "up") == 0) {
      XTestFakeButtonEvent(d, 1, False, CurrentTime);
    } else if (std::strcmp(argv[i], "key") == 0 && i + 1 < argc) {
      std::vector<KeyCode> codes;
      std::string chord = argv[++i];
      for (std::size_t start = 0; start <= chord.size();) {
        std::size_t end = chord.find('+', start);
        if (end == std::string::npos) end = chord.size();
        const std::string name = chord.substr(start, end - start);
        const KeySym sym = XStringToKeysym(name.c_str());
        const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(d, sym);
        if (code == 0) {
          std::fprintf(stderr, "xpointer: unknown key %s\n", name.c_str());
          return 2;
        }
        codes.push_back(code);
        start = end + 1;
      }
      for (KeyCode c : codes) XTestFakeKeyEvent(d, c, True, CurrentTime);
      for (auto it = codes.rbegin(); it != codes.rend(); ++it) XTestFakeKeyEvent(d, *it, False, CurrentTime);
    } else if (std::strcmp(argv[i], "type") == 0 && i + 2 < argc) {
      const std::string text = argv[i + 1];
      const int gap_ms = std::atoi(argv[i + 2]);
      i += 2;
      const KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
      for (std::size_t k = 0; k < text.size(); ++k) {
        const KeySym sym = static_cast<unsigned char>(text[k]);
        const KeyCode code = XKeysymToKeycode(d, sym);
        if (code == 0) {
          std::fprintf(stderr, "xpointer: no key types %c\n", text[k]);
          return 2;
        }
        const bool shifted = XkbKeycodeToKeysym(d, code, 0, 0) != sym;
        if (shifted) XTestFakeKeyEvent(d, shift, True, CurrentTime);
        XTestFakeKeyEvent(d, code, True, CurrentTime);
        XTestFakeKeyEvent(d, code, False, CurrentTime);
        if (shifted) XTestFakeKeyEvent(d, shift, False, CurrentTime);
        XSync(d, False);
        if (k + 1 < text.size()) usleep(static_cast<useconds_t>(gap_ms) * 1000);
      }
    } else {
      std::fprintf(stderr, "xpointer: unknown step %s\n", argv[i]);
      return 2;
    }
    XSync(d, False);
  }
  XCloseDisplay(d);
  return 0;
}
