#!/usr/bin/env bash
# Installs the UI's npm packages when the lock file changed since the last install.
set -euo pipefail
cd "$(dirname "$0")/../apps/factory/ui"
stamp=node_modules/.kx40b-lock.sha
want=$(sha256sum package-lock.json | cut -d' ' -f1)
if [[ ! -f $stamp || "$(cat "$stamp")" != "$want" ]]; then
  npm ci --no-audit --no-fund
  echo "$want" >"$stamp"
fi
