/*
 * Opens a zip held in memory, lists its entry names once, and decompresses single entries on
 * request. The open functions end in open_shared, which walks the headers to fill the name list.
 * Each later read resolves the wanted name against that list, then starts a fresh reader on the
 * same bytes and walks forward to the entry, so no reader position is kept between calls. The
 * bytes and the budget are shared pointers, and reading an entry twice charges the budget twice.
 */
#include "import/zip_archive.hpp"


#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cctype>

namespace zx::workbook {

namespace {

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveDeleter>;

std::string archive_error(archive* a, const char* fallback) {
  const char* e = archive_error_string(a);
  std::string text = (e && *e) ? std::string(e) : std::string(fallback);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

Expected<ArchivePtr> open_reader(const std::string& bytes) {
  ArchivePtr a(archive_read_new());
  if (!a) return Unexpected{"cannot create a zip reader"};
  archive_read_support_format_zip(a.get());
  // libarchive reads straight from this buffer without copying it, so the string must outlive the
  // returned reader.
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return Unexpected{"not a zip archive: " + archive_error(a.get(), "unrecognised format")};
  }
  return a;
}

std::string entry_name(archive_entry* e) {
  // Listing and reading both take names from here, so an entry gets the same string in both passes
  // and can be matched by plain equality.
  if (const char* u = archive_entry_pathname_utf8(e)) return u;
  if (const char* p = archive_entry_pathname(e)) return p;
  return {};
}

bool iequal(std::string_view a, std::string_view b) {
  // tolower is undefined for negative char values, hence the casts for bytes above 127.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

Expected<ZipArchive> ZipArchive::open_file(const std::filesystem::path& path, std::shared_ptr<ImportBudget> budget) {
  // The budget is dereferenced by the file read below, so it must exist before open_shared would
  // create one.
  if (!budget) budget = std::make_shared<ImportBudget>();
  auto bytes = read_workbook_file(path, *budget);
  if (!bytes) return Unexpected{bytes.error()};
  return open_shared(std::move(*bytes), std::move(budget));
}

Expected<ZipArchive> ZipArchive::open_memory(std::string bytes, std::shared_ptr<ImportBudget> budget) {
  return open_shared(std::make_shared<const std::string>(std::move(bytes)), std::move(budget));
}

Expected<ZipArchive> ZipArchive::open_shared(std::shared_ptr<const std::string> bytes,
                                             std::shared_ptr<ImportBudget> budget) {
  if (!budget) budget = std::make_shared<ImportBudget>();
  ZipArchive z(std::move(bytes), std::move(budget));
  auto a = open_reader(*z.bytes_);
  if (!a) return Unexpected{a.error()};
  archive_entry* e = nullptr;
  for (;;) {
    const int r = archive_read_next_header(a->get(), &e);
    if (r == ARCHIVE_EOF) break;
    // ARCHIVE_WARN still delivers a usable entry; codes below it do not.
    if (r < ARCHIVE_WARN) {
      if (z.names_.empty()) return Unexpected{"not a zip archive: " + archive_error(a->get(), "bad header")};
      break;  // a damaged tail: the entries before it stay readable
    }
    z.names_.push_back(entry_name(e));
  }
  if (z.names_.empty()) return Unexpected{"not a zip archive: no entries"};
  return z;
}

std::optional<std::string> ZipArchive::find(std::string_view name) const {
  // An exact match anywhere beats a case-insensitive one: with "A.xml" then "a.xml" stored,
  // "a.xml" finds the second, while "a.XML" finds the first.
  for (const auto& n : names_)
    if (n == name) return n;
  for (const auto& n : names_)
    if (iequal(n, name)) return n;
  return std::nullopt;
}

Expected<std::string> ZipArchive::read(std::string_view name) const { return read_impl(name, {}); }

Expected<std::string> ZipArchive::read_until(std::string_view name, std::string_view marker) const {
  return read_impl(name, marker);
}

Expected<std::string> ZipArchive::read_impl(std::string_view wanted, std::string_view marker) const {
  const auto stored = find(wanted);
  if (!stored) return Unexpected{"no entry " + std::string(wanted)};
  auto a = open_reader(*bytes_);
  if (!a) return Unexpected{a.error()};
  archive_entry* e = nullptr;
  for (;;) {
    const int r = archive_read_next_header(a->get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return Unexpected{archive_error(a->get(), "damaged zip archive")};
    // Where a stored name occurs twice, the first entry is the one returned.
    if (entry_name(e) != *stored) continue;
    std::string out;
    ImportBudget& budget = *budget_;
    // The size the archive claims only sizes the buffer, and never past
    // what the budget has left; the bytes themselves are counted.
    if (archive_entry_size_is_set(e) && marker.empty()) {
      const auto size = archive_entry_size(e);
      if (size > 0) out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(size, budget.inflated_left())));
    }
    char buf[64 * 1024];
    for (;;) {
      const la_ssize_t n = archive_read_data(a->get(), buf, sizeof buf);
      if (n < 0) return Unexpected{*stored + ": " + archive_error(a->get(), "cannot decompress")};
      if (n == 0) break;
      // The block is charged before it is appended, and in full even if the marker cuts it short.
      if (!budget.take_inflated(static_cast<std::uint64_t>(n))) return Unexpected{*budget.exceeded()};
      const std::size_t before = out.size();
      out.append(buf, static_cast<std::size_t>(n));
      if (!marker.empty()) {
        // A marker may straddle two blocks, so the search backs up by its length less one: with
        // 100 bytes held and a 5-byte marker it starts at 96.
        const std::size_t from = before >= marker.size() ? before - marker.size() + 1 : 0;
        const auto at = out.find(marker, from);
        if (at != std::string::npos) {
          out.resize(at + marker.size());
          break;
        }
      }
    }
    return out;
  }
  return Unexpected{"no entry " + std::string(wanted)};
}

}  // namespace zx::workbook
