#!/usr/bin/env bash
# Benchmarks resort side by side with the I/O floor (five cat copies), the same job done by
# standard tools (paste | sort | awk), and, at small N, the N-pass selection ranking; resort runs
# with all CPUs and pinned to two and to one (taskset); at the largest N also with all CPUs on a
# machine loaded by as many busy processes as CPUs (started before each timed run and stopped
# after it), once in the run's own session and once each in a session of its own (setsid: with
# sched_autogroup_enabled each is a scheduling group of its own, as other services on a server
# are), on scores of many distinct values over a wide range in several written forms (the same
# contestants), on scores of about N / 20 distinct values, and on scores that are all distinct,
# in long exponent forms. Each run's CPU time (user and system, every thread) is taken too. Then
# it prints each target with its measured value and whether it holds.
#   bench/run.sh [BUILD_DIR]         tables on a tmpfs (/dev/shm)
#   BENCH_DIR=/var/tmp bench/run.sh  tables on a disk-backed directory, where fsyncs cost time
# Then, each on its own input:
#   start-up: resort at START_N (default 1000) players timed by bench/time_runs.cpp (to the
#     microsecond, START_ROUNDS rounds, default 41) against bench/copy.cpp, a static program that
#     reads the five tables and writes them under the new names: the floor of a small run;
#   sync waits in a row: resort_dynamic (resort's own code, linked dynamically) on a disk-backed
#     directory (SYNC_DIR, default /var/tmp) with bench/sync_delay.cpp preloaded, which delays
#     every sync by SYNC_DELAY_MS (default 50) and logs it; bench/sync_waits.sh counts the waits
#     one after the other (Linux only);
#   at the largest N: one name of LONG_NAME bytes (default 300000) among the players against the
#     same tables without it; the peak address space (VmPeak) of a run with one name of
#     HUGE_LINE bytes (default 500000000) among HUGE_LINE_N (default 1000) players, on 8 CPUs and
#     on 1; and the smallest `ulimit -v` under which resort sorts the largest N, on 8 CPUs and on
#     1 (a bisection to 1 MB). These three run at MEMORY_N players (default: the largest N, or
#     1000000 when SIZES is empty); MEMORY=0 leaves them out.
# Environment: ROUNDS (default 7), SIZES (default "250000 1000000"), SMALL (default "1000 2000");
# STARTUP=0 leaves out the start-up and the sync waits. So the memory comparisons alone:
#   SIZES= SMALL= STARTUP=0 bench/run.sh build
set -euo pipefail
build=$(realpath "${1:-build}")
for tool in resort resort_generate resort_selection resort_copy resort_time_runs resort_dynamic \
  resort_vm_peak libresort_sync_delay.so; do
  [ -x "$build/$tool" ] || { echo "build $build/$tool first (cmake --build $build)" >&2; exit 2; }
done
rounds=${ROUNDS:-7}
sizes=${SIZES-"250000 1000000"}
small=${SMALL-"1000 2000"}
start_n=${START_N:-1000}
start_rounds=${START_ROUNDS:-41}
memory=${MEMORY:-1}
startup=${STARTUP:-1}
bench_dir=$(dirname "$(realpath "$0")")
base=${BENCH_DIR:-/dev/shm}
root=$(mktemp -d "$base/resort-bench-XXXXXX")
trap 'stop_load; rm -rf "$root"' EXIT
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
contestant_loaded() { "$build/resort"; }
contestant_apart() { "$build/resort"; }
export -f contestant_resort contestant_resort2 contestant_resort1 contestant_cat contestant_tools \
  contestant_selection contestant_loaded contestant_apart

