/*
 * Loads the shim library at run time and resolves its functions into one table that lives as long
 * as the Shim holding the library handle. process() tries its candidates through open() and keeps
 * the first that loads.
 */
#include "decklink/shim.hpp"

#include "common/dynamic_symbol.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <vector>

namespace zx::decklink {

std::shared_ptr<Shim> Shim::open(const std::string& path) {
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return nullptr;
  std::shared_ptr<Shim> s(new Shim());
  s->handle_ = handle;
  auto& f = s->fn_;
  // A library lacking even one of these symbols is refused, so a Shim handed out has its whole
  // table filled.
  if (!(resolve_symbol(handle, "decklink_list_devices_json", f.list_devices_json) &&
        resolve_symbol(handle, "decklink_free_string", f.free_string) &&
        resolve_symbol(handle, "decklink_open_fill_key_output", f.open_fill_key_output) &&
        resolve_symbol(handle, "decklink_push_frame", f.push_frame) &&
        resolve_symbol(handle, "decklink_close_output", f.close_output))) {
    // Dropping s here runs the destructor, which closes the library again.
    return nullptr;
  }
  return s;
}

std::shared_ptr<Shim> Shim::process() {
  static const std::shared_ptr<Shim> shim = [] {
    std::vector<std::string> names;
    // An empty variable counts as unset; a path that fails to load falls through to the library
    // name.
    if (const char* env = std::getenv("ZEMLOX_DECKLINK_SHIM"); env && *env) names.emplace_back(env);
    names.emplace_back("libzemlox_decklink_shim.so");
    for (const auto& n : names) {
      if (auto s = open(n)) return s;
    }
    return std::shared_ptr<Shim>();
  }();
  return shim;
}

Shim::~Shim() {
  if (handle_) ::dlclose(handle_);
}

}  // namespace zx::decklink
