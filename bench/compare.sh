#!/usr/bin/env bash
# Prints the goals' table: thumbchain against its peers side by side in one run, on the same
# generated 24-megapixel inputs, at one thread and at all cores, with the machine line.
#   bench/compare.sh [--runs=N] [--threads=T] [--earlier]
#     --runs=N      N repetitions of each figure (median; default 5)
#     --threads=T   the "all cores" thread count, for ours and the peers (default: nproc);
#                   lower it when other work holds some of the cores
#     --earlier     also the earlier goals' in-process comparisons (loads, table filters,
#                   sharpen, equalisation, buffer passes), as a second table
# THUMBCHAIN_BUILD_JOBS limits the parallel compile jobs (default: nproc).
set -euo pipefail
cd "$(dirname "$0")/.."

runs=5
threads=$(nproc)
earlier=()
for a in "$@"; do
  case $a in
    --runs=*) runs=${a#--runs=} ;;
    --threads=*) threads=${a#--threads=} ;;
    --earlier) earlier=(--earlier) ;;
    *) echo "usage: $0 [--runs=N] [--threads=T] [--earlier]" >&2; exit 2 ;;
  esac
done

./scripts/deps.sh python3-opencv python3-numpy libjpeg-turbo-progs python3-pil libvips-tools

# The window's benchmark needs Qt; the tests are not built here.
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTHUMBCHAIN_GUI=ON \
  -DTHUMBCHAIN_BENCH=ON >/dev/null
cmake --build build-bench -j "${THUMBCHAIN_BUILD_JOBS:-$(nproc)}" \
  --target thumbchain-bench thumbchain-bench-window thumbchain-cli >/dev/null

inputs=${THUMBCHAIN_BENCH_INPUTS:-${TMPDIR:-/tmp}/thumbchain-bench-inputs}
build-bench/thumbchain-bench --inputs="$inputs" --write-inputs >/dev/null
tmp=$(mktemp -d "${TMPDIR:-/tmp}/thumbchain-compare.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

thp=$(sed -n 's/.*\[\(.*\)\].*/\1/p' /sys/kernel/mm/transparent_hugepage/enabled 2>/dev/null || true)
flags=$(grep -m1 '^flags' /proc/cpuinfo)
case " $flags " in
  *" avx512bw "*) vectors="AVX-512 (avx512bw)" ;;
  *" avx2 "*) vectors="AVX2" ;;
  *) vectors="SSE2" ;;
esac
# nproc follows OMP_NUM_THREADS; the machine's own count does not.
echo "Machine: $(getconf _NPROCESSORS_ONLN) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), widest vectors dispatched to: $vectors, $(awk '/MemTotal/ {printf "%.0f GB RAM", $2 / 1048576}' /proc/meminfo), transparent huge pages: ${thp:-unknown}; measured with 1 and $threads threads, $runs runs each (medians); $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "Load average before the run: $(cut -d' ' -f1-3 /proc/loadavg)"

bench_filter='^(Filter/|Apply/|Process/|LivePreview/|Ref/Memcpy)'
[ ${#earlier[@]} -gt 0 ] && bench_filter='^(Load/(BaselineJpeg|ProgressiveJpeg|Png|Gif|Bmp)/|Filter/|Apply/|Process/|LivePreview/|Buffer/|Ref/Memcpy)'
OMP_NUM_THREADS=$threads build-bench/thumbchain-bench --inputs="$inputs" --benchmark_color=false \
  --benchmark_filter="$bench_filter" \
  --benchmark_repetitions="$runs" --benchmark_report_aggregates_only=true \
  --benchmark_out="$tmp/bench.json" --benchmark_out_format=json >/dev/null 2>"$tmp/bench.log" ||
  { cat "$tmp/bench.log" >&2; exit 1; }

# One process per thread count: the window's worker starts with the process's count. The
# repetitions of progress on and off alternate, so that both see the same machine.
window=()
for t in $(printf '%s\n' 1 "$threads" | sort -un); do
  OMP_NUM_THREADS=$t build-bench/thumbchain-bench-window --benchmark_color=false \
    --benchmark_repetitions="$runs" --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true \
    --benchmark_out="$tmp/window$t.json" --benchmark_out_format=json >/dev/null \
    2>"$tmp/window.log" || { cat "$tmp/window.log" >&2; exit 1; }
  window+=(--window="$t=$tmp/window$t.json")
done

/usr/bin/python3 bench/compare.py --inputs="$inputs" --ours="$tmp/bench.json" "${window[@]}" \
  --cli=build-bench/thumbchain-cli --threads="$threads" --runs="$runs" --thp="${thp:-unknown}" \
  "${earlier[@]}"
echo
echo "Load average after the run: $(cut -d' ' -f1-3 /proc/loadavg)"
