#include "app/command_table.hpp"

#include "auth/command_rows.hpp"
#include "camera/command_rows.hpp"
#include "decklink/command_rows.hpp"
#include "import/command_rows.hpp"
#include "import/media_command_rows.hpp"
#include "media/command_rows.hpp"
#include "ndi/command_rows.hpp"
#include "psd_import/command_rows.hpp"
#include "server/command_rows.hpp"
#include "shell/command_rows.hpp"
#include "update_check/command_rows.hpp"

namespace zx {

std::vector<CommandEntry> command_table() {
  std::vector<CommandEntry> table;
  for (auto rows : {shell::command_rows(), server::command_rows(), media::command_rows(), camera::command_rows(),
                    ndi::command_rows(), decklink::command_rows(), data_import::command_rows(),
                    data_import::media_tool_rows(),
                    psd_import::command_rows(), auth::command_rows(), update_check::command_rows()}) {
    for (auto& row : rows) table.push_back(std::move(row));
  }
  return table;
}

}  // namespace zx
