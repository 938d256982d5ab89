#!/usr/bin/env bash
# Installs what is missing, builds and starts the application.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bash "$here/scripts/install.sh"
bash "$here/scripts/build.sh"
exec "${ZEMLOX_BUILD_DIR:-$here/build}/zemlox" "$@"
