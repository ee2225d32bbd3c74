#!/bin/bash
# Phone book lookup and matcher figures, each next to its anchors from the same run, their
# repetitions interleaved in random order (Google Benchmark's random interleaving), so that
# a change of the machine's load reaches a figure and its anchors alike: LookupCaller
# against reading the same file into a buffer and against that read plus one memchr per
# line (in process), and against `cat` and `grep -c ';'` as processes (their start, timed
# on an empty book in the same rounds, subtracted); the matcher's worst shapes against the
# plain recursion; a lookup in a book of the worst shape. Printed: the median of the
# repetitions and their spread (half the interquartile range, in % of the median).
#   bench/lookup.sh BUILD_DIR [--quick]     (--quick: no 5,000,000-line book, fewer rounds)
# Exits with 1, naming the figure, when a figure could not be measured.
set -euo pipefail

build=${1:?usage: bench/lookup.sh BUILD_DIR [--quick]}
quick=${2:-}
bench="$build/bin/phonebook_bench"
[ -x "$bench" ] || { echo "FAILED: phone book figures: no $bench (build phonebook_bench)"; exit 1; }

books=$(mktemp -d /tmp/phonebook-lookup-XXXXXX)
trap 'rm -rf "$books"' EXIT

sizes="1000 10000 100000 1000000 5000000"
rounds=11
match_rounds=9
if [ "$quick" = --quick ]; then
  sizes="1000 100000 1000000"
  rounds=5
  match_rounds=5
fi
alternatives=$(echo "$sizes" | tr ' ' '|')
filter="BM_(ReadFloor|ReadMemchr|LookupCaller|Process/cat|Process/grep)/(0|$alternatives)\$"

run() {
  PHONEBOOK_BENCH_DIR=$books "$bench" --benchmark_format=csv --benchmark_min_time=0.05 \
    --benchmark_enable_random_interleaving=true "$@" 2>"$books/errors"
}
run --benchmark_filter="$filter" --benchmark_repetitions=$rounds >"$books/lookup.csv" ||
  { echo "FAILED: lookup figures: phonebook_bench: $(head -c 300 "$books/errors")"; exit 1; }
run --benchmark_filter='BM_(MatchNumberPattern|ReferenceMatch|AdversarialBook)' \
  --benchmark_repetitions=$match_rounds >"$books/match.csv" ||
  { echo "FAILED: matcher figures: phonebook_bench: $(head -c 300 "$books/errors")"; exit 1; }

