/*
 * Picks a view's road from its window's transparency, label and background; a later background
 * change can move the view from Direct to Layers, while a view on Layers is never reconsidered.
 */
#include "shell/view_road.hpp"

#include "shell/windows.hpp"

namespace zx {

ViewRoad choose_view_road(std::string_view label, bool transparent_window, WindowBackground background) {
  if (!transparent_window) return ViewRoad::Direct;
  if (win::is_receiver(label) && background == WindowBackground::Dark) return ViewRoad::Direct;
  return ViewRoad::Layers;
}

ViewRoad next_view_road(ViewRoad current, std::string_view label, bool transparent_window,
                        WindowBackground background) {
  if (current == ViewRoad::Layers) return ViewRoad::Layers;
  return choose_view_road(label, transparent_window, background);
}

}  // namespace zx
