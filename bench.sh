#!/usr/bin/env bash
# Installs what is missing, builds the benchmarks (Release, build-bench/) and runs them:
# every figure at one thread and at all cores, then a summary table.
#   ./bench.sh                          everything
#   ./bench.sh --benchmark_filter=Blur  any Google Benchmark flag, or --inputs=DIR
# The 24-megapixel inputs are generated on first use ($THUMBCHAIN_BENCH_INPUTS, else
# $TMPDIR/thumbchain-bench-inputs); bench/compare.sh times the peers on the same files.
set -euo pipefail
cd "$(dirname "$0")"

./scripts/deps.sh

cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTHUMBCHAIN_GUI=OFF \
  -DTHUMBCHAIN_BENCH=ON >/dev/null
cmake --build build-bench -j "$(nproc)" --target thumbchain-bench thumbchain-cli

echo "Machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
echo "OpenMP wait policy: ${OMP_WAIT_POLICY:-default} (OMP_WAIT_POLICY=passive keeps idle threads from spinning, which pays on a loaded machine)"
exec build-bench/thumbchain-bench --benchmark_color=false "$@"
