// Per-key state files: "state_<key>.json" in the application data folder,
// holding exactly the text a page saved.
#include "common/files.hpp"
#include "common/text.hpp"
#include "core/app.hpp"
#include "shell/commands.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace zx::cmd {

namespace {

// The key becomes part of a file name: letters, digits, "_" and "-" only.
bool valid_state_key(const std::string& key) {
  if (key.empty()) return false;
  for (const char c : key) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string invalid_key_error(const std::string& key) {
  return "Invalid state key " + json_string_literal(key) +
         ": only letters, digits, \"_\" and \"-\" are allowed";
}

std::filesystem::path state_path(const App& app, const std::string& key) {
  return app.paths().data_dir / ("state_" + key + ".json");
}

}  // namespace

CommandResult save_app_state(App& app, const Args& args) {
  const std::string key = args.text("sport");
  if (!valid_state_key(key)) return CommandResult::Err(invalid_key_error(key));
  std::error_code ec = create_owner_only_directory(app.paths().data_dir);
  if (ec) return CommandResult::Err(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  const auto path = state_path(app, key);
  const auto data = args.opt_text("data");
  if (!data) {
    std::filesystem::remove(path, ec);  // a missing file is fine
    return CommandResult::Ok();
  }
  // Owner-only, every key: a show's states are the user's alone, and the
  // settings object holds the stream key.
  if (auto written = write_file_atomic(path, *data, kOwnerOnlyFileMode); !written.ok()) {
    return CommandResult::Err(written.error());
  }
  return CommandResult::Ok();
}

CommandResult load_app_state(App& app, const Args& args) {
  const std::string key = args.text("sport");
  if (!valid_state_key(key)) return CommandResult::Err(invalid_key_error(key));
  const auto path = state_path(app, key);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return CommandResult::Ok(nullptr);
  auto text = read_file(path);
  if (!text) return CommandResult::Err(text.error());
  if (!is_valid_utf8(*text)) return CommandResult::Err("stream did not contain valid UTF-8");
  return CommandResult::Ok(*text);
}

}  // namespace zx::cmd