# The machine loaded as a game's server is: as many busy processes as CPUs, started before a
# timed run (and given 0.2 s to spread over the CPUs) and stopped after it; "apart", each in a
# session of its own (setsid), which the scheduler's autogroups weigh as one group each, so that
# the run's whole process gets about one CPU's share.
load_pids=()
start_load() {
  local i how=$1
  for ((i = 0; i < $(nproc); i++)); do
    if [ "$how" = apart ]; then
      setsid bash -c 'while :; do :; done' &
    else
      bash -c 'while :; do :; done' &
    fi
    load_pids+=($!)
  done
  sleep 0.2
}
stop_load() {
  [ ${#load_pids[@]} -gt 0 ] || return 0
  kill "${load_pids[@]}" 2>/dev/null || true
  wait "${load_pids[@]}" 2>/dev/null || true
  load_pids=()
}
# The CPUs this process may run on: the first, the first two, the first eight.
cpus=$(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' |
  awk -F- '{ if (NF == 2) for (i = $1; i <= $2; i++) print i; else print $1 }')
one_cpu=$(echo "$cpus" | sed -n 1p)
two_cpus=$(echo "$cpus" | head -n 2 | paste -sd,)
eight_cpus=$(echo "$cpus" | head -n 8 | paste -sd,)
export build one_cpu two_cpus

# "wall-microseconds peak-KB CPU-microseconds": the wall time from the shell's clock (no process
# started to read it), the CPU time of the contestant's processes (user and system, every
# thread: what the shell's `times` gives for its children).
time_one() {
  local name=$1 out
  restore
  case $name in loaded) start_load same ;; apart) start_load apart ;; esac
  out=$(cd "$root/work" && /usr/bin/time -f '%e %M' -o "$root/usage" bash -c "set -e
    start=\$EPOCHREALTIME; contestant_$name; end=\$EPOCHREALTIME
    times > '$root/cpu'; echo \$(( \${end/./} - \${start/./} )) \$(sed -n 2p '$root/cpu')" )
  stop_load
  set -- $out
  echo "$1 $(cut -d' ' -f2 "$root/usage") $(cpu_us "$2") + $(cpu_us "$3")" |
    awk '{ print $1, $2, $3 + $5 }'
}
# A time that `times` prints (1m2.345s) in microseconds.
cpu_us() { awk -v t="$1" 'BEGIN { split(t, p, "m"); sub("s", "", p[2]); printf "%d", (p[1] * 60 + p[2]) * 1e6 }'; }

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

# The tables of N players of a kind: ties, fivepercent, distinct, or longname (ties, and one name of
# LONG_NAME bytes).
generate() {
  local n=$1 kind=$2
  rm -rf "$root/input" && mkdir -p "$root/input/quorel/stat"
  case $kind in
    longname) "$build/resort_generate" "$n" "$root/input" 1 ties "${LONG_NAME:-300000}" ;;
    *) "$build/resort_generate" "$n" "$root/input" 1 "$kind" ;;
  esac
}

