#!/usr/bin/env bash
# Installs what is missing, builds and runs every test.
#   ./test.sh             the normal build
#   ./test.sh --sanitize  the same tests under AddressSanitizer + UndefinedBehaviorSanitizer
#   ./test.sh --tsan      the threading tests under ThreadSanitizer
set -euo pipefail
cd "$(dirname "$0")"

mode=normal
case "${1:-}" in
  --sanitize) mode=asan ;;
  --tsan) mode=tsan ;;
  "") ;;
  *) echo "usage: $0 [--sanitize|--tsan]" >&2; exit 2 ;;
esac

./scripts/deps.sh

jobs=$(nproc)
case $mode in
  normal) dir=build; flags=() ;;
  asan) dir=build-asan; flags=(-DTHUMBCHAIN_SANITIZE=ON -DTHUMBCHAIN_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug) ;;
  tsan) dir=build-tsan; flags=(-DTHUMBCHAIN_TSAN=ON -DTHUMBCHAIN_BENCH=OFF) ;;
esac

cmake -S . -B "$dir" -G Ninja "${flags[@]}"
cmake --build "$dir" -j "$jobs"

export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
filter=()
[ "$mode" = tsan ] && filter=(-R 'Thread|Worker|Window|Process|Apply')
ctest --test-dir "$dir" --output-on-failure -j "$jobs" "${filter[@]}"
