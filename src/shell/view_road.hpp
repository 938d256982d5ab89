// Which road a web view's page takes to the screen on a machine without a
// GPU render node, where every road runs on the processor:
//  - Direct: the page is painted straight into the view's backing store,
//    only where it changed. The cheapest road (no layers, no software GL),
//    and a correct one only where every pixel it paints is opaque: a repaint
//    is blended over the picture before it, so a page that turns transparent
//    where it was drawn keeps the old pixels (trails). The page's
//    transparent parts are filled with the colour behind it.
//  - Layers: the page's layers are composited into a whole new picture for
//    every frame (software GL into shared memory). Keeps the page's alpha
//    and replaces each repainted area whole, at about three times the cost.
#pragma once

#include "core/window_host.hpp"

#include <string_view>

namespace zx {

enum class ViewRoad { Direct, Layers };

// `transparent_window`: the window has an alpha channel (window table).
// `background`: what the window shows behind a transparent page. A
// receiver shows a dark background until an output needs its transparency
// (shell/receiver_shim.hpp), and meanwhile takes the direct road with that
// colour behind the page; the other transparent windows (launcher, about,
// settings) are seen through and keep their layers.
ViewRoad choose_view_road(std::string_view label, bool transparent_window, WindowBackground background);

// The road for a view now on `current` whose window's background changed.
// Layers, once taken, stay for the view's life: a view changing road shows
// nothing new until the new road's first picture, which takes a quarter of
// a second on a quiet machine and seconds on a busy one (new buffers, the
// whole page painted again), and every change would freeze what is on air
// for that long. A receiver thus changes road at most once, when an output
// first needs its transparency.
ViewRoad next_view_road(ViewRoad current, std::string_view label, bool transparent_window,
                        WindowBackground background);

}  // namespace zx
