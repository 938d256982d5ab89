/*
 * Builds the scripts that mark a page and keep its animation callbacks running, and reads or edits
 * the mark in the pixels cairo has drawn. The functions only return script text; its state lives
 * in the page, as an element with a fixed id and two window properties, so running a script again
 * does not double its effect. On the pixel side, corner_of finds the window's origin in the
 * target's memory, and drawn_corner_colour and paint_out_mark both work through it. The background
 * check reads a picture from its own origin instead.
 */
#include "native/road_change.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace zx::native {

namespace {

constexpr const char* kMarkId = "__zemlox_road_mark";
constexpr const char* kPulse = "__zemloxLayersPulse";
constexpr const char* kFrames = "__zemloxKeptFrames";

}  // namespace

// Turn 0 gives 0xff402030 and turn 1 gives 0xff657b65. Each multiplier shares no factor with its
// modulus, so a channel runs through its whole range before repeating, and the three together
// repeat only after 10560 turns.
std::uint32_t road_mark_colour(unsigned turn) {
  // Saturated, away from black, white and the dark background; the three
  // channels step at different rates so consecutive turns differ in each.
  const std::uint32_t r = 64 + (turn * 37u) % 160u;
  const std::uint32_t g = 32 + (turn * 91u) % 192u;
  const std::uint32_t b = 48 + (turn * 53u) % 176u;
  return 0xff000000u | (r << 16) | (g << 8) | b;
}

std::string show_road_mark_script(std::uint32_t colour) {
  char css[96];
  // The alpha byte is dropped, as the script sets full opacity: 0xff657b65 becomes
  // rgb(101,123,101). The longest result has 16 characters.
  std::snprintf(css, sizeof css, "rgb(%u,%u,%u)", (colour >> 16) & 0xffu, (colour >> 8) & 0xffu, colour & 0xffu);
  // Under the root element (not the body, which pages restyle), above
  // everything, 16 CSS pixels so that it covers whole device pixels at any
  // page zoom.
  return std::string("let m = document.getElementById('") + kMarkId +
         "');\n"
         "if (!m) { m = document.createElement('div'); m.id = '" +
         kMarkId +
         "'; document.documentElement.appendChild(m); }\n"
         "m.style.cssText = 'position:fixed;left:0;top:0;width:16px;height:16px;margin:0;padding:0;border:0;"
         "opacity:1;transform:none;filter:none;pointer-events:none;z-index:2147483647;background:" +
         css + "';\nreturn true;";
}

std::string hide_road_mark_script() {
  return std::string("document.getElementById('") + kMarkId + "')?.remove();\nreturn true;";
}

// The flag on window is both guard and switch: a second run finds it set and starts no second
// chain, and the chain asks for another frame only while it stays set.
std::string start_layers_pulse_script() {
  const std::string p = std::string("window.") + kPulse;
  return "if (!" + p + ") {\n  " + p + " = true;\n  const pulse = () => { if (" + p +
         ") requestAnimationFrame(pulse); };\n  requestAnimationFrame(pulse);\n}\nreturn true;";
}

// Callbacks wait in a map that run() swaps for an empty one first, so one that asks for another
// frame lands in the next round instead of looping in this one. An error is thrown again from a
// timeout, so the remaining callbacks still run. Queued ids start at 0x40000000, which is how
// cancelAnimationFrame tells them from the engine's own.
std::string keep_frames_script() {
  // Installed once per page and left in place (a ticker that took the
  // page's requestAnimationFrame meanwhile keeps calling it); `on` decides.
  return std::string("const w = window;\nlet k = w.") + kFrames + R"(;
if (!k) {
  const raf = w.requestAnimationFrame, caf = w.cancelAnimationFrame;
  const first = 0x40000000;
  k = { on: false, queue: new Map(), next: first, timer: 0, pending: 0, raf };
  const run = (t) => {
    if (k.timer) { clearTimeout(k.timer); k.timer = 0; }
    const due = k.queue;
    k.queue = new Map();
    for (const cb of due.values()) {
      try { cb(t); } catch (e) { setTimeout(() => { throw e; }); }
    }
    // The pictures taken of the page meanwhile paint it as last laid out.
    if (due.size && k.on) void document.documentElement.offsetWidth;
  };
  k.frame = (t) => { k.pending = 0; run(t); };
  const tick = () => { k.timer = 0; run(performance.now()); };
  w.requestAnimationFrame = function requestAnimationFrame(cb) {
    if (!k.on || typeof cb !== 'function') return raf.call(w, cb);
    const id = k.next++;
    k.queue.set(id, cb);
    if (!k.pending) k.pending = raf.call(w, k.frame);
    if (!k.timer) k.timer = setTimeout(tick, 33);
    return id;
  };
  w.cancelAnimationFrame = function cancelAnimationFrame(id) {
    if (typeof id === 'number' && id >= first) k.queue.delete(id); else caf.call(w, id);
  };
  w.)" + kFrames + R"( = k;
}
if (!k.on) {
  k.on = true;
  // A ticker (GSAP's) keeps the function it found when it last woke.
  try { w.gsap?.ticker?.wake?.(); } catch (e) {}
}
return true;)";
}

