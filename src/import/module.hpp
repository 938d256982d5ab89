// The data import's door: the workbook, sheet and project file commands (core/module.hpp).
#pragma once

namespace zx {
class ModuleContext;
}

namespace zx::data_import {

void install(ModuleContext& ctx);

}  // namespace zx::data_import
