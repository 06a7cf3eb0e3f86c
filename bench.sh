#!/usr/bin/env bash
# Installs what is missing, builds the benchmarks (Release, build-bench/) and runs them:
# every figure at one thread and at all cores, then a summary table.
#   ./bench.sh                          everything
#   ./bench.sh --benchmark_filter=Blur  any Google Benchmark flag, or --inputs=DIR
#   OMP_NUM_THREADS=8 ./bench.sh        the "all cores" column at 8 threads
# THUMBCHAIN_BUILD_JOBS limits the parallel compile jobs (default: nproc).
# The 24-megapixel inputs are generated on first use ($THUMBCHAIN_BENCH_INPUTS, else
# $TMPDIR/thumbchain-bench-inputs); bench/compare.sh times the peers on the same files.
set -euo pipefail
cd "$(dirname "$0")"

./scripts/deps.sh

cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTHUMBCHAIN_GUI=OFF \
  -DTHUMBCHAIN_BENCH=ON >/dev/null
cmake --build build-bench -j "${THUMBCHAIN_BUILD_JOBS:-$(nproc)}" --target thumbchain-bench thumbchain-cli

# nproc follows OMP_NUM_THREADS; the machine's own count does not.
echo "Machine: $(getconf _NPROCESSORS_ONLN) cores, $(awk '/MemTotal/ {printf "%.0f GB RAM", $2 / 1048576}' /proc/meminfo), measured with 1 and ${OMP_NUM_THREADS:-$(nproc)} threads, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'); $(date -u '+%Y-%m-%d %H:%M UTC')"
exec build-bench/thumbchain-bench --benchmark_color=false "$@"
