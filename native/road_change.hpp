// What a page is asked to do when its view changes drawing road
// (shell/view_road.hpp).
//
// The mark: a small square of one colour at the page's top-left corner, put
// there by script while the change is under way. Seen in the view's drawing,
// it proves that the drawing is a new one made through the new road (neither
// blank nor an older picture the road kept); seen gone after it was taken
// away, that the page is drawn as it is without it.
//
// The pulse: the installed engine, once a shown view has moved onto layers,
// brings a change of the page to the screen only in a rendering update that
// something else asked for (an animation frame); a page that changes without
// animating would stay as it was. While the view keeps its layers the page
// asks for every animation frame (a few per cent of a core when nothing
// changes: no picture is composited for an update that changed nothing).
#pragma once

#include <cairo.h>

#include <cstdint>
#include <optional>
#include <string>

namespace zx::native {

// The mark's colour for the `turn`-th change (opaque, premultiplied ARGB
// as cairo's image surfaces hold it): a different one each time, so that an
// old mark never passes for a new one.
std::uint32_t road_mark_colour(unsigned turn);

// Scripts for the page: show the mark in `colour`, take it away. Both
// answer true.
std::string show_road_mark_script(std::uint32_t colour);
std::string hide_road_mark_script();

// Script for the page: start the pulse (once, however often asked).
std::string start_layers_pulse_script();

// Scripts for the page: keep its animation frames coming while the view
// changes road, and let the engine alone pace them again. Both answer true.
//
// From the policy change to the new road's first composited picture the
// engine runs no rendering update: no animation frame, so a graphic moved by
// script (a GSAP timeline included) stands still, and so do the pictures of
// the page shown meanwhile. While the frames are kept coming, every callback
// asked for runs at the engine's next frame or after 33 ms, whichever comes
// first, with the time of that moment, and the page is laid out after them.
// The page's own requestAnimationFrame stays underneath (callbacks asked for
// meanwhile carry numbers of their own, which cancelAnimationFrame knows).
// Animations the engine runs itself (CSS, Web Animations) still wait for the
// new road.
std::string keep_frames_script();
std::string release_frames_script();

// The colour the view has just drawn at the window's top-left pixel, read
// from what `cr` draws into; none when that cannot be read (the drawing
// does not go into memory, or does not cover that pixel).
std::optional<std::uint32_t> drawn_corner_colour(cairo_t* cr);

// The corner the mark covers, in device pixels (the mark at any page zoom
// up to 4).
inline constexpr int kMarkCorner = 64;

// Whether `picture` (device pixels) shows only a background at the corner:
// every pixel of it fully transparent, or all the dark background.
bool corner_is_background(cairo_surface_t* picture);

// Paints `background` over the pixels of the mark's colour at the corner of
// what `cr` draws into: the picture of a page whose corner is background,
// as it will be once the mark is gone.
void paint_out_mark(cairo_t* cr, std::uint32_t mark, std::uint32_t background);

}  // namespace zx::native
