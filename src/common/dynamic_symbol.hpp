// Functions of a library loaded at run time (dlopen).
#pragma once

#include <dlfcn.h>

namespace zx {

// Sets `out` to the function `name` of the loaded library `handle`; false
// when the library has no such symbol.
template <typename F>
bool resolve_symbol(void* handle, const char* name, F& out) {
  out = reinterpret_cast<F>(::dlsym(handle, name));
  return out != nullptr;
}

}  // namespace zx
