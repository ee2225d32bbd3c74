#!/bin/bash
# Phone book lookup and matcher figures, each next to its anchor from the same run:
# LookupCaller against reading the same file into a buffer (in process), `cat` and
# `grep -c ';'` (their process start subtracted); the matcher's worst shapes against the
# plain recursion; a lookup in a book of the worst shape.
#   bench/lookup.sh BUILD_DIR [--quick]     (--quick: no 5,000,000-line book, fewer runs)
set -euo pipefail

build=${1:?usage: bench/lookup.sh BUILD_DIR [--quick]}
quick=${2:-}
bench="$build/bin/phonebook_bench"
[ -x "$bench" ] || { echo "no $bench: build the phonebook_bench target first" >&2; exit 1; }

books=$(mktemp -d /tmp/phonebook-lookup-XXXXXX)
trap 'rm -rf "$books"' EXIT

sizes="1000 10000 100000 1000000 5000000"
repetitions=5
runs=10
if [ "$quick" = --quick ]; then
  sizes="1000 100000 1000000"
  repetitions=3
  runs=5
fi
filter="BM_(ReadFloor|LookupCaller)/($(echo "$sizes" | tr ' ' '|'))\$"

# The benchmark writes the phone books into $books and leaves them there for cat and grep.
PHONEBOOK_BENCH_DIR=$books "$bench" --benchmark_filter="$filter" --benchmark_format=csv \
  --benchmark_repetitions=$repetitions --benchmark_report_aggregates_only=true \
  2>/dev/null >"$books/lookup.csv"
PHONEBOOK_BENCH_DIR=$books "$bench" --benchmark_filter='BM_(MatchNumberPattern|ReferenceMatch|AdversarialBook)' \
  --benchmark_format=csv --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
  2>/dev/null >"$books/match.csv"

# The median of the repetitions of a benchmark, real time in the given unit (ms or us).
median() {
  awk -F, -v name="\"$2_median\"" -v want="$3" '
    $1 == name { t = $3; u = $5; gsub(/"/, "", u)
      if (u == "ns") t /= 1e3; else if (u == "ms") t *= 1e3; else if (u == "s") t *= 1e6
      if (want == "ms") t /= 1e3
      printf "%.3f", t; found = 1 }
    END { if (!found) printf "-" }' "$1"
}

# Best of several runs, in milliseconds, process start included. grep's output goes to a
# file because grep stops at the first match when it writes to /dev/null.
best_ms() {
  local count=$1 best="" start end took
  shift
  for _ in $(seq "$count"); do
    start=$(date +%s%N)
    "$@" >"$books/out" || true  # grep -c finds nothing in the empty file
    end=$(date +%s%N)
    took=$((end - start))
    if [ -z "$best" ] || [ "$took" -lt "$best" ]; then best=$took; fi
  done
  awk -v ns="$best" 'BEGIN { printf "%.3f", ns / 1e6 }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b != "~0" && b > 0) printf "%.2f", a / b; else printf "-" }'; }
# A difference within the noise of the process start reads as "~0" (and its ratio as "-").
minus() { awk -v a="$1" -v b="$2" 'BEGIN { if (a - b >= 0.01) printf "%.3f", a - b; else printf "~0" }'; }

: >"$books/empty.txt"
cat_start=$(best_ms 20 cat "$books/empty.txt")
grep_start=$(best_ms 20 grep -c ';' "$books/empty.txt")
echo "Lookup of a number that matches no line (the whole book is read), medians of" \
  "$repetitions runs in process;"
echo "cat and grep -c ';': best of $runs runs, their process start (an empty file:" \
  "cat $cat_start ms, grep $grep_start ms) subtracted. Times in ms."
printf '%10s %11s %8s %9s %7s %8s %7s %8s %7s %8s\n' lines bytes "read" lookup "/read" \
  cat "/cat" grep "/grep" "ns/line"
for lines in $sizes; do
  book="$books/book-$lines.txt"
  bytes=$(stat -c %s "$book")
  floor_ms=$(median "$books/lookup.csv" "BM_ReadFloor/$lines" ms)
  lookup_ms=$(median "$books/lookup.csv" "BM_LookupCaller/$lines" ms)
  cat_ms=$(minus "$(best_ms "$runs" cat "$book")" "$cat_start")
  grep_ms=$(minus "$(best_ms "$runs" grep -c ';' "$book")" "$grep_start")
  per_line=$(awk -v t="$lookup_ms" -v n="$lines" 'BEGIN { printf "%.1f", t * 1e6 / n }')
  printf '%10s %11s %8s %9s %7s %8s %7s %8s %7s %8s\n' "$lines" "$bytes" "$floor_ms" \
    "$lookup_ms" "$(ratio "$lookup_ms" "$floor_ms")" "$cat_ms" "$(ratio "$lookup_ms" "$cat_ms")" \
    "$grep_ms" "$(ratio "$lookup_ms" "$grep_ms")" "$per_line"
done
echo "Goal: lookup of 1,000,000 lines within 3 x read, the same ns/line at every size."

echo
echo "Matcher, worst shapes (medians of 3 runs, us); goal: each under 2 us."
shapes=(
  "'*' + 127 ones + '2' against 254 ones"
  "'*' + 254 ones + '2*' (257 bytes) against 255 ones"
  "'*' + 127 'a' + 'b' against 254 'A' (letters)"
  "'1*' + 126 ones + '2' against 254 ones (leading literal)"
  "'*1*1...*1*2*' (257 bytes, 129 stars) against 255 ones"
  "63 x '*1', then '*' + 127 ones + '2' (256 bytes) against 255 ones"
  "two runs of 126 ones, each + '2*' (257 bytes) against 255 ones"
)
printf '  %-68s %10s %10s\n' shape matcher recursion
for i in "${!shapes[@]}"; do
  printf '  %-68s %10s %10s\n' "${shapes[$i]}" "$(median "$books/match.csv" "BM_MatchNumberPattern/$i" us)" \
    "$(median "$books/match.csv" "BM_ReferenceMatch/$i" us | sed 's/^-$/not run/')"
done
echo "  (the recursion is not run where it would try every place for each of 64 or more stars)"
echo
echo "Lookup in a 1,000-line book of '*' + 127 ones + '2;Name' lines, caller of 254 ones:" \
  "$(median "$books/match.csv" BM_AdversarialBook ms) ms (goal: under 10 ms)"