# "median spread" of the repetitions of a benchmark, real time in ms or us; "- -" when it
# has none (a benchmark that skipped itself).
stats() {
  awk -F, -v name="\"$2\"" -v want="$3" '
    $1 == name && $9 != "true" { t = $3; u = $5; gsub(/"/, "", u)
      if (u == "ns") t /= 1e3; else if (u == "ms") t *= 1e3; else if (u == "s") t *= 1e6
      if (want == "ms") t /= 1e3
      print t }' "$1" | sort -g | awk '
    { v[n++] = $1 }
    function q(p,   i, k) { i = p * (n - 1); k = int(i); return v[k] + (i > k ? (v[k + 1] - v[k]) * (i - k) : 0) }
    END {
      if (n == 0) { print "- -"; exit }
      m = q(0.5); printf "%.4f %.0f\n", m, (m > 0 ? (q(0.75) - q(0.25)) / 2 / m * 100 : 0) }'
}
failed=""
# Sets med and spr for a benchmark; one that must be there and is not fails the run at
# the end (optional: a benchmark that may be skipped, the recursion's).
med="" spr=""
measure() {
  local got
  got=$(stats "$1" "$2" "$3")
  med=${got% *}
  spr=${got#* }
  if [ "$med" = - ] && [ "${4:-}" != optional ]; then failed+=" $2"; fi
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b + 0 > 0) printf "%.2f", a / b; else printf "-" }'; }
minus() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f", a - b }'; }

measure "$books/lookup.csv" "BM_Process/cat/0" ms; cat_start=$med
measure "$books/lookup.csv" "BM_Process/grep/0" ms; grep_start=$med
echo "Lookup of a number that matches no line (the whole book is read), against its anchors:"
echo "$rounds interleaved rounds each; median in ms and spread (+-% of it, half the"
echo "interquartile range). cat and grep -c ';' as processes, their start (an empty book:"
echo "cat $cat_start ms, grep $grep_start ms) subtracted. memchr: the read plus one memchr per line."
printf '%9s %11s %13s %13s %13s %6s %7s %13s %6s %13s %6s %7s\n' lines bytes read memchr \
  lookup /read /memchr cat /cat grep /grep ns/line
for lines in $sizes; do
  bytes=$(stat -c %s "$books/book-$lines.txt")
  measure "$books/lookup.csv" "BM_ReadFloor/$lines" ms; rd=$med rds=$spr
  measure "$books/lookup.csv" "BM_ReadMemchr/$lines" ms; mc=$med mcs=$spr
  measure "$books/lookup.csv" "BM_LookupCaller/$lines" ms; lk=$med lks=$spr
  measure "$books/lookup.csv" "BM_Process/cat/$lines" ms; ct=$med cts=$spr
  measure "$books/lookup.csv" "BM_Process/grep/$lines" ms; gr=$med grs=$spr
  ct=$(minus "$ct" "$cat_start")
  gr=$(minus "$gr" "$grep_start")
  per_line=$(awk -v t="$lk" -v n="$lines" 'BEGIN { printf "%.1f", t * 1e6 / n }')
  printf '%9s %11s %8s +-%2s%% %8s +-%2s%% %8s +-%2s%% %6s %7s %8s +-%2s%% %6s %8s +-%2s%% %6s %7s\n' \
    "$lines" "$bytes" "$rd" "$rds" "$mc" "$mcs" "$lk" "$lks" "$(ratio "$lk" "$rd")" \
    "$(ratio "$lk" "$mc")" "$ct" "$cts" "$(ratio "$lk" "$ct")" "$gr" "$grs" \
    "$(ratio "$lk" "$gr")" "$per_line"
  if [ "$lines" = 1000000 ]; then one_million=$(ratio "$lk" "$rd"); fi
done
echo "(cat and grep: the spread is that of the whole process, before the start is subtracted;"
echo "a difference near 0 means the book costs them no more than their start.)"
echo "Goal: lookup of 1,000,000 lines within 3 x read: $one_million x," \
  "$(awk -v r="$one_million" 'BEGIN { print ((r + 0 > 0 && r <= 3) ? "met" : "NOT met") }')."

echo
echo "Matcher, worst shapes: $match_rounds interleaved rounds, median in us (+-% spread);" \
  "goal: each under 2 us."
shapes=(
  "'*' + 127 ones + '2' against 254 ones"
  "'*' + 254 ones + '2*' (257 bytes) against 255 ones"
  "'*' + 127 'a' + 'b' against 254 'A' (letters)"
  "'1*' + 126 ones + '2' against 254 ones (leading literal)"
  "'*1*1...*1*2*' (257 bytes, 129 stars) against 255 ones"
  "63 x '*1', then '*' + 127 ones + '2' (256 bytes) against 255 ones"
  "two runs of 126 ones, each + '2*' (257 bytes) against 255 ones"
)
printf '  %-68s %16s %16s %7s\n' shape matcher recursion ratio
worst=0
for i in "${!shapes[@]}"; do
  measure "$books/match.csv" "BM_MatchNumberPattern/$i" us; mt=$med mts=$spr
  measure "$books/match.csv" "BM_ReferenceMatch/$i" us optional; rf=$med rfs=$spr
  worst=$(awk -v a="$worst" -v b="$mt" 'BEGIN { print ((b > a) ? b : a) }')
  if [ "$rf" = - ]; then recursion="not run"; else recursion="$rf +-$rfs%"; fi
  printf '  %-68s %9s +-%2s%% %16s %7s\n' "${shapes[$i]}" "$mt" "$mts" "$recursion" \
    "$(ratio "$mt" "$rf")"
done
echo "  (the recursion is not run where it would try every place for each of 64 or more stars)"
echo "  Worst shape $worst us: $(awk -v w="$worst" 'BEGIN { print ((w < 2) ? "met" : "NOT met") }')."
echo
measure "$books/match.csv" BM_AdversarialBook ms; adv=$med advs=$spr
echo "Lookup in a 1,000-line book of '*' + 127 ones + '2;Name' lines, caller of 254 ones:" \
  "$adv ms +-$advs% (goal: under 10 ms:" \
  "$(awk -v t="$adv" 'BEGIN { print ((t + 0 > 0 && t < 10) ? "met" : "NOT met") }'))"
if [ -n "$failed" ]; then
  echo "FAILED: phone book figures not measured:$failed"
  exit 1
fi
