#!/usr/bin/env bash
# Builds the program and starts it. Extra arguments are passed to the program.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
if [[ -f apps/factory/ui/package.json ]]; then
  bash scripts/ui-deps.sh
fi
cmake --preset default >/dev/null
cmake --build --preset default

exe=build/default/apps/factory/backend/kx40b-factory
if [[ ! -x $exe ]]; then
  echo "the program is not part of this build yet; libraries and tests were built" >&2
  exit 0
fi
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "no display: set DISPLAY (or WAYLAND_DISPLAY), or run under xvfb-run" >&2
  exit 1
fi
exec "$exe" "$@"
