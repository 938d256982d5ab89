// Google Sheets import: the sheet id taken from the address the user pasted,
// the sheet downloaded as an xlsx workbook from the service's export
// address, and the same sheet model built from it as from a local file.
// Blocking (libcurl): call from a task thread.
#pragma once

#include "common/expected.hpp"
#include "import/sheet_model.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zx {

class StateRegistry;

// The export request's settings. The base address is the only host the
// import talks to (a redirect may lead on, over the same scheme only); tests
// point it at a loopback server. Environment overrides:
// ZEMLOX_SHEETS_BASE_URL, ZEMLOX_SHEETS_USER_AGENT.
struct GoogleSheetsSettings {
  std::string base_url = "https://docs.google.com";
  std::string user_agent =
      "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 Chrome/120 Safari/537.36";
  std::chrono::milliseconds connect_timeout{15'000};
  std::chrono::milliseconds total_timeout{120'000};

  static GoogleSheetsSettings from_environment();
  // The registered settings when the application has them, else from_environment().
  static GoogleSheetsSettings lookup(const StateRegistry& states);
};

// The text between "spreadsheets/d/" and the next "/" (or the end);
// nullopt when the address holds no "spreadsheets/d/".
std::optional<std::string> google_sheet_id(std::string_view url);
// base + "/spreadsheets/d/" + the id percent-encoded + "/export?format=xlsx".
std::string google_sheet_export_url(const GoogleSheetsSettings& settings, std::string_view sheet_id);
// "404 Not Found"; "<unknown status code>" in place of the phrase for a
// code without one.
std::string http_status_text(long code);

// Downloads into a private temporary file in `temp_dir` (created with mode
// 0600 under a unique name, removed afterwards) and builds the sheets: the
// JSON text of the result (spreadsheet_json), whose file_path is `url`
// unchanged. Errors are the texts the pages show.
Expected<std::string> fetch_google_sheet(const GoogleSheetsSettings& settings, const std::string& url,
                                         const std::filesystem::path& temp_dir);

}  // namespace zx
