#!/usr/bin/env bash
# Times the JPEG and PNG writers against cjpeg, libjpeg-turbo's tjbench, OpenCV and libvips
# on the generated 24-megapixel picture and prints the ratios against the goals.
#   bench/write_compare.sh [--runs=N]
# THUMBCHAIN_BUILD_JOBS limits the parallel compile jobs (default: nproc).
set -euo pipefail
cd "$(dirname "$0")/.."

runs=5
for a in "$@"; do
  case $a in
    --runs=*) runs=${a#--runs=} ;;
    *) echo "usage: $0 [--runs=N]" >&2; exit 2 ;;
  esac
done

./scripts/deps.sh python3-opencv python3-numpy libjpeg-turbo-progs python3-pil libvips-tools

cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTHUMBCHAIN_GUI=OFF \
  -DTHUMBCHAIN_BENCH=ON >/dev/null
cmake --build build-bench -j "${THUMBCHAIN_BUILD_JOBS:-$(nproc)}" --target thumbchain-bench thumbchain-cli >/dev/null

export OMP_NUM_THREADS=1
inputs=${THUMBCHAIN_BENCH_INPUTS:-${TMPDIR:-/tmp}/thumbchain-bench-inputs}
build-bench/thumbchain-bench --inputs="$inputs" --write-inputs >/dev/null
echo "Load average before the run: $(cut -d' ' -f1-3 /proc/loadavg); $(date -u '+%Y-%m-%d %H:%M UTC')"
json=$(mktemp "${TMPDIR:-/tmp}/thumbchain-write.XXXXXX.json")
trap 'rm -f "$json"' EXIT
build-bench/thumbchain-bench --inputs="$inputs" --benchmark_color=false \
  --benchmark_filter='^Write/' --benchmark_repetitions="$runs" \
  --benchmark_report_aggregates_only=true --benchmark_out="$json" --benchmark_out_format=json \
  >/dev/null
/usr/bin/python3 bench/write_compare.py --inputs="$inputs" --ours="$json" \
  --cli=build-bench/thumbchain-cli --runs="$runs"
echo "Load average after the run: $(cut -d' ' -f1-3 /proc/loadavg)"
