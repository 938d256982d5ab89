#include "shell/view_road.hpp"

#include "shell/windows.hpp"

namespace zx {

ViewRoad choose_view_road(std::string_view label, bool transparent_window, WindowBackground background) {
  if (!transparent_window) return ViewRoad::Direct;
  if (win::is_receiver(label) && background == WindowBackground::Dark) return ViewRoad::Direct;
  return ViewRoad::Layers;
}

}  // namespace zx
