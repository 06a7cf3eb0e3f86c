#!/usr/bin/env bash
# The live preview on a busy machine: the value-change benchmark (nine filters on the
# 750 x 500 thumbnail through the window's road) on one thread and on all cores, first on the
# machine as it is, then while one busy loop per core competes for every core at the same
# priority. The parallel thumbnail must not be slower than the serial one in either case.
#   bench/busy_check.sh [--runs=N]      N repetitions of each figure (default 5)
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

./scripts/deps.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTHUMBCHAIN_GUI=OFF \
  -DTHUMBCHAIN_BENCH=ON >/dev/null
cmake --build build-bench -j "${THUMBCHAIN_BUILD_JOBS:-$(nproc)}" --target thumbchain-bench

cores=$(nproc)
out=$(mktemp "${TMPDIR:-/tmp}/thumbchain-busy.XXXXXX.json")
measure() {
  build-bench/thumbchain-bench --benchmark_filter='LivePreview/ValueChange750x500' \
    --benchmark_repetitions="$runs" --benchmark_out="$out" --benchmark_out_format=json \
    >/dev/null 2>&1
  /usr/bin/python3 - "$out" "$1" <<'PY'
import json, sys
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("aggregate_name") == "median":
        threads = b["run_name"].split("/omp:")[1].split("/")[0]
        print(f"{sys.argv[2]:<10} {threads:>3} threads: {b['real_time']:8.2f} {b['time_unit']}")
PY
}

loads=()
stop_load() {
  rm -f "$out"
  for pid in "${loads[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${loads[@]}"; do wait "$pid" 2>/dev/null || true; done
  loads=()
}
trap stop_load EXIT

echo "Machine: $cores cores; load average before the run: $(cut -d' ' -f1-3 /proc/loadavg)"
measure "as it is"
for _ in $(seq "$cores"); do
  bash -c 'while :; do :; done' &
  loads+=($!)
done
sleep 1
echo "With $cores busy loops; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
measure "busy"
stop_load
