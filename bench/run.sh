#!/usr/bin/env bash
# Benchmarks resort side by side with the I/O floor (five cat copies), the same job done by
# standard tools (paste | sort | awk), and, at small N, the N-pass selection ranking; resort runs
# with all CPUs and pinned to two and to one (taskset), and at the largest N also on scores that
# are all distinct, in long exponent forms. Then it prints each target with its measured value.
#   bench/run.sh [BUILD_DIR]         tables on a tmpfs (/dev/shm)
#   BENCH_DIR=/var/tmp bench/run.sh  tables on a disk-backed directory, where fsyncs cost time
# Environment: ROUNDS (default 7), SIZES (default "250000 1000000"), SMALL (default "1000 2000").
set -euo pipefail
build=$(realpath "${1:-build}")
for tool in resort resort_generate resort_selection; do
  [ -x "$build/$tool" ] || { echo "build $build/$tool first (cmake --build $build)" >&2; exit 2; }
done
rounds=${ROUNDS:-7}
sizes=${SIZES-"250000 1000000"}
small=${SMALL-"1000 2000"}
base=${BENCH_DIR:-/dev/shm}
root=$(mktemp -d "$base/resort-bench-XXXXXX")
trap 'rm -rf "$root"' EXIT
tables=(winners scores modscore numgames winnum)
news=(nwin nscores nmod nnumg nnwin)

# One timed run of a contestant in a fresh copy of the unsorted input: "seconds peak-KB".
restore() {
  rm -rf "$root/work" && mkdir -p "$root/work/quorel" && cp -r "$root/input/quorel/stat" "$root/work/quorel/"
  sync -f "$root/work" 2>/dev/null || true
}

contestant_resort() { "$build/resort"; }
contestant_resort2() { taskset -c "$two_cpus" "$build/resort"; }
contestant_resort1() { taskset -c "$one_cpu" "$build/resort"; }
contestant_cat() {
  local s=quorel/stat
  cat $s/winners.txt > $s/nwin.txt
  cat $s/scores.txt > $s/nscores.txt
  cat $s/modscore.txt > $s/nmod.txt
  cat $s/numgames.txt > $s/nnumg.txt
  cat $s/winnum.txt > $s/nnwin.txt
}
contestant_tools() {
  local s=quorel/stat
  paste -d '\t' $s/scores.txt $s/winners.txt $s/modscore.txt $s/numgames.txt $s/winnum.txt |
    tr -d '\r' | LC_ALL=C sort -s -t "$(printf '\t')" -k1,1gr |
    awk -F '\t' -v s=$s '{ printf "%s\r\n", $1 > (s "/nscores.txt"); printf "%s\r\n", $2 > (s "/nwin.txt");
      printf "%s\r\n", $3 > (s "/nmod.txt"); printf "%s\r\n", $4 > (s "/nnumg.txt");
      printf "%s\r\n", $5 > (s "/nnwin.txt") }'
}
contestant_selection() { "$build/resort_selection"; }
export -f contestant_resort contestant_resort2 contestant_resort1 contestant_cat contestant_tools \
  contestant_selection
# The first two CPUs this process may run on.
cpus=$(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' |
  awk -F- '{ if (NF == 2) for (i = $1; i <= $2; i++) print i; else print $1 }' | head -n 2)
one_cpu=$(echo "$cpus" | sed -n 1p)
two_cpus=$(echo "$cpus" | paste -sd,)
export build one_cpu two_cpus

