// The zip container of xlsx, xlsm, xlsb and ods workbooks, read through
// libarchive (stored, deflate, bzip2, xz, zstd and the other methods it
// knows). The whole archive is held in memory; entries are decompressed on
// request, every byte taken out charged to the import's budget (whatever
// sizes the archive claims). Thread: an archive is used by one thread at a
// time.
#pragma once

#include "common/expected.hpp"
#include "import/workbook.hpp"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zx::workbook {

class ZipArchive {
 public:
  // Without a budget the archive gets one of its own with the default limits.
  static Expected<ZipArchive> open_file(const std::filesystem::path& path,
                                        std::shared_ptr<ImportBudget> budget = nullptr);
  static Expected<ZipArchive> open_memory(std::string bytes, std::shared_ptr<ImportBudget> budget = nullptr);
  static Expected<ZipArchive> open_shared(std::shared_ptr<const std::string> bytes,
                                          std::shared_ptr<ImportBudget> budget = nullptr);

  ImportBudget& budget() const { return *budget_; }

  // Entry names in archive order.
  const std::vector<std::string>& names() const { return names_; }
  // The stored name of `name`: the exact name, else one that differs only in
  // letter case (part names are case-insensitive in the package formats).
  std::optional<std::string> find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name).has_value(); }

  // The whole entry, decompressed.
  Expected<std::string> read(std::string_view name) const;
  // The entry up to and including the first occurrence of `marker` (or all
  // of it when the marker never appears): decompression stops there.
  Expected<std::string> read_until(std::string_view name, std::string_view marker) const;

 private:
  ZipArchive(std::shared_ptr<const std::string> bytes, std::shared_ptr<ImportBudget> budget)
      : bytes_(std::move(bytes)), budget_(std::move(budget)) {}
  Expected<std::string> read_impl(std::string_view name, std::string_view marker) const;

  std::shared_ptr<const std::string> bytes_;
  std::shared_ptr<ImportBudget> budget_;
  std::vector<std::string> names_;
};

}  // namespace zx::workbook
