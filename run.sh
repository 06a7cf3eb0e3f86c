#!/usr/bin/env bash
# Installs what is missing, builds the window (only it and what it needs; ./test.sh builds
# the tests and benchmarks) and starts it with the arguments given: ./run.sh [FILE].
set -euo pipefail
cd "$(dirname "$0")"
./scripts/deps.sh
cmake -S . -B build -G Ninja
jobs=${THUMBCHAIN_BUILD_JOBS:-$(nproc)}
if ninja -C build -t targets all 2>/dev/null | grep -q '^thumbchain:'; then
  cmake --build build --target thumbchain -j "$jobs"
  exec build/thumbchain "$@"
fi
# Without Qt 6 there is no window: the command line is built instead.
cmake --build build --target thumbchain-cli -j "$jobs"
exec build/thumbchain-cli "$@"