time_one() {
  local name=$1 out
  restore
  out=$(cd "$root/work" && /usr/bin/time -f '%e %M' -o "$root/usage" bash -c "set -e
    start=\$(date +%s%N); contestant_$name; end=\$(date +%s%N); echo \$(( (end - start) / 1000 ))" )
  echo "$out $(cut -d' ' -f2 "$root/usage")"  # microseconds, peak KB
}

# The sorted tables of a contestant must be resort's, byte for byte.
check_same() {
  local name=$1 i
  restore
  (cd "$root/work" && "$build/resort")
  mkdir -p "$root/expected" && for t in "${tables[@]}"; do cp "$root/work/quorel/stat/$t.txt" "$root/expected/"; done
  restore
  (cd "$root/work" && "contestant_$name")
  for i in 0 1 2 3 4; do
    cmp -s "$root/work/quorel/stat/${news[$i]}.txt" "$root/expected/${tables[$i]}.txt" ||
      { echo "$name gives other bytes than resort for ${tables[$i]}.txt" >&2; exit 1; }
  done
}

div() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f", a / b }'; }
median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

bench_size() {
  local n=$1 kind=$2; shift 2
  local contestants=("$@") name round
  rm -rf "$root/input" && mkdir -p "$root/input/quorel/stat"
  "$build/resort_generate" "$n" "$root/input" 1 "$kind"
  local bytes
  bytes=$(cat "$root"/input/quorel/stat/*.txt | wc -c)
  for name in "${contestants[@]}"; do
    case $name in resort*|cat) ;; *) check_same "$name" ;; esac
  done
  rm -f "$root"/times.*
  # The standard tools keep one CPU busy for seconds, and the runs just after them are slower
  # for seconds more (measured: resort about 150 ms instead of 120 ms at a million players):
  # they are timed after the interleaved rounds of the others.
  local interleaved=() name_
  for name_ in "${contestants[@]}"; do [ "$name_" = tools ] || interleaved+=("$name_"); done
  for ((round = 0; round < rounds; round++)); do
    for name in "${interleaved[@]}"; do time_one "$name" >> "$root/times.$name"; done
  done
  if [[ " ${contestants[*]} " == *" tools "* ]]; then
    for ((round = 0; round < rounds; round++)); do time_one tools >> "$root/times.tools"; done
  fi
  local floor res
  floor=$(cut -d' ' -f1 "$root/times.cat" | median)
  res=$(cut -d' ' -f1 "$root/times.resort" | median)
  printf '\nN = %s players (%s scores), %s bytes of tables, %s rounds, in %s\n' "$n" "$kind" "$bytes" \
    "$rounds" "$base"
  printf '%-34s %12s %14s %12s\n' contestant "median ms" "x five cats" "peak KB"
  for name in "${contestants[@]}"; do
    local t m
    t=$(cut -d' ' -f1 "$root/times.$name" | median)
    m=$(cut -d' ' -f2 "$root/times.$name" | sort -n | tail -1)
    printf '%-34s %12.1f %14.2f %12s\n' "$(label "$name")" "$(div "$t" 1000)" "$(div "$t" "$floor")" "$m"
  done
  local peak
  peak=$(cut -d' ' -f2 "$root/times.resort" | sort -n | tail -1)
  for name in "${contestants[@]}"; do
    echo "$n $kind $name $(cut -d' ' -f1 "$root/times.$name" | median)" >> "$root/results"
  done
  echo "$n $kind peak $peak $(( (bytes + 48 * n) / 1024 ))" >> "$root/results"
}

label() {
  case $1 in
    resort) echo "resort, all CPUs" ;;
    resort2) echo "resort, 2 CPUs ($two_cpus)" ;;
    resort1) echo "resort, 1 CPU ($one_cpu)" ;;
    cat) echo "five cat copies (I/O floor)" ;;
    tools) echo "paste | sort -s -k1,1gr | awk" ;;
    selection) echo "N-pass selection (old ranking)" ;;
  esac
}

echo "machine: $(lscpu | sed -n 's/^Model name: *//p'), $(nproc) CPUs for this process, $(uname -r)"
for n in $small; do bench_size "$n" ties resort resort1 cat tools selection; done
for n in $sizes; do bench_size "$n" ties resort resort2 resort1 cat tools; done
set -- $sizes
largest=${*: -1}
[ -n "$largest" ] && bench_size "$largest" distinct resort resort1 cat

# Each target with what was measured.
result() { awk -v n="$1" -v k="$2" -v c="$3" '$1 == n && $2 == k && $3 == c { print $4 }' "$root/results"; }
target() {  # what, measured, bound, "le" or "ge"
  local verdict
  verdict=$(awk -v m="$2" -v b="$3" -v how="$4" 'BEGIN { print (how == "le" ? m <= b : m >= b) ? "met" : "NOT met" }')
  printf '%-58s %10.2f  (target %s %s)  %s\n' "$1" "$2" "$([ "$4" = le ] && echo '<=' || echo '>=')" "$3" "$verdict"
}
echo
echo "targets"
if [ -n "$largest" ]; then
  n=$largest
  floor=$(result "$n" ties cat)
  target "N=$n, all CPUs, x five cats" "$(div "$(result "$n" ties resort)" "$floor")" 2 le
  target "N=$n, 2 CPUs, x five cats" "$(div "$(result "$n" ties resort2)" "$floor")" 3.5 le
  target "N=$n, 1 CPU, x five cats" "$(div "$(result "$n" ties resort1)" "$floor")" 6 le
  target "N=$n, times faster than paste | sort | awk" \
    "$(div "$(result "$n" ties tools)" "$(result "$n" ties resort)")" 40 ge
  peak=$(awk -v n="$n" '$1 == n && $2 == "ties" && $3 == "peak" { print $4 }' "$root/results")
  budget=$(awk -v n="$n" '$1 == n && $2 == "ties" && $3 == "peak" { print $5 }' "$root/results")
  target "N=$n, peak KB / (tables + 48 B a player)" "$(div "$peak" "$budget")" 1 le
  target "N=$n, all-distinct time / many-ties time, all CPUs" \
    "$(div "$(result "$n" distinct resort)" "$(result "$n" ties resort)")" 1.5 le
  target "N=$n, all-distinct time / many-ties time, 1 CPU" \
    "$(div "$(result "$n" distinct resort1)" "$(result "$n" ties resort1)")" 1.5 le
  if [ $# -ge 2 ]; then
    target "time($n) / time($1), all CPUs" "$(div "$(result "$n" ties resort)" "$(result "$1" ties resort)")" 4.2 le
  fi
fi
for n in $small; do
  printf '%-58s %10.2f  ms\n' "N=$n, resort, all CPUs" \
    "$(div "$(result "$n" ties resort)" 1000)"
done
