#!/usr/bin/env bash
# Installs what is missing, builds and starts thumbchain.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/deps.sh
cmake -S . -B build -G Ninja
cmake --build build -j "$(nproc)"
if [ -x build/thumbchain ]; then
  exec build/thumbchain "$@"
elif [ -x build/thumbchain-cli ]; then
  exec build/thumbchain-cli "$@"
else
  echo "Built the imaging library and its tests; the window and the command line are not built yet."
fi
