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

# The ThreadSanitizer build uses clang, with LLVM's OpenMP runtime for the vector pragmas and
# for the libraries that run OpenMP loops of their own (LibRaw); the band loops run on the
# program's own thread team, which the detector sees whole.
extra=()
[ "$mode" = tsan ] && extra=(clang libclang-rt-14-dev libomp-14-dev)
./scripts/deps.sh "${extra[@]}"

jobs=${THUMBCHAIN_BUILD_JOBS:-$(nproc)}
case $mode in
  normal) dir=build; flags=() ;;
  asan) dir=build-asan; flags=(-DTHUMBCHAIN_SANITIZE=ON -DTHUMBCHAIN_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug) ;;
  tsan) dir=build-tsan; flags=(-DTHUMBCHAIN_TSAN=ON -DTHUMBCHAIN_BENCH=OFF
                              -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
esac

cmake -S . -B "$dir" -G Ninja "${flags[@]}"
cmake --build "$dir" -j "$jobs"

export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
# Leaks inside prebuilt libraries; tests/lsan.supp says which and why.
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp ${LSAN_OPTIONS:-}"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
filter=()
if [ "$mode" = tsan ]; then
  # The band loops and their team, several inputs at once, the workers and the live preview.
  filter=(-R 'Thread|Worker|Window|Process|Apply|Parallel|TFourThreads|CliJobs|SeveralInputs')
  # Prebuilt libraries are not instrumented; tests/tsan.supp says which and why.
  export TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp ${TSAN_OPTIONS:-}"
  # glib's slice allocator (Qt's event loop) moves blocks between Qt's threads behind its
  # own locks; plain malloc keeps them visible.
  export G_SLICE=always-malloc
  # LLVM's OpenMP runtime loads its ThreadSanitizer tool (Archer) by itself, which reports
  # LibRaw's critical sections as double locks; no loop of ours runs on OpenMP.
  export OMP_TOOL=disabled
  # The detector's runtime (clang 14) fails its own check when Qt's QProcess starts a child
  # with clone(); that test's threads are covered by the others.
  filter+=(-E 'ASliderChangesTheThumbnailAsThePresetDoesOnTheCommandLine')
fi
ctest --test-dir "$dir" --output-on-failure -j "$jobs" "${filter[@]}"
