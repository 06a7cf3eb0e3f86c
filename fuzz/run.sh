#!/usr/bin/env bash
# Builds the libFuzzer harnesses (clang, ASan + UBSan) and runs them.
#   fuzz/run.sh [SECONDS]   fuzzes every harness for SECONDS (default 60), several at once
#   fuzz/run.sh --replay    runs every saved crasher and the seed corpora once (no fuzzing)
# Environment: FUZZ_JOBS (harnesses at once, default 6), FUZZ_HARNESSES (a subset, e.g.
# "png gif"), FUZZ_BUILD_DIR (default build-fuzz), FUZZ_BUILD_JOBS (compile jobs, default 4),
# FUZZ_FLAGS (extra libFuzzer flags).
#
# Seeds are gathered at run time from ../shared/corpus and the tests' data files into
# fuzz/corpus-work/ (ignored by git); each harness's growing corpus lives there too.
# New crashers, leaks, timeouts and out-of-memory inputs land in fuzz/crashes/<harness>/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

mode=fuzz
seconds=60
case "${1:-}" in
  --replay) mode=replay ;;
  "") ;;
  *[!0-9]*) echo "usage: $0 [SECONDS | --replay]" >&2; exit 2 ;;
  *) seconds=$1 ;;
esac

all_harnesses=(identify jpeg exif bmp png gif bufstream loadfile pnm tga pcx ico psd tiff webp heif jp2 raw)
all_harnesses+=(preset filterop)  # the preset reader and the --filter value parser
all_harnesses+=(exifwrite)  # the EXIF block the writers embed
read -r -a harnesses <<<"${FUZZ_HARNESSES:-${all_harnesses[*]}}"
jobs=${FUZZ_JOBS:-6}
build=${FUZZ_BUILD_DIR:-build-fuzz}
work=fuzz/corpus-work
corpus=${THUMBCHAIN_CORPUS_DIR:-$root/../shared/corpus}

./scripts/deps.sh clang libclang-rt-14-dev python3

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DTHUMBCHAIN_FUZZ=ON \
  -DTHUMBCHAIN_GUI=OFF -DTHUMBCHAIN_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=()
for h in "${harnesses[@]}"; do targets+=("fuzz_$h"); done
cmake --build "$build" -j "${FUZZ_BUILD_JOBS:-4}" --target "${targets[@]}"

# --- seeds -----------------------------------------------------------------------------
seeds=$work/seeds
# Only the chosen harnesses' seeds are rebuilt: another run on other harnesses may be
# reading its own.
for h in "${harnesses[@]}"; do
  rm -rf "${seeds:?}/$h"
  mkdir -p "$seeds/$h" "$work/corpus/$h" "fuzz/crashes/$h"
done

# Files of one format: the corpus (without the suites' reference renderings of other
# formats, which are harmless anyway) and the tests' own data files.
format_files() {
  local pattern=$1
  {
    [ -d "$corpus" ] && find -L "$corpus" -type f -iregex ".*\.\($pattern\)"
    find tests -path '*/data/*' -type f -iregex ".*\.\($pattern\)" 2>/dev/null
  } | sort
}

# Copies files into a seed folder; large files give their first 256 KB (every header,
# marker and metadata block of the corpus lies well inside it).
seed_copy() {
  local dest=$1 f
  while IFS= read -r f; do
    head -c 262144 "$f" >"$dest/$(printf '%s' "$f" | sha1sum | cut -c1-16)"
  done
}

want() { [[ " ${harnesses[*]} " == *" $1 "* ]]; }

[ -d "$corpus" ] || echo "warning: no corpus at $corpus; seeding from the tests only" >&2
want jpeg && format_files 'jpg\|jpeg' | seed_copy "$seeds/jpeg"
want bmp && format_files 'bmp\|dib' | seed_copy "$seeds/bmp"
want png && format_files 'png' | seed_copy "$seeds/png"
# The library readers: the corpus's samples and the tests' fixtures, made here.
lib_fixtures=$work/lib-fixtures
for h in tiff webp heif jp2 raw; do
  if want $h; then
    [ -d "$lib_fixtures" ] || /usr/bin/python3 tests/libformats/make_fixtures.py "$lib_fixtures" ||
      echo "warning: the library-reader fixtures could not be made" >&2
    break
  fi
