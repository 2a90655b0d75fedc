#!/usr/bin/env bash
# Builds the program and writes what its window shows, under a private Xvfb,
# to build/screens/window.png (extra name=#/route arguments add one PNG each).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target dazo >/dev/null
exec /usr/bin/python3 tests/window/screens.py build/app/dazo build/screens "$@"
