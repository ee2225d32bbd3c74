#!/bin/bash
# Phone book lookup against grep: times `grep -c ';'` and LookupCaller on the same
# generated phone books, then the matcher's worst case. Usage: bench/lookup.sh BUILD_DIR
set -euo pipefail

build=${1:?usage: bench/lookup.sh BUILD_DIR}
bench="$build/bin/phonebook_bench"
[ -x "$bench" ] || { echo "no $bench: build the phonebook_bench target first" >&2; exit 1; }

books=$(mktemp -d /tmp/phonebook-lookup-XXXXXX)
trap 'rm -rf "$books"' EXIT

# The benchmark writes the phone books into $books and leaves them there for grep.
PHONEBOOK_BENCH_DIR=$books "$bench" --benchmark_filter=BM_LookupCaller \
  --benchmark_format=csv --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  2>/dev/null >"$books/lookup.csv"

# Best of several runs, in milliseconds; a run includes grep's start-up. The output goes
# to a file because grep stops at the first match when it writes to /dev/null.
best_ms() {
  local runs=$1 best="" start end took
  shift
  for _ in $(seq "$runs"); do
    start=$(date +%s%N)
    "$@" >"$books/out" || true  # grep -c finds nothing in the empty file
    end=$(date +%s%N)
    took=$((end - start))
    if [ -z "$best" ] || [ "$took" -lt "$best" ]; then best=$took; fi
  done
  awk -v ns="$best" 'BEGIN { printf "%.3f", ns / 1e6 }'
}

: >"$books/empty.txt"
startup=$(best_ms 20 grep -c ';' "$books/empty.txt")
echo "machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')"
echo "grep start-up (empty file): $startup ms"
printf '%-10s %12s %12s %14s %16s\n' lines bytes "grep ms" "lookup ms" "lookup/grep"
for lines in 1000 100000 1000000; do
  book="$books/book-$lines.txt"
  bytes=$(stat -c %s "$book")
  grep_ms=$(best_ms 10 grep -c ';' "$book")
  # The median of the repetitions, real time, converted to ms from the reported unit.
  lookup_ms=$(awk -F, -v name="\"BM_LookupCaller/${lines}_median\"" '
    $1 == name { t = $3; u = $5; gsub(/"/, "", u)
      if (u == "ns") t /= 1e6; else if (u == "us") t /= 1e3; else if (u == "s") t *= 1e3
      printf "%.3f", t }' "$books/lookup.csv")
  printf '%-10s %12s %12s %14s %16s\n' "$lines" "$bytes" "$grep_ms" "$lookup_ms" \
    "$(awk -v a="$lookup_ms" -v b="$grep_ms" 'BEGIN { printf "%.2f", a / b }')"
done

echo
echo "matcher against 38 ones: \"*1*1...*2\" with N stars (the recursion only up to 6),"
echo "and \"*\" + 19 ones + \"2\" (restarts)"
"$bench" --benchmark_filter='BM_(MatchNumberPattern|ReferenceMatch)' 2>/dev/null |
  grep -E '^BM_'
