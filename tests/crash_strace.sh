#!/usr/bin/env bash
# A second opinion on the crash tests, from outside the program: strace kills the real binary at
# the n-th call of each file system call it makes, on whichever of its threads makes it (the
# syncs that overlap run on threads of their own, and -f counts their calls too); then every
# table must be whole (old or new) and lined up, and one more run must reach the finished state.
#   crash_strace.sh BINARY SAMPLE_DIR    the sample's tables
#   crash_strace.sh BINARY large         tables of 40,000 players (1.5 MB), which a machine of
#                                        three CPUs or more reads, writes and checks in streams
set -euo pipefail
binary=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ "$2" = large ]; then
  sample=$work/sample
  mkdir -p "$sample/quorel/stat"
  awk -v s="$sample/quorel/stat" 'BEGIN { for (k = 0; k < 40000; k++) {
      printf "player number %d of the large sample\r\n", k > (s "/winners.txt")
      printf "%d%s\r\n", (k * 7919) % 97 - 20, k % 5 ? "" : ".5" > (s "/scores.txt")
      printf "%d\r\n", k % 13 > (s "/modscore.txt")
      printf "%d\r\n", k > (s "/numgames.txt")
      printf "%d\r\n", k % 7 > (s "/winnum.txt") } }'
else
  sample=$(realpath "$2")
fi
cd "$work"
tables=(winners scores modscore numgames winnum)

reset() {
  rm -rf quorel && mkdir -p quorel && cp -r "$sample/quorel/stat" quorel/
}

# The old and the sorted tables, from one clean run.
reset
mkdir old new
for t in "${tables[@]}"; do cp "quorel/stat/$t.txt" "old/$t.txt"; done
"$binary"
for t in "${tables[@]}"; do cp "quorel/stat/$t.txt" "new/$t.txt"; done
finished=$(ls quorel/stat | tr '\n' ' ')

check_whole_and_aligned() {
  local context=$1 old=0 new=0
  for t in "${tables[@]}"; do
    if cmp -s "quorel/stat/$t.txt" "new/$t.txt"; then
      new=$((new + 1))
    elif cmp -s "quorel/stat/$t.txt" "old/$t.txt"; then
      old=$((old + 1))
    else
      echo "FAIL $context: $t.txt is neither the old nor the new table"; return 1
    fi
  done
  if [ ! -e quorel/stat/sortmove.txt ] && [ $old -gt 0 ] && [ $new -gt 0 ]; then
    echo "FAIL $context: $old old tables beside $new new ones, no commit record"; return 1
  fi
}

check_finished() {
  local context=$1
  for t in "${tables[@]}"; do
    cmp -s "quorel/stat/$t.txt" "new/$t.txt" || { echo "FAIL $context: $t.txt not sorted"; return 1; }
  done
  [ "$(ls quorel/stat | tr '\n' ' ')" = "$finished" ] || { echo "FAIL $context: stray files: $(ls quorel/stat)"; return 1; }
  [ "$(od -An -tx1 quorel/stat/sortend.txt | tr -d ' \n')" = "310a0d" ] || { echo "FAIL $context: marker"; return 1; }
}

kills=0
for call in openat read write pread64 pwrite64 fsync renameat unlinkat close flock fstat newfstatat \
  statx fchmod fchown ftruncate; do
  for ((n = 1; ; n++)); do
    reset
    status=$(bash -c 'strace -f -o /dev/null -e inject="$1:signal=KILL:when=$2" "$3" 2>/dev/null; echo $?' \
      _ "$call" "$n" "$binary" 2>/dev/null)
    # 0: the program makes fewer than n such calls; on to the next call.
    [ "$status" -eq 0 ] && break
    [ "$status" -eq 137 ] || { echo "FAIL $call #$n: exit status $status, not killed"; exit 1; }
    kills=$((kills + 1))
    check_whole_and_aligned "$call #$n"
    "$binary" || { echo "FAIL $call #$n: the run after the crash exited $?"; exit 1; }
    check_finished "$call #$n"
  done
done
echo "killed at $kills system calls; every state was whole, aligned and recovered"
[ $kills -gt 40 ]
