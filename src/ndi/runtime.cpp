/*
 * Loads the NDI library with dlopen and fills a table of function pointers that senders and
 * receivers call through. Runtime::process tries the candidate names through Runtime::open and
 * keeps the first complete one; initialize_once must succeed before the other functions are used.
 * The pointers are valid only while the Runtime lives, so threads hold it by shared_ptr.
 */
#include "ndi/runtime.hpp"

#include "common/text.hpp"

#include "common/dynamic_symbol.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <vector>

namespace zx::ndi {

std::shared_ptr<Runtime> Runtime::open(const std::string& path) {
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return nullptr;
  // The constructor is private, which rules out make_shared. Storing the handle before resolving
  // lets the destructor close the library on the failure path.
  std::shared_ptr<Runtime> rt(new Runtime());
  rt->handle_ = handle;
  Functions& f = rt->fn_;
  const bool ok = resolve_symbol(handle, "NDIlib_initialize", f.initialize) &&
                  resolve_symbol(handle, "NDIlib_send_create", f.send_create) &&
                  resolve_symbol(handle, "NDIlib_send_destroy", f.send_destroy) &&
                  resolve_symbol(handle, "NDIlib_send_send_video_v2", f.send_send_video_v2) &&
                  resolve_symbol(handle, "NDIlib_send_send_video_async_v2", f.send_send_video_async_v2) &&
                  resolve_symbol(handle, "NDIlib_util_send_send_audio_interleaved_32f",
                          f.util_send_send_audio_interleaved_32f) &&
                  resolve_symbol(handle, "NDIlib_find_create_v2", f.find_create_v2) &&
                  resolve_symbol(handle, "NDIlib_find_destroy", f.find_destroy) &&
                  resolve_symbol(handle, "NDIlib_find_wait_for_sources", f.find_wait_for_sources) &&
                  resolve_symbol(handle, "NDIlib_find_get_current_sources", f.find_get_current_sources) &&
                  resolve_symbol(handle, "NDIlib_recv_create_v3", f.recv_create_v3) &&
                  resolve_symbol(handle, "NDIlib_recv_destroy", f.recv_destroy) &&
                  resolve_symbol(handle, "NDIlib_recv_capture_v3", f.recv_capture_v3) &&
                  resolve_symbol(handle, "NDIlib_recv_free_video_v2", f.recv_free_video_v2);
  if (!ok) {
    log_line("[NDI]", "runtime " + path + " lacks a needed function");
    return nullptr;  // the destructor closes the library
  }
  return rt;
}

std::shared_ptr<Runtime> Runtime::process() {
  // The result is kept even when it is null, so a library installed later is not found until the
  // process restarts. Initialisation of a function-local static is thread-safe, so concurrent
  // first callers share one search.
  static const std::shared_ptr<Runtime> rt = [] {
    std::vector<std::string> names;
    if (const char* env = std::getenv("ZEMLOX_NDI_RUNTIME"); env && *env) names.emplace_back(env);
    for (const char* n : {"libndi.so.6", "libndi.so.5", "libndi.so"}) names.emplace_back(n);
    for (const auto& n : names) {
      if (auto r = open(n)) return r;
    }
    return std::shared_ptr<Runtime>();
  }();
  return rt;
}

Runtime::~Runtime() {
  if (handle_) ::dlclose(handle_);
}

bool Runtime::initialize_once() {
  // Concurrent callers wait here until the first call has stored its result; a false result is
  // kept and not retried.
  std::call_once(init_once_, [this] { initialized_ = fn_.initialize(); });
  return initialized_;
}

bool initialize_once(Runtime* runtime) { return runtime && runtime->initialize_once(); }

}  // namespace zx::ndi
