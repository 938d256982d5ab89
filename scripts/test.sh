#!/usr/bin/env bash
# Installs, builds and runs every test, with the services the tests need
# started around them (scripts/with-services.sh).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
bash scripts/install.sh
bash scripts/build.sh
exec bash scripts/with-services.sh bash scripts/run-tests.sh