done
lib_seeds() {
  local pattern=$1
  { format_files "$pattern"; [ -d "$lib_fixtures" ] && find "$lib_fixtures" -type f -iregex ".*\.\($pattern\)"; } |
    sort -u
}
want tiff && lib_seeds 'tif\|tiff' | seed_copy "$seeds/tiff"
want webp && lib_seeds 'webp' | seed_copy "$seeds/webp"
want heif && lib_seeds 'heic\|heif\|avif' | seed_copy "$seeds/heif"
want jp2 && lib_seeds 'jp2\|j2k' | seed_copy "$seeds/jp2"
want raw && lib_seeds 'cr2\|cr3\|dng\|nef\|raf\|rw2' | seed_copy "$seeds/raw"
want gif && format_files 'gif' | seed_copy "$seeds/gif"
want identify && format_files 'jpg\|jpeg\|bmp\|png\|gif' | seed_copy "$seeds/identify"
if want exif; then
  format_files 'jpg\|jpeg\|png' | tr '\n' '\0' | xargs -0 -r python3 fuzz/extract_exif.py "$seeds/exif"
  find tests -path '*/data/*' -type f -iname '*.exif' 2>/dev/null | seed_copy "$seeds/exif"
fi
if want exifwrite; then
  # The same blocks as the EXIF reader's: camera files' APP1 and eXIf payloads.
  format_files 'jpg\|jpeg\|png' | tr '\n' '\0' | xargs -0 -r python3 fuzz/extract_exif.py "$seeds/exifwrite"
fi
# The own readers: the corpus's files of their formats and the seeds built at run time.
own=(pnm tga pcx ico psd)
for h in "${own[@]}"; do
  if want "$h"; then
    python3 fuzz/own_reader_seeds.py "$work/own-seeds"
    break
  fi
