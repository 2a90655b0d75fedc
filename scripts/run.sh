#!/usr/bin/env bash
# Sets up, builds and starts the application.
set -euo pipefail
cd "$(dirname "$0")/.."
# Said before the set-up and the build, which would only end in the same.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "Zandrik Dazo needs a graphical display: neither DISPLAY nor WAYLAND_DISPLAY is set" >&2
  exit 1
fi
bash scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j"$(nproc)"
exec build/app/dazo "$@"
