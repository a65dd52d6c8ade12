#!/usr/bin/env bash
# Builds the program and starts it. Extra arguments are passed to the program.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/ui-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default

exe=build/default/apps/factory/backend/kx40b-factory
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "no display: set DISPLAY (or WAYLAND_DISPLAY), or run under xvfb-run" >&2
  exit 1
fi
exec "$exe" "$@"