bench_size() {
  local n=$1 kind=$2; shift 2
  local contestants=("$@") name round
  generate "$n" "$kind"
  local bytes
  bytes=$(cat "$root"/input/quorel/stat/*.txt | wc -c)
  for name in "${contestants[@]}"; do
    case $name in resort*|cat|loaded|apart) ;; *) check_same "$name" ;; esac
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
  printf '%-40s %12s %14s %12s %12s\n' contestant "median ms" "x five cats" "peak KB" "CPU ms"
  for name in "${contestants[@]}"; do
    local t m c
    t=$(cut -d' ' -f1 "$root/times.$name" | median)
    m=$(cut -d' ' -f2 "$root/times.$name" | sort -n | tail -1)
    c=$(cut -d' ' -f3 "$root/times.$name" | median)
    printf '%-40s %12.1f %14.2f %12s %12.1f\n' "$(label "$name")" "$(div "$t" 1000)" "$(div "$t" "$floor")" \
      "$m" "$(div "$c" 1000)"
    echo "$n $kind cpu_$name $c" >> "$root/results"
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
    loaded) echo "resort, all CPUs, loaded in its session" ;;
    apart) echo "resort, all CPUs, loaded in sessions apart" ;;
    selection) echo "N-pass selection (old ranking)" ;;
  esac
}

# Start-up: whole runs at START_N players, timed to the microsecond, against the static copy.
bench_start() {
  generate "$start_n" ties
  local out
  out=$("$build/resort_time_runs" "$start_rounds" "$root/input" "$root/start" -- "$build/resort" \
    -- "$build/resort_dynamic" -- "$build/resort_copy")
  local names=("resort" "resort linked dynamically (resort_dynamic)" "static copy (bench/copy.cpp, the floor)")
  printf '\nstart-up: N = %s players, %s rounds, timed from spawn to wait, in %s\n' "$start_n" \
    "$start_rounds" "$base"
  printf '%-44s %12s %12s %14s %10s\n' contestant "median us" "fastest us" "x static copy" "peak KB"
  local floor i=0 line
  floor=$(echo "$out" | sed -n 3p | cut -d' ' -f1)
  while read -r line; do
    set -- $line
    printf '%-44s %12.1f %12.1f %14.2f %10s\n' "${names[$i]}" "$1" "$2" "$(div "$1" "$floor")" "$3"
    [ $i = 0 ] && echo "start resort $1" >> "$root/results"
    [ $i = 2 ] && echo "start copy $1" >> "$root/results"
    i=$((i + 1))
  done <<< "$out"
}

# The syncs of one run of resort_dynamic at N players, each delayed: "waits-in-a-row
# before-the-marker syncs".
# The tables lie on a disk-backed directory (SYNC_DIR, default /var/tmp), as the game's do: on a
# tmpfs resort knows that syncs do not wait and makes them one after the other.
sync_waits() {
  local n=$1 disk
  generate "$n" ties
  disk=$(mktemp -d "${SYNC_DIR:-/var/tmp}/resort-syncs-XXXXXX")
  mkdir -p "$disk/quorel" && cp -r "$root/input/quorel/stat" "$disk/quorel/"
  rm -f "$root/sync.log"
  (cd "$disk" && RESORT_SYNC_LOG="$root/sync.log" RESORT_SYNC_DELAY_MS="${SYNC_DELAY_MS:-50}" \
    LD_PRELOAD="$build/libresort_sync_delay.so" "$build/resort_dynamic")
  rm -rf "$disk"
  touch "$root/sync.log"
  "$bench_dir/sync_waits.sh" "$root/sync.log"
}

bench_syncs() {
  printf '\nsync waits in a row (each sync delayed by %s ms; waits that overlap count once; Linux)\n' \
    "${SYNC_DELAY_MS:-50}"
  printf '%-20s %14s %20s %12s\n' "N players" "waits in a row" "before the marker" "sync calls"
  local n
  for n in "$@"; do
    set -- $(sync_waits "$n")
    printf '%-20s %14s %20s %12s\n' "$n" "$1" "$2" "$3"
    echo "syncs $n $1 $2" >> "$root/results"
  done
}

# Whether resort sorts the current input under `ulimit -v` of KB on the CPUs given: 0 when it
# does, 1 when it runs out of memory (status 3); any other status stops the benchmark.
sorts_within() {
  local kb=$1 cpus=$2 status=0
  restore
  (cd "$root/work" && ulimit -v "$kb" && exec taskset -c "$cpus" "$build/resort") 2>/dev/null ||
    status=$?
  case $status in
    0) return 0 ;;
    3) return 1 ;;
    *) echo "resort ended with status $status under ulimit -v $kb" >&2; exit 1 ;;
  esac
}

# The smallest ulimit -v, in MB, under which resort sorts the current input on the CPUs given.
smallest_limit() {
  local cpus=$1 low=1 high=64 middle
  while ! sorts_within $((high * 1024)) "$cpus"; do low=$high; high=$((high * 2)); done
  while [ $((high - low)) -gt 1 ]; do
    middle=$(((low + high) / 2))
    if sorts_within $((middle * 1024)) "$cpus"; then high=$middle; else low=$middle; fi
  done
  echo "$high"
}

bench_memory() {
  local n=$1 huge=${HUGE_LINE:-500000000} huge_n=${HUGE_LINE_N:-1000}
  local with without
  generate "$n" longname
  with=$("$build/resort_time_runs" "$rounds" "$root/input" "$root/start" -- "$build/resort" \
    -- taskset -c "$one_cpu" "$build/resort")
  generate "$n" ties
  without=$("$build/resort_time_runs" "$rounds" "$root/input" "$root/start" -- "$build/resort" \
    -- taskset -c "$one_cpu" "$build/resort")
  printf '\none name of %s bytes among N = %s players, %s rounds, timed from spawn to wait\n' \
    "${LONG_NAME:-300000}" "$n" "$rounds"
  printf '%-34s %14s %14s %10s %12s %12s\n' contestant "with it ms" "without ms" "ratio" \
    "with KB" "without KB"
  local i label_
  for i in 1 2; do
    [ $i = 1 ] && label_="resort, all CPUs" || label_="resort, 1 CPU ($one_cpu)"
    set -- $(echo "$with" | sed -n ${i}p | cut -d' ' -f1-3) $(echo "$without" | sed -n ${i}p | cut -d' ' -f1-3)
    printf '%-34s %14.1f %14.1f %10.2f %12s %12s\n' "$label_" "$(div "$1" 1000)" "$(div "$4" 1000)" \
      "$(div "$1" "$4")" "$3" "$6"
    echo "longname $i $(div "$1" "$4")" >> "$root/results"
  done

  printf '\npeak address space (VmPeak) at one name of %s bytes among %s players\n' "$huge" "$huge_n"
  rm -rf "$root/input" && mkdir -p "$root/input/quorel/stat"
  "$build/resort_generate" "$huge_n" "$root/input" 1 ties "$huge"
  local cpus_ out peaks=() limits=()
  for cpus_ in "$eight_cpus" "$one_cpu"; do
    restore
    out=$(cd "$root/work" && "$build/resort_vm_peak" taskset -c "$cpus_" "$build/resort")
    set -- $out
    printf '%-34s %12s KB VmPeak %12s KB peak RSS   status %s\n' "resort on CPUs $cpus_" "$1" "$2" "$3"
    [ "$3" = 0 ] || { echo "resort ended with status $3 at one name of $huge bytes" >&2; exit 1; }
    peaks+=("$1")
  done
  echo "hugeline peak $(div "${peaks[0]}" "${peaks[1]}")" >> "$root/results"
  rm -rf "$root/input" "$root/work"

  printf '\nsmallest ulimit -v that sorts N = %s players (bisection to 1 MB)\n' "$n"
  generate "$n" ties
  for cpus_ in "$eight_cpus" "$one_cpu"; do
    limits+=("$(smallest_limit "$cpus_")")
    printf '%-34s %8s MB\n' "resort on CPUs $cpus_" "${limits[-1]}"
  done
  echo "limit smallest $(div "${limits[0]}" "${limits[1]}")" >> "$root/results"
}

echo "machine: $(lscpu | sed -n 's/^Model name: *//p'), $(nproc) CPUs for this process, $(uname -r)"
if [ "$startup" != 0 ]; then
  bench_start
  bench_syncs "$start_n"
fi
for n in $small; do bench_size "$n" ties resort resort1 cat tools selection; done
set -- $sizes
largest=
[ $# -eq 0 ] || largest=${!#}
for n in $sizes; do
  if [ "$n" = "$largest" ]; then
    bench_size "$n" ties resort resort2 resort1 cat tools loaded apart
  else
    bench_size "$n" ties resort resort2 resort1 cat tools
  fi
done
if [ -n "$largest" ]; then
  bench_size "$largest" many resort resort2 resort1 cat tools loaded apart
  bench_size "$largest" fivepercent resort resort1 cat
  bench_size "$largest" distinct resort resort1 cat
  bench_syncs "$largest"
fi
[ "$memory" = 0 ] || bench_memory "${MEMORY_N:-${largest:-1000000}}"

# Each target with what was measured.
result() { awk -v n="$1" -v k="$2" -v c="$3" '$1 == n && $2 == k && $3 == c { print $4 }' "$root/results"; }
target() {  # what, measured, bound, "le" or "ge"
  local verdict
  verdict=$(awk -v m="$2" -v b="$3" -v how="$4" 'BEGIN { print (how == "le" ? m <= b : m >= b) ? "met" : "NOT met" }')
  printf '%-72s %10.2f  (target %s %s)  %s\n' "$1" "$2" "$([ "$4" = le ] && echo '<=' || echo '>=')" "$3" "$verdict"
}
echo
echo "targets"
if [ -n "$largest" ]; then
  n=$largest
  for kind in ties many; do
    floor=$(result "$n" $kind cat)
    target "N=$n, $kind scores, all CPUs, x five cats" "$(div "$(result "$n" $kind resort)" "$floor")" 1.5 le
    target "N=$n, $kind scores, 2 CPUs, x five cats" "$(div "$(result "$n" $kind resort2)" "$floor")" 3 le
    target "N=$n, $kind scores, 1 CPU, x five cats" "$(div "$(result "$n" $kind resort1)" "$floor")" 4.5 le
    target "N=$n, $kind scores, times faster than paste | sort | awk" \
      "$(div "$(result "$n" $kind tools)" "$(result "$n" $kind resort)")" 50 ge
    target "N=$n, $kind scores, CPU time, all CPUs / 1 CPU" \
      "$(div "$(result "$n" $kind cpu_resort)" "$(result "$n" $kind cpu_resort1)")" 1.3 le
    target "N=$n, $kind scores, loaded in its session / quiet, 2 CPUs" \
      "$(div "$(result "$n" $kind loaded)" "$(result "$n" $kind resort2)")" 1 le
    target "N=$n, $kind scores, loaded in sessions apart / quiet, 1 CPU" \
      "$(div "$(result "$n" $kind apart)" "$(result "$n" $kind resort1)")" 1.25 le
  done
  for kind in ties fivepercent many distinct; do
    peak=$(awk -v n="$n" -v k=$kind '$1 == n && $2 == k && $3 == "peak" { print $4 }' "$root/results")
    budget=$(awk -v n="$n" -v k=$kind '$1 == n && $2 == k && $3 == "peak" { print $5 }' "$root/results")
    target "N=$n, $kind scores, peak KB / (tables + 48 B a player)" "$(div "$peak" "$budget")" 1 le
  done
  target "N=$n, all-distinct time / many-ties time, all CPUs" \
    "$(div "$(result "$n" distinct resort)" "$(result "$n" ties resort)")" 1.5 le
  target "N=$n, all-distinct time / many-ties time, 1 CPU" \
    "$(div "$(result "$n" distinct resort1)" "$(result "$n" ties resort1)")" 1.5 le
  if [ $# -ge 2 ]; then
    target "time($n) / time($1), all CPUs" "$(div "$(result "$n" ties resort)" "$(result "$1" ties resort)")" 4.2 le
  fi
fi
for n in $small; do
  printf '%-72s %10.2f  ms\n' "N=$n, resort, all CPUs" \
    "$(div "$(result "$n" ties resort)" 1000)"
done
if [ "$startup" != 0 ]; then
  start_resort=$(awk '$1 == "start" && $2 == "resort" { print $3 }' "$root/results")
  start_copy=$(awk '$1 == "start" && $2 == "copy" { print $3 }' "$root/results")
  target "N=$start_n, resort x static copy (start-up)" "$(div "$start_resort" "$start_copy")" 1.5 le
  waits=$(awk -v n="$start_n" '$1 == "syncs" && $2 == n { print $3 }' "$root/results")
  before=$(awk -v n="$start_n" '$1 == "syncs" && $2 == n { print $4 }' "$root/results")
  target "N=$start_n, sync waits in a row, the whole run" "$waits" 4 le
  target "N=$start_n, sync waits in a row before the marker" "$before" 4 le
fi
if [ "$memory" != 0 ]; then
  target "one name of ${LONG_NAME:-300000} B, time with it / without, all CPUs" \
    "$(awk '$1 == "longname" && $2 == 1 { print $3 }' "$root/results")" 1.2 le
  target "one name of ${LONG_NAME:-300000} B, time with it / without, 1 CPU" \
    "$(awk '$1 == "longname" && $2 == 2 { print $3 }' "$root/results")" 1.2 le
  target "one line of ${HUGE_LINE:-500000000} B, peak address space, 8 CPUs / 1" \
    "$(awk '$1 == "hugeline" { print $3 }' "$root/results")" 1.2 le
  target "smallest address-space limit that sorts, 8 CPUs / 1" \
    "$(awk '$1 == "limit" { print $3 }' "$root/results")" 1.1 le
fi
