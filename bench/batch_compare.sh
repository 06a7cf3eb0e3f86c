#!/usr/bin/env bash
# The batch road against libvips: 50 photos resized to 1600 px wide and written as JPEG and
# PNG by thumbchain-cli --jobs N and by vipsthumbnail, at one thread and at all cores.
#   bench/batch_compare.sh [--runs=N] [--threads=T] [any option of bench/batch_compare.py]
# THUMBCHAIN_BUILD_JOBS limits the parallel compile jobs (default: nproc).
set -euo pipefail
cd "$(dirname "$0")/.."

args=()
threads=$(nproc)
runs=3
for a in "$@"; do
  case $a in
    --runs=*) runs=${a#--runs=} ;;
    --threads=*) threads=${a#--threads=} ;;
    *) args+=("$a") ;;
  esac
done

./scripts/deps.sh python3-opencv python3-numpy libvips-tools util-linux

cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTHUMBCHAIN_GUI=OFF \
  -DTHUMBCHAIN_BENCH=ON >/dev/null
cmake --build build-bench -j "${THUMBCHAIN_BUILD_JOBS:-$(nproc)}" --target thumbchain-cli >/dev/null

echo "Machine: $(getconf _NPROCESSORS_ONLN) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'); $(vips --version); $(date -u '+%Y-%m-%d %H:%M UTC')"
exec /usr/bin/python3 bench/batch_compare.py --cli build-bench/thumbchain-cli --runs "$runs" \
  --threads "1,$threads" "${args[@]}"
