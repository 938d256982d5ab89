#include "psd_import/psd_template.hpp"

#include "common/files.hpp"
#include "common/text.hpp"
#include "psd_import/png_write.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <charconv>
#include <chrono>
#include <mutex>

namespace zx {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A float written as its shortest decimal form (128/255 gives 0.5019608,
// not the digits of the double nearest to the float).
ojson float_json(float f) {
  if (!std::isfinite(f)) return nullptr;
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, f);
  double d = 0;
  std::from_chars(buf, r.ptr, d);
  return d;
}

// Process-wide: every import gets a later time stamp than the one before,
// so two imports in the same millisecond never share a template id.
std::int64_t next_stamp(std::int64_t now) {
  static std::atomic<std::int64_t> last{0};
  std::int64_t prev = last.load();
  std::int64_t mine;
  do {
    mine = std::max(now, prev + 1);
  } while (!last.compare_exchange_weak(prev, mine));
  return mine;
}

std::int64_t wall_ms() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : ms;
}

// Which background each template id was given last, so that a reload can
// delete the one it replaces: a hidden JSON file in the template folder.
constexpr const char* kIndexFile = ".template_backgrounds.json";
std::mutex& index_mutex() {
  static std::mutex mu;
  return mu;
}

// The file name of the previous background of `id` (a plain name inside the
// folder), after recording `file` for it.
std::optional<std::string> record_background(const fs::path& folder, const std::string& id, const std::string& file) {
  std::lock_guard<std::mutex> lock(index_mutex());
  ojson index = ojson::object();
  if (auto text = read_file(folder / kIndexFile)) {
    index = ojson::parse(*text, nullptr, false);
    if (!index.is_object()) index = ojson::object();
  }
  std::optional<std::string> previous;
  if (auto it = index.find(id); it != index.end() && it->is_string()) previous = it->get<std::string>();
  index[id] = file;
  (void)write_file_atomic(folder / kIndexFile, index.dump(), kOwnerOnlyFileMode);
  if (previous && (*previous == file || previous->empty() || previous->find('/') != std::string::npos ||
                   *previous == "." || *previous == ".."))
    return std::nullopt;
  return previous;
}

// The document's stem for names: "template" when there is none or it is not
// valid UTF-8.
std::string stem_of(const std::string& path) {
  const std::string stem = fs::path(path).stem().string();
  if (stem.empty() || !is_valid_utf8(stem)) return "template";
  return stem;
}

}  // namespace

bool is_cell_reference_name(std::string_view n) {
  std::size_t i = 0;
  while (i < n.size() && is_letter(n[i])) ++i;
  if (i == 0) return false;
  std::size_t j = i;
  while (j < n.size() && is_digit(n[j])) ++j;
  return j > i && j == n.size();
}

bool is_image_cell_name(std::string_view n) {
  if (n.size() < 5) return false;
  static constexpr std::string_view prefix = "img_";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = n[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != prefix[i]) return false;
  }
  return is_cell_reference_name(n.substr(4));
}

bool is_background_layer(std::string_view name) { return !is_cell_reference_name(name) && !is_image_cell_name(name); }

PsdCellLayer make_cell_layer(const psd::Layer& l) {
  PsdCellLayer c;
  c.name = l.name;
  c.x = l.rect.left;
  c.y = l.rect.top;
  const std::int64_t right = l.rect.right == 0 ? 0 : std::int64_t{l.rect.right} - 1;
  const std::int64_t bottom = l.rect.bottom == 0 ? 0 : std::int64_t{l.rect.bottom} - 1;
  const auto span = [](std::int64_t d) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(d, 0, std::int64_t{UINT32_MAX}));
  };
  c.width = span(right - l.rect.left);
  c.height = span(bottom - l.rect.top);
  c.opacity = static_cast<float>(l.opacity) / 255.0f;
  if (l.type_tool) c.style = psd::text_style(*l.type_tool);
  return c;
}

ojson to_json(const PsdCellLayer& c) {
  ojson j = ojson::object();
  j["name"] = utf8_lossy(c.name);
  j["x"] = c.x;
  j["y"] = c.y;
  j["width"] = c.width;
  j["height"] = c.height;
  j["opacity"] = float_json(c.opacity);
  if (c.style) {
    ojson s = ojson::object();
    s["size"] = c.style->size;
    s["color"] = c.style->color;
    s["font"] = utf8_lossy(c.style->font);
    s["align"] = c.style->align;
    s["anchor_x"] = c.style->anchor_x;
    s["anchor_y"] = c.style->anchor_y;
    s["is_box"] = c.style->is_box;
    j["style"] = std::move(s);
  }
  return j;
}

