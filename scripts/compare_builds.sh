#!/usr/bin/env bash
# Runs the thumbchain-cli of two builds over every file of the corpus and reports every
# file whose output differs: the written image (.pam, which keeps the alpha channel), the
# --params JSON, the exit status and the error text, once as loaded and once with --native.
#   scripts/compare_builds.sh BUILD_A BUILD_B [CORPUS]
# Exit status: 0 identical, 1 differences, 2 usage.
set -euo pipefail
if [ $# -lt 2 ]; then
  echo "usage: $0 BUILD_A BUILD_B [CORPUS]" >&2
  exit 2
fi
cd "$(dirname "$0")/.."
a=$(realpath "$1")/thumbchain-cli
b=$(realpath "$2")/thumbchain-cli
corpus=$(realpath "${3:-../shared/corpus}")
for cli in "$a" "$b"; do
  [ -x "$cli" ] || { echo "no executable $cli" >&2; exit 2; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One run: stdout (the JSON), stderr and the status into files, the image beside them.
run_one() {
  local cli=$1 file=$2 mode=$3 out=$4
  local flags=(--params)
  [ "$mode" = native ] && flags+=(--native)
  local status=0
  "$cli" "${flags[@]}" "$file" "$out.pam" >"$out.json" 2>"$out.err" || status=$?
  echo "$status" >"$out.status"
}
export -f run_one

list="$work/files"
find "$corpus" -type f ! -name 'README*' | sort >"$list"
n=0
while IFS= read -r file; do
  n=$((n + 1))
  for mode in plain native; do
    printf '%s\0%s\0%s\0%s\0' "$a" "$file" "$mode" "$work/a.$n.$mode"
    printf '%s\0%s\0%s\0%s\0' "$b" "$file" "$mode" "$work/b.$n.$mode"
  done
done <"$list" | xargs -0 -n 4 -P "${COMPARE_JOBS:-3}" bash -c 'run_one "$@"' _

diffs=0
n=0
while IFS= read -r file; do
  n=$((n + 1))
  for mode in plain native; do
    for part in pam json err status; do
      fa="$work/a.$n.$mode.$part" fb="$work/b.$n.$mode.$part"
      if [ -e "$fa" ] || [ -e "$fb" ]; then
        if ! cmp -s "$fa" "$fb"; then
          echo "differs: ${file#"$corpus"/} ($mode, $part)"
          diffs=$((diffs + 1))
        fi
      fi
    done
  done
done <"$list"
echo "$n files, $diffs differences"
[ "$diffs" -eq 0 ]
