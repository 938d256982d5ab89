#!/usr/bin/env bash
# Builds each fuzz target in tests/fuzz with clang's libFuzzer (and address
# and undefined-behaviour sanitizers) and runs it briefly on its corpus.
#   scripts/fuzz.sh [seconds-per-target]   (default 30)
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

# Sources each target needs (parsers only: no App, no sockets).
declare -A sources=(
  [server]="src/server/relay.cpp src/server/url.cpp src/server/audio_packet.cpp src/server/gate.cpp src/server/assets.cpp src/common/text.cpp src/media/mixer.cpp"
  [psd]="src/psd_import/psd_reader.cpp src/psd_import/text_style.cpp src/psd_import/utf16.cpp src/psd_import/psd_template.cpp src/psd_import/png_write.cpp src/server/url.cpp src/common/text.cpp src/common/files.cpp src/common/decimal.cpp"
)
# Libraries each target links.
declare -A libs=(
  [psd]="-lz -lpng16"
)
for f in "$here"/tests/fuzz/*_fuzz.cpp; do
  name="$(basename "$f" _fuzz.cpp)"
  src=()
  for s in ${sources[$name]:-}; do src+=("$here/$s"); done
  # The page lookup needs an asset table; an empty one is enough here.
  stub="$out/${name}_assets_stub.cpp"
  printf '#include "server/assets_table.hpp"\nnamespace zx::detail { std::span<const Asset> asset_table() { return {}; } }\n' >"$stub"
  echo "[fuzz] building $name"
  lib=()
  for l in ${libs[$name]:-}; do lib+=("$l"); done
  clang++ "${flags[@]}" "$f" "${src[@]}" "$stub" "${lib[@]}" -o "$out/${name}_fuzz"
  corpus="$out/corpus-$name"
  mkdir -p "$corpus"
  cp -n "$here/tests/fuzz/corpus/$name"/* "$corpus"/ 2>/dev/null || true
  echo "[fuzz] running $name for ${secs}s"
  "$out/${name}_fuzz" -max_total_time="$secs" -max_len=8192 "$corpus"
done