ojson to_json(const PsdTemplate& t) {
  ojson j = ojson::object();
  j["template_id"] = utf8_lossy(t.template_id);
  j["source_name"] = utf8_lossy(t.source_name);
  j["source_path"] = utf8_lossy(t.source_path);
  j["canvas_width"] = t.canvas_width;
  j["canvas_height"] = t.canvas_height;
  ojson cells = ojson::array();
  for (const auto& c : t.cell_layers) cells.push_back(to_json(c));
  j["cell_layers"] = std::move(cells);
  j["background_path"] = utf8_lossy(t.background_path);
  return j;
}

Expected<PsdTemplate> parse_psd_file(const std::string& path, const std::optional<std::string>& template_id,
                                     const PsdImportOptions& options) {
  auto bytes = read_file(path);
  if (!bytes) return Unexpected{"PSDファイルの読み込みに失敗しました: " + bytes.error()};
  auto doc = psd::parse(std::move(*bytes));
  if (!doc) return Unexpected{"PSDの解析に失敗しました: " + doc.error()};

  PsdTemplate t;
  t.source_path = path;
  t.canvas_width = doc->width;
  t.canvas_height = doc->height;
  for (const auto& l : doc->layers) {
    // Visibility does not matter: a hidden layer with a cell name is a cell.
    if (!is_background_layer(l.name)) t.cell_layers.push_back(make_cell_layer(l));
  }

  auto pixels = psd::composite(
      *doc, [](const psd::Layer& l) { return is_background_layer(l.name); }, options.limits);
  if (!pixels) return Unexpected{"背景の合成に失敗しました: " + pixels.error()};

  if (options.data_dir.empty())
    return Unexpected{std::string("保存先フォルダの取得に失敗しました: the application data folder is unknown")};
  const fs::path folder = options.data_dir / kPsdTemplateFolder;
  (void)create_owner_only_directory(options.data_dir);
  std::error_code ec = create_private_directories(folder);
  if (ec) return Unexpected{"保存先フォルダの作成に失敗しました: " + os_error_text(ec.value())};

  t.source_name = stem_of(path);
  std::int64_t stamp = next_stamp(options.now_ms ? std::max<std::int64_t>(0, options.now_ms()) : wall_ms());

  // Written under a temporary name, then given its final name without ever
  // replacing a file: a name that is taken moves the time stamp on.
  auto written = write_png_temp(folder, *pixels, doc->width, doc->height);
  if (!written) return Unexpected{"背景画像の保存に失敗しました: " + written.error()};
  std::string file_name;
  for (int attempt = 0;; ++attempt) {
    file_name = t.source_name + "_" + std::to_string(stamp) + ".png";
    const auto claimed = claim_name(*written, folder / file_name);
    if (claimed == ClaimResult::Claimed) break;
    if (claimed == ClaimResult::Failed || attempt > 10000) {
      const int e = errno;
      fs::remove(*written, ec);
      return Unexpected{"背景画像の保存に失敗しました: " + os_error_text(e)};
    }
    stamp = next_stamp(stamp + 1);
  }
  t.background_path = (folder / file_name).string();
  t.template_id = template_id ? *template_id : "psd_" + std::to_string(stamp);

  if (auto previous = record_background(folder, t.template_id, file_name); previous && template_id) {
    ::unlink((folder / *previous).c_str());  // a background already gone is fine
  }
  return t;
}

std::optional<std::string> delete_psd_template_background(const fs::path& data_dir, const std::string& background_path) {
  if (data_dir.empty()) return std::string("保存先フォルダの取得に失敗しました: the application data folder is unknown");
  std::error_code ec;
  const fs::path file = fs::canonical(background_path, ec);
  if (ec) return "ファイルが見つかりません: " + os_error_text(ec.value());
  const fs::path folder = fs::canonical(data_dir / kPsdTemplateFolder, ec);
  if (ec) return "保存先フォルダが見つかりません: " + os_error_text(ec.value());

  // Inside means: every component of the folder leads the file's path, and
  // the file has more (the folder itself is not a background).
  auto fi = file.begin();
  bool inside = true;
  for (auto di = folder.begin(); di != folder.end(); ++di, ++fi) {
    if (fi == file.end() || *fi != *di) {
      inside = false;
      break;
    }
  }
  if (inside && fi != file.end()) {
    if (::unlink(file.c_str()) != 0) return "削除に失敗しました: " + os_error_text(errno);
    return std::nullopt;
  }
  return std::string("削除できるのはPSDテンプレートの保存フォルダ内のファイルのみです");
}

}  // namespace zx
