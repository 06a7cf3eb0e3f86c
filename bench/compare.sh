#!/usr/bin/env bash
# Times thumbchain against its peers side by side in one run, on the same generated
# 24-megapixel inputs, at one thread and at all cores, and prints the ratios and goals:
# OpenCV and Pillow in-process (Debian's python3-opencv, python3-pil), djpeg whole-process.
#   bench/compare.sh [--runs=N] [--threads=T]
#     --runs=N      N repetitions of each figure (median; default 5)
#     --threads=T   the "all cores" thread count, for ours and the peers (default: nproc);
#                   lower it when other work holds some of the cores
# THUMBCHAIN_BUILD_JOBS limits the parallel compile jobs (default: nproc).
set -euo pipefail
cd "$(dirname "$0")/.."

runs=5
threads=$(nproc)
for a in "$@"; do
  case $a in
    --runs=*) runs=${a#--runs=} ;;
    --threads=*) threads=${a#--threads=} ;;
    *) echo "usage: $0 [--runs=N] [--threads=T]" >&2; exit 2 ;;
  esac
done

./scripts/deps.sh python3-opencv python3-numpy libjpeg-turbo-progs python3-pil

cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTHUMBCHAIN_GUI=OFF \
  -DTHUMBCHAIN_BENCH=ON >/dev/null
cmake --build build-bench -j "${THUMBCHAIN_BUILD_JOBS:-$(nproc)}" --target thumbchain-bench thumbchain-cli >/dev/null

export OMP_NUM_THREADS=$threads
inputs=${THUMBCHAIN_BENCH_INPUTS:-${TMPDIR:-/tmp}/thumbchain-bench-inputs}
build-bench/thumbchain-bench --inputs="$inputs" --write-inputs >/dev/null

# nproc follows OMP_NUM_THREADS; the machine's own count does not.
echo "Machine: $(getconf _NPROCESSORS_ONLN) cores, $(awk '/MemTotal/ {printf "%.0f GB RAM", $2 / 1048576}' /proc/meminfo), measured with 1 and $threads threads, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'); $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "Load average before the run: $(cut -d' ' -f1-3 /proc/loadavg)"
json=$(mktemp "${TMPDIR:-/tmp}/thumbchain-compare.XXXXXX.json")
trap 'rm -f "$json"' EXIT
build-bench/thumbchain-bench --inputs="$inputs" --benchmark_color=false \
  --benchmark_filter='^(Load/|Filter/(Blur|Sharpen|LumSat|BrightnessContrast|GammaCorrect|IntensityRGBAll|Temperature)|Apply/|Process/|Buffer/|Ref/)' \
  --benchmark_repetitions="$runs" --benchmark_report_aggregates_only=true \
  --benchmark_out="$json" --benchmark_out_format=json >/dev/null
/usr/bin/python3 bench/compare.py --inputs="$inputs" --ours="$json" \
  --cli=build-bench/thumbchain-cli --threads="$threads" --runs="$runs"
echo "Load average after the run: $(cut -d' ' -f1-3 /proc/loadavg)"
