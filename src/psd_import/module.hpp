// The Photoshop import's door: its commands (core/module.hpp).
#pragma once

namespace zx {
class ModuleContext;
}

namespace zx::psd_import {

void install(ModuleContext& ctx);

}  // namespace zx::psd_import
