#include "native/gl_preload.hpp"

#include <dlfcn.h>
#include <link.h>

#include <cstdlib>
#include <string>

namespace zx::native {

namespace {

// Where Mesa looks for its drivers: the first folder of LIBGL_DRIVERS_PATH,
// else "dri" beside its EGL vendor library.
std::string software_driver_path(void* egl_vendor) {
  if (const char* dirs = std::getenv("LIBGL_DRIVERS_PATH"); dirs && *dirs) {
    std::string first(dirs);
    if (auto colon = first.find(':'); colon != std::string::npos) first.resize(colon);
    return first + "/swrast_dri.so";
  }
  char origin[4096] = {};
  if (!egl_vendor || dlinfo(egl_vendor, RTLD_DI_ORIGIN, origin) != 0) return {};
  return std::string(origin) + "/dri/swrast_dri.so";
}

}  // namespace

NamedThread start_software_gl_preload() {
  return NamedThread("gl-preload", [] {
    // The modes Mesa's own loaders use, so that their later opens only find
    // the libraries (the driver's symbols bound now, here, not then).
    void* vendor = dlopen("libEGL_mesa.so.0", RTLD_LAZY);
    const std::string driver = software_driver_path(vendor);
    if (!driver.empty()) (void)dlopen(driver.c_str(), RTLD_NOW | RTLD_GLOBAL);
  });
}

}  // namespace zx::native