std::string release_frames_script() {
  // Callbacks still queued are not dropped: with the timer cleared, they are left to the engine's
  // next frame, which is requested here unless one is already pending.
  return std::string("const k = window.") + kFrames + R"(;
if (k && k.on) {
  k.on = false;
  if (k.timer) { clearTimeout(k.timer); k.timer = 0; }
  if (k.queue.size && !k.pending) k.pending = k.raf.call(window, k.frame);
}
return true;)";
}

namespace {

// What `cr` draws into, as memory: the window's origin in it and the part
// of the corner it holds. Empty when the drawing does not go into memory.
struct Corner {
  // Start of the whole image, not of the corner; pixel_at adds x and y. Null is the sign that
  // nothing can be read, so callers test it first.
  unsigned char* data = nullptr;
  int stride = 0, x = 0, y = 0, width = 0, height = 0;  // width, height: of the corner held
  bool opaque_format = false;
};

Corner corner_of(cairo_t* cr) {
  Corner c;
  // Tests the centre of the window's first pixel: a redraw clipped to another part of the window
  // says nothing about the corner.
  if (!cairo_in_clip(cr, 0.5, 0.5)) return c;
  cairo_surface_t* target = cairo_get_target(cr);
  if (cairo_surface_get_type(target) != CAIRO_SURFACE_TYPE_IMAGE) return c;
  const cairo_format_t format = cairo_image_surface_get_format(target);
  if (format != CAIRO_FORMAT_ARGB32 && format != CAIRO_FORMAT_RGB24) return c;
  // The window's origin in the target's pixels: the context's own
  // transformation, then the surface's scale and offset.
  double x = 0, y = 0;
  cairo_user_to_device(cr, &x, &y);
  double sx = 1, sy = 1, ox = 0, oy = 0;
  cairo_surface_get_device_scale(target, &sx, &sy);
  cairo_surface_get_device_offset(target, &ox, &oy);
  // With a device scale of 2 and no offset, a window origin at 10 starts at pixel 20.
  const long px = std::lround(std::floor(x * sx + ox)), py = std::lround(std::floor(y * sy + oy));
  const int width = cairo_image_surface_get_width(target), height = cairo_image_surface_get_height(target);
  if (px < 0 || py < 0 || px >= width || py >= height) return c;
  // Cairo may still hold drawing back; the flush has to come before the memory is touched
  // directly.
  cairo_surface_flush(target);
  c.data = cairo_image_surface_get_data(target);
  if (!c.data) return c;
  c.stride = cairo_image_surface_get_stride(target);
  c.x = int(px);
  c.y = int(py);
  // Cut off at the image's edge: an origin at 10 in an image 50 pixels wide leaves 40 columns, not
  // 64.
  c.width = std::min(kMarkCorner, width - c.x);
  c.height = std::min(kMarkCorner, height - c.y);
  c.opaque_format = format == CAIRO_FORMAT_RGB24;
  return c;
}

std::uint32_t* pixel_at(const Corner& c, int x, int y) {
  return reinterpret_cast<std::uint32_t*>(c.data + std::size_t(c.y + y) * std::size_t(c.stride) +
                                          std::size_t(c.x + x) * 4);
}

constexpr std::uint32_t kDarkPixel = 0xff0d0d0du;

}  // namespace

std::optional<std::uint32_t> drawn_corner_colour(cairo_t* cr) {
  const Corner c = corner_of(cr);
  if (!c.data) return std::nullopt;
  std::uint32_t pixel = *pixel_at(c, 0, 0);
  // RGB24 leaves the top byte undefined; filling it lets the result be compared with a mark
  // colour, which is opaque.
  if (c.opaque_format) pixel |= 0xff000000u;
  return pixel;
}

bool corner_is_background(cairo_surface_t* picture) {
  if (!picture || cairo_image_surface_get_format(picture) != CAIRO_FORMAT_ARGB32) return false;
  cairo_surface_flush(picture);
  const unsigned char* data = cairo_image_surface_get_data(picture);
  const int stride = cairo_image_surface_get_stride(picture);
  const int width = std::min(kMarkCorner, cairo_image_surface_get_width(picture));
  const int height = std::min(kMarkCorner, cairo_image_surface_get_height(picture));
  if (!data || width <= 0 || height <= 0) return false;
  std::uint32_t first = 0;
  std::memcpy(&first, data, 4);
  // The first pixel picks which of the two backgrounds all others must equal, so a corner mixing
  // transparent and dark pixels is refused.
  if (first != 0 && first != kDarkPixel) return false;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint32_t p = 0;
      std::memcpy(&p, data + std::size_t(y) * std::size_t(stride) + std::size_t(x) * 4, 4);
      if (p != first) return false;
    }
  }
  return true;
}

void paint_out_mark(cairo_t* cr, std::uint32_t mark, std::uint32_t background) {
  const Corner c = corner_of(cr);
  if (!c.data) return;
  const std::uint32_t want = c.opaque_format ? (mark & 0x00ffffffu) : mark;
  for (int y = 0; y < c.height; ++y) {
    for (int x = 0; x < c.width; ++x) {
      std::uint32_t* p = pixel_at(c, x, y);
      // Only exact matches are replaced; a pixel where the mark was blended with something else
      // keeps its value.
      if ((c.opaque_format ? (*p & 0x00ffffffu) : *p) == want) *p = background;
    }
  }
  // Tells cairo that the memory was changed behind its back, so that it drops anything it cached
  // from the old pixels.
  cairo_surface_mark_dirty(cairo_get_target(cr));
}

}  // namespace zx::native
