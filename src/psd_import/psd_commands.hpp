// Page commands of the Photoshop templates.
#pragma once

#include "core/command.hpp"

namespace zx::cmd {
// Picks a document ("Photoshop PSD", psd) and imports it; null when cancelled.
CommandResult import_psd_file(App&, const Args&);
// `sourcePath`, `templateId`: imports the document again under that id.
CommandResult reload_psd_file(App&, const Args&);
// `backgroundPath`: deletes a background inside the template folder; null.
CommandResult delete_psd_template_background(App&, const Args&);
}  // namespace zx::cmd
