// Every module's door (core/module.hpp), called once in the application's
// order: shell, server, media, camera, NDI, DeckLink, data import, media
// tools, Photoshop import, sign-in, update check. Their rows in this order
// are the command table.
#pragma once

#include "core/module.hpp"

namespace zx {

ModuleContext install_modules();

}  // namespace zx