done
for entry in 'pnm:ppm\|pgm\|pbm\|pnm\|pam' 'tga:tga' 'pcx:pcx' 'ico:ico\|cur' 'psd:psd\|psb'; do
  h=${entry%%:*}
  want "$h" || continue
  format_files "${entry#*:}" | seed_copy "$seeds/$h"
  cp "$work/own-seeds/$h"/* "$seeds/$h/"
done
if want bufstream; then
  # Any bytes are a valid op sequence; a few files of each format give varied ones.
  format_files 'jpg\|bmp\|png\|gif' | awk 'NR % 25 == 1' | while IFS= read -r f; do
    head -c 600 "$f" >"$seeds/bufstream/$(basename "$f").bin"
  done
fi
if want loadfile; then
  # First byte: the name's extension (0 .jpg, 1 .png, 2 .bmp, 3 .gif, 6 unknown, 7 none).
  # Every fourth file gets a wrong or no extension, so the second attempt by content runs.
  i=0
  for entry in 'jpg\|jpeg:0' 'png:1' 'bmp:2' 'gif:3'; do
    pattern=${entry%:*} ext=${entry#*:}
    while IFS= read -r f; do
      i=$((i + 1))
      e=$ext
      case $((i % 4)) in 1) e=$(((ext + 1) % 4)) ;; 2) e=$((6 + i % 8 / 4)) ;; esac
      out="$seeds/loadfile/$(printf '%s' "$f" | sha1sum | cut -c1-16)"
      { printf "\\x$(printf %02x "$e")"; head -c 262144 "$f"; } >"$out"
    done < <(format_files "$pattern")
  done
fi
if want preset; then
  # Presets of every filter, some values changed, and a few near misses.
  p=$seeds/preset
  printf '{"thumbchain-preset": 1, "filters": []}' >"$p/empty.json"
  printf '{"thumbchain-preset": 1, "filters": [{"filter": "autoenhance", "gamma": 0.35, "saturation": 80}, {"filter": "bcs", "brightness": 20, "contrast": 20, "saturation": 0}, {"filter": "gamma", "gamma": 2.0, "channels": "rgb"}, {"filter": "intensity", "red": 20, "green": 20, "blue": 20}, {"filter": "sharpen", "intensity": 12, "neighbourhood": 4}, {"filter": "blur", "radius": 1.0}, {"filter": "lumsat", "saturation": 0.8, "luminance": 0.5}, {"filter": "temperature", "temperature": 3200}, {"filter": "tint", "amount": 45}]}' >"$p/all.json"
  printf '{"thumbchain-preset": 1, "filters": [{"filter": "tint", "amount": -20}, {"filter": "gamma", "channels": "Br"}]}' >"$p/some.json"
  printf '{"thumbchain-preset": 2, "filters": [{"filter": "blur", "radius": 1e999}]}' >"$p/newer.json"
  printf '{"thumbchain-preset": 1, "filters": [{"filter": "sharpen", "intensity": 12.5, "x": [[[]]]}]}' >"$p/bad.json"
fi
if want filterop; then
  p=$seeds/filterop
  for s in autoenhance:0.35,80 bcs:20,20,0 gamma:2 gamma:1.8,rb intensity:20,20,20 sharpen:12,4 \
           blur:1.0 lumsat:0.8,0.5 temperature:3200 tint:45 resample:1600,-1 "BLUR: +2.5 " \
           tint:99999999999 gamma:2,rr; do
    printf '%s' "$s" >"$p/$(printf '%s' "$s" | sha1sum | cut -c1-16)"
  done
fi

dict_of() {
  case $1 in
    jpeg) echo fuzz/dict/jpeg.dict ;; png) echo fuzz/dict/png.dict ;;
    gif) echo fuzz/dict/gif.dict ;; bmp) echo fuzz/dict/bmp.dict ;;
    exif | exifwrite) echo fuzz/dict/exif.dict ;; *) echo "" ;;
  esac
}

export OMP_NUM_THREADS=1
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=0}
# Leaks inside prebuilt libraries; tests/lsan.supp says which and why.
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp ${LSAN_OPTIONS:-}"
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
mkdir -p "$work/logs"
read -r -a extra <<<"${FUZZ_FLAGS:-}"

# --- replay ----------------------------------------------------------------------------
if [ "$mode" = replay ]; then
  failed=()
  for h in "${harnesses[@]}"; do
    log=$work/logs/replay-$h.log
    n=$(find "$seeds/$h" "fuzz/crashes/$h" -type f | wc -l)
    # A generous timeout: replay looks for crashes and hangs, not for speed.
    if "$build/fuzz/fuzz_$h" -runs=0 -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=1024 \
        "${extra[@]}" "$seeds/$h" "fuzz/crashes/$h" >"$log" 2>&1; then
      echo "replay $h: $n inputs, ok"
    else
      echo "replay $h: FAILED (see $log)"
      tail -n 30 "$log"
      failed+=("$h")
    fi
  done
  [ ${#failed[@]} -eq 0 ] || { echo "replay failed: ${failed[*]}" >&2; exit 1; }
  exit 0
fi

# --- fuzz ------------------------------------------------------------------------------
fuzz_one() {
  local h=$1 log=$work/logs/$1.log dict
  dict=$(dict_of "$h")
  local args=(-max_total_time="$seconds" -timeout=1 -rss_limit_mb=2048 -malloc_limit_mb=512
              -artifact_prefix="fuzz/crashes/$h/" -print_final_stats=1)
  [ -n "$dict" ] && args+=(-dict="$dict")
  local rc=0
  "$build/fuzz/fuzz_$h" "${args[@]}" "${extra[@]}" "$work/corpus/$h" "$seeds/$h" >"$log" 2>&1 || rc=$?
  echo $rc >"$work/logs/$h.rc"
}

echo "fuzzing ${harnesses[*]} for ${seconds}s each, $jobs at a time"
for h in "${harnesses[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  rm -f "$work/logs/$h.rc"
  fuzz_one "$h" &
done
wait

# A seed that fails by itself is a copy of a corpus or fixture file: it is replayed from
# the seeds anyway and must not be committed from fuzz/crashes/, so it moves aside.
for h in "${harnesses[@]}"; do
  seen=$(find "$seeds/$h" -type f -exec sha1sum {} + | cut -c1-40 | sort -u)
  for f in "fuzz/crashes/$h"/*; do
    [ -f "$f" ] || continue
    if grep -qx "$(sha1sum <"$f" | cut -c1-40)" <<<"$seen"; then
      mkdir -p "$work/seed-crashes/$h"
      mv "$f" "$work/seed-crashes/$h/"
      echo "$h: a seed itself fails: $work/seed-crashes/$h/$(basename "$f")"
    fi
  done
done

status=0
printf '%-10s %12s %8s  %s\n' harness executions corpus result
for h in "${harnesses[@]}"; do
  log=$work/logs/$h.log
  if [ "$(cat "$work/logs/$h.rc" 2>/dev/null)" = 0 ]; then result=ok; else result="FINDING (see $log)"; status=1; fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  # Fork mode (FUZZ_FLAGS=-fork=N) prints running totals instead: "#123456: cov: ...".
  [ -n "$execs" ] || execs=$(sed -n 's/^#\([0-9]*\): .*/\1/p' "$log" | tail -n 1)
  size=$(find "$work/corpus/$h" -type f | wc -l)
  printf '%-10s %12s %8s  %s\n' "$h" "${execs:-?}" "$size" "$result"
  [ "$result" = ok ] || grep -m 3 -E 'ERROR|SUMMARY|Test unit written' "$log" | sed 's/^/    /'
done
exit $status
