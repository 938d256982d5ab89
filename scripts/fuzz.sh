#!/usr/bin/env bash
# Builds each fuzz target in tests/fuzz with clang's libFuzzer (and address
# and undefined-behaviour sanitizers) and runs it briefly on its corpus.
#   scripts/fuzz.sh [seconds-per-target]   (default 30)
# ZEMLOX_FUZZ_TARGETS="biff8 ods" limits the run to those targets.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
secs="${1:-30}"
if ! command -v clang++ >/dev/null; then
  echo "[fuzz] clang++ not found; skipped"
  exit 0
fi
out="${ZEMLOX_FUZZ_DIR:-$here/build-fuzz}"
mkdir -p "$out"
flags=(-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -I"$here/src" -DBOOST_ASIO_NO_DEPRECATED)

# Sources each target needs (parsers only: no App, no sockets), and the
# libraries they link.
workbook="src/import/workbook.cpp src/import/zip_archive.cpp src/import/xlsx_reader.cpp src/import/xlsb_reader.cpp src/import/xls_reader.cpp src/import/ods_reader.cpp src/import/col_widths.cpp src/import/sheet_model.cpp src/import/json_text.cpp src/common/files.cpp src/common/text.cpp"
workbook_libs="$(pkg-config --cflags --libs libarchive pugixml libgsf-1 zlib)"
declare -A sources=(
  [server]="src/server/relay.cpp src/server/url.cpp src/server/audio_packet.cpp src/server/gate.cpp src/server/assets.cpp src/common/text.cpp src/media/mixer.cpp"
  [control]="src/app/control_line.cpp src/common/text.cpp"
  [psd]="src/psd_import/psd_reader.cpp src/psd_import/text_style.cpp src/psd_import/utf16.cpp src/psd_import/psd_template.cpp src/psd_import/png_write.cpp src/server/url.cpp src/common/text.cpp src/common/files.cpp src/common/decimal.cpp"
  [workbook_zip]="$workbook"
  [biff8]="$workbook"
  [biff12]="$workbook"
  [ods]="$workbook"
  [auth]="src/auth/id_token.cpp src/auth/rs256.cpp src/auth/verify.cpp src/auth/cache.cpp src/common/text.cpp src/common/files.cpp"
)
# Libraries each target links.
declare -A libs=(
  [psd]="-lz -lpng16"
  [workbook_zip]="$workbook_libs"
  [biff8]="$workbook_libs"
  [biff12]="$workbook_libs"
  [ods]="$workbook_libs"
  [auth]="-lcrypto"
)
for f in "$here"/tests/fuzz/*_fuzz.cpp; do
  name="$(basename "$f" _fuzz.cpp)"
  if [[ -n "${ZEMLOX_FUZZ_TARGETS:-}" && " $ZEMLOX_FUZZ_TARGETS " != *" $name "* ]]; then continue; fi
  src=()
  for s in ${sources[$name]:-}; do src+=("$here/$s"); done
  # The page lookup needs an asset table; an empty one is enough here.
  stub="$out/${name}_assets_stub.cpp"
  printf '#include "server/assets_table.hpp"\nnamespace zx::detail { std::span<const Asset> asset_table() { return {}; } }\n' >"$stub"
  echo "[fuzz] building $name"
  # shellcheck disable=SC2086
  clang++ "${flags[@]}" "$f" "${src[@]}" "$stub" -o "$out/${name}_fuzz" ${libs[$name]:-}
  corpus="$out/corpus-$name"
  mkdir -p "$corpus"
  cp -n "$here/tests/fuzz/corpus/$name"/* "$corpus"/ 2>/dev/null || true
  echo "[fuzz] running $name for ${secs}s"
  "$out/${name}_fuzz" -max_total_time="$secs" -max_len=8192 "$corpus"
done
