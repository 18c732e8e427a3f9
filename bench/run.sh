#!/usr/bin/env bash
# Benchmarks resort side by side with the I/O floor (five cat copies), the same job done by
# standard tools (paste | sort | awk), and, at small N, the N-pass selection ranking.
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
export -f contestant_resort contestant_cat contestant_tools contestant_selection
export build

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
  local n=$1; shift
  local contestants=("$@") name round
  rm -rf "$root/input" && mkdir -p "$root/input/quorel/stat"
  "$build/resort_generate" "$n" "$root/input"
  local bytes
  bytes=$(cat "$root"/input/quorel/stat/*.txt | wc -c)
  for name in "${contestants[@]}"; do
    [ "$name" = resort ] || [ "$name" = cat ] || check_same "$name"
  done
  rm -f "$root"/times.*
  for ((round = 0; round < rounds; round++)); do
    for name in "${contestants[@]}"; do time_one "$name" >> "$root/times.$name"; done
  done
  local floor res
  floor=$(cut -d' ' -f1 "$root/times.cat" | median)
  res=$(cut -d' ' -f1 "$root/times.resort" | median)
  printf '\nN = %s players, %s bytes of tables, %s rounds, in %s\n' "$n" "$bytes" "$rounds" "$base"
  printf '%-34s %12s %14s %12s\n' contestant "median ms" "x five cats" "peak KB"
  for name in "${contestants[@]}"; do
    local t m
    t=$(cut -d' ' -f1 "$root/times.$name" | median)
    m=$(cut -d' ' -f2 "$root/times.$name" | sort -n | tail -1)
    printf '%-34s %12.1f %14.2f %12s\n' "$(label "$name")" "$(div "$t" 1000)" "$(div "$t" "$floor")" "$m"
  done
  printf 'resort is %.1f times faster than the standard tools\n' "$(div "$(cut -d' ' -f1 "$root/times.tools" | median)" "$res")"
  printf 'peak memory budget (2 x tables + 48 B per player): %d KB\n' $(( (2 * bytes + 48 * n) / 1024 ))
  echo "$n $res" >> "$root/scaling"
}

label() {
  case $1 in
    resort) echo "resort" ;;
    cat) echo "five cat copies (I/O floor)" ;;
    tools) echo "paste | sort -s -k1,1gr | awk" ;;
    selection) echo "N-pass selection (old ranking)" ;;
  esac
}

echo "machine: $(lscpu | sed -n 's/^Model name: *//p'), $(nproc) cores, $(uname -r)"
for n in $small; do bench_size "$n" resort cat tools selection; done
for n in $sizes; do bench_size "$n" resort cat tools; done
set -- $sizes
if [ $# -ge 2 ]; then
  low=$(awk -v n="$1" '$1 == n { print $2 }' "$root/scaling")
  high=$(awk -v n="$2" '$1 == n { print $2 }' "$root/scaling")
  printf '\nscaling: time(%s) / time(%s) = %.2f for %.0f times the players\n' "$2" "$1" \
    "$(div "$high" "$low")" "$(div "$2" "$1")"
fi
