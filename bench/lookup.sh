#!/bin/bash
# Phone book lookup and matcher figures, each next to its anchors from the same run:
# LookupCaller against reading the same file into a buffer and against that read plus one
# memchr per line (in process), and against `cat` and `grep -c ';'` as processes (their
# start, timed on an empty book in the same round, subtracted), all in rounds: in each
# round every size has the lookup and its anchors one after the other, so each ratio is
# taken within its round and a change of the machine's load reaches both sides. Then
# the matcher's worst shapes against the plain recursion (Google Benchmark, repetitions
# in random interleaved order) and a lookup in a book of the worst shape. Printed: the
# median of the rounds and their spread (half the interquartile range, in % of the
# median), and the median and range of the ratios per round.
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
rounds=21
match_rounds=9
if [ "$quick" = --quick ]; then
  sizes="1000 100000 1000000"
  rounds=7
  match_rounds=5
fi

# shellcheck disable=SC2086  # the sizes are words
PHONEBOOK_BENCH_DIR=$books "$bench" --rounds $rounds $sizes >"$books/rounds.txt" \
  2>"$books/errors" ||
  { echo "FAILED: lookup figures: phonebook_bench --rounds: $(tail -c 300 "$books/errors")"; exit 1; }
PHONEBOOK_BENCH_DIR=$books "$bench" --benchmark_format=csv --benchmark_min_time=0.05 \
  --benchmark_enable_random_interleaving=true --benchmark_repetitions=$match_rounds \
  --benchmark_filter='BM_(MatchNumberPattern|ReferenceMatch|AdversarialBook)' \
  >"$books/match.csv" 2>"$books/errors" ||
  { echo "FAILED: matcher figures: phonebook_bench: $(tail -c 300 "$books/errors")"; exit 1; }

echo "Lookup of a number that matches no line (the whole book is read), against its anchors"
echo "in $rounds rounds; median in ms and spread (+-% of it, half the interquartile range);"
echo "memchr: the read plus one memchr per line; cat and grep -c ';' as processes, their start"
echo "(the same program on an empty book, in the same round) subtracted. Ratios: the lookup's"
echo "time over the anchor's, per round: median (lowest to highest)."
for lines in $sizes; do echo "$lines $(stat -c %s "$books/book-$lines.txt")"; done >"$books/bytes.txt"
failed=""
awk -v rounds=$rounds -v sizes="$sizes" '
  function sort(a, n,   i, j, t) {
    for (i = 1; i < n; i++) { t = a[i]; for (j = i - 1; j >= 0 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
  }
  function quantile(a, n, p,   i, k) {
    i = p * (n - 1); k = int(i); return a[k] + (i > k ? (a[k + 1] - a[k]) * (i - k) : 0)
  }
  # "median +-spread%" of what at size over the rounds.
  function figure(size, what,   a, n, r, m) {
    n = 0
    for (r = 1; r <= rounds; r++) if ((r, size, what) in t) a[n++] = t[r, size, what]
    if (n < rounds) { missing = missing " " what "/" size; return "-" }
    sort(a, n); m = quantile(a, n, 0.5); med[size, what] = m
    return sprintf("%8.4f +-%2.0f%%", m, m > 0 ? (quantile(a, n, 0.75) - quantile(a, n, 0.25)) / 2 / m * 100 : 0)
  }
  # The ratio lookup / what per round, its median and range.
  function ratio(size, what, start,   a, n, r, d) {
    n = 0
    for (r = 1; r <= rounds; r++) {
      d = t[r, size, what] - (start == "" ? 0 : t[r, size, start])
      if (d > 0) a[n++] = t[r, size, "lookup"] / d
    }
    if (n == 0) return "-"
    sort(a, n); last[size, what] = quantile(a, n, 0.5)
    return sprintf("%5.2f (%.2f-%.2f)", quantile(a, n, 0.5), a[0], a[n - 1])
  }
  FILENAME ~ /bytes/ { bytes[$1] = $2; next }
  { t[$1, $2, $3] = $4 }
  END {
    printf "%9s %11s %14s %14s %14s %14s %14s %17s %17s %17s %17s %7s\n", "lines", "bytes", "read", "memchr", "lookup", "cat", "grep", "/read", "/memchr", "/cat", "/grep", "ns/line"
    n = split(sizes, list, " ")
    for (i = 1; i <= n; i++) {
      s = list[i]
      rd = figure(s, "read"); mc = figure(s, "memchr"); lk = figure(s, "lookup")
      ct = figure(s, "cat"); gr = figure(s, "grep"); figure(s, "cat0"); figure(s, "grep0")
      printf "%9s %11s %14s %14s %14s %14s %14s %17s %17s %17s %17s %7.1f\n", s, bytes[s], rd, mc, lk, ct, gr,
        ratio(s, "read", ""), ratio(s, "memchr", ""), ratio(s, "cat", "cat0"), ratio(s, "grep", "grep0"),
        med[s, "lookup"] * 1e6 / s
    }
    printf "(cat and grep: their whole time, start included; the start, on an empty book: cat %.3f ms, grep %.3f ms)\n", med[list[1], "cat0"], med[list[1], "grep0"]
    r = last[1000000, "read"]
    printf "Goal: lookup of 1,000,000 lines within 3 x read: %.2f x, %s.\n", r, (r > 0 && r <= 3) ? "met" : "NOT met"
    if (missing != "") { print "FAILED: lookup figures not measured:" missing; exit 1 }
  }' "$books/bytes.txt" "$books/rounds.txt" || failed+=" lookup"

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
