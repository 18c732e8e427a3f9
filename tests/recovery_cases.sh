#!/usr/bin/env bash
# The real binary after an interrupted or failed run, as a game and its operator meet it: strace
# ends or fails a chosen call (on the commit record alone where a case says so), the game or the
# operator does what they do between runs, and the next run must keep what they wrote, complete
# what was interrupted, and refuse only what changed.
#   recovery_cases.sh BINARY SAMPLE_DIR
set -euo pipefail
binary=$(realpath "$1")
sample=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
tables=(winners scores modscore numgames winnum)
record=quorel/stat/sortmove.txt
failures=0

fail() {
  echo "FAIL $what: $*"
  failures=$((failures + 1))
}

# quorel/stat/ with the sample's tables, but those named missing; a copy of it in pristine/.
reset() {
  rm -rf quorel pristine && mkdir -p quorel/stat
  for t in "${tables[@]}"; do
    [[ " $* " == *" $t "* ]] || cp "$sample/quorel/stat/$t.txt" quorel/stat/
  done
  cp -r quorel/stat pristine
}

# Runs the binary under strace with these options; gives its exit status.
traced() {
  local status=0
  strace -f -o /dev/null "$@" "$binary" 2>/dev/null || status=$?
  echo "$status"
}

# What a clean run makes of the tables in a directory (quorel/stat/ as it stands now, unless
# another is named), kept in expected/.
expect_sorted() {
  local from=${1:-quorel/stat}
  rm -rf expected clean && mkdir -p clean/quorel/stat expected
  for t in "${tables[@]}"; do
    if [ -e "$from/$t.txt" ]; then cp "$from/$t.txt" clean/quorel/stat/; fi
  done
  (cd clean && "$binary") || fail "a clean run of the expected tables exited $?"
  cp clean/quorel/stat/* expected/
}

# The directory as it stands now, with the marker a refusing run writes.
expect_unchanged() {
  rm -rf expected && cp -r quorel/stat expected
  printf '1\n\r' > expected/sortend.txt
}

# The next run: its exit status, then quorel/stat/ against expected/, name by name.
next_run() {
  local want=$1 status=0
  "$binary" 2> stderr || status=$?
  [ "$status" -eq "$want" ] || fail "the next run exited $status, not $want: $(cat stderr)"
  diff -r expected quorel/stat > /dev/null || fail "quorel/stat is not as expected: $(diff -r expected quorel/stat | head -5)"
}

append_player() {
  local line=("late player" 99 1 1 0) i=0
  for t in "${tables[@]}"; do
    printf '%s\r\n' "${line[$i]}" >> "quorel/stat/$t.txt"
    i=$((i + 1))
  done
}

at_rename() { echo "-e inject=renameat:signal=KILL:when=$1"; }
on_record() { echo "-P $work/$record -e inject=$1"; }

# Each case: the tables missing at the start; how the run is ended (strace options) and the
# status it must end with; what happens between the runs; what the next run must leave.
what="a table recorded missing, interrupted at the third move"
reset modscore
[ "$(traced $(at_rename 3))" -eq 137 ] || fail "not killed"
expect_sorted pristine
next_run 0
[ -e quorel/stat/modscore.txt ] || fail "no empty modscore.txt"

what="no tables at all, interrupted at the second move"
reset "${tables[@]}"
[ "$(traced $(at_rename 2))" -eq 137 ] || fail "not killed"
expect_sorted pristine
next_run 0

what="killed between the record's creation and its write, then the game adds a player"
reset
[ "$(traced $(on_record write:signal=KILL))" -eq 137 ] || fail "not killed"
[ -e "$record" ] && [ ! -s "$record" ] || fail "no empty record left"
append_player
expect_sorted
next_run 0

what="a record of garbage and NUL bytes beside the waiting new tables, then the game adds a player"
reset
[ "$(traced $(on_record write:signal=KILL))" -eq 137 ] || fail "not killed"
printf 'resort commit\0\0\0record' > "$record"
append_player
expect_sorted
next_run 0

what="a disk full at the record's write"
reset
expect_unchanged
[ "$(traced $(on_record write:error=ENOSPC))" -eq 5 ] || fail "not status 5"
diff -r expected quorel/stat > /dev/null || fail "not unchanged: $(ls quorel/stat)"

what="a failed sync of the record"
reset
expect_unchanged
[ "$(traced $(on_record fsync:error=EIO))" -eq 5 ] || fail "not status 5"
diff -r expected quorel/stat > /dev/null || fail "not unchanged: $(ls quorel/stat)"

what="a file-size limit below the record's size"
reset
expect_unchanged
status=0
prlimit --fsize=200 "$binary" 2> stderr || status=$?
[ "$status" -eq 5 ] || fail "exited $status, not 5: $(cat stderr)"
grep -q "sortmove.txt: File too large" stderr || fail "no line for the record: $(cat stderr)"
diff -r expected quorel/stat > /dev/null || fail "not unchanged: $(ls quorel/stat)"

what="a sync that a signal interrupts for ever"
reset
expect_unchanged
status=0
timeout 60 strace -f -o /dev/null -e inject=fsync:error=EINTR "$binary" 2> stderr || status=$?
[ "$status" -eq 5 ] || fail "exited $status, not 5: $(cat stderr)"
diff -r expected quorel/stat > /dev/null || fail "not unchanged: $(ls quorel/stat)"

what="interrupted at the second move, then a waiting table edited in place with its time put back"
reset
[ "$(traced $(at_rename 2))" -eq 137 ] || fail "not killed"
cp -p quorel/stat/numgames.txt times
printf '9' | dd of=quorel/stat/numgames.txt bs=1 seek=0 conv=notrunc status=none
touch -r times quorel/stat/numgames.txt
expect_unchanged
next_run 4
grep -q "numgames.txt: changed after an interrupted replacement" stderr || fail "$(cat stderr)"

# What keeps the bytes as they were must never be refused.
for between in "tar backup and restore" "rewrite by rename" "folder moved to another disk" \
  "cp -a restore"; do
  what="interrupted at the second move, then a $between"
  reset
  [ "$(traced $(at_rename 2))" -eq 137 ] || fail "not killed"
  case $between in
    tar*) tar cf backup.tar quorel && rm -rf quorel && tar xf backup.tar ;;
    rewrite*) for t in "${tables[@]}"; do cp "quorel/stat/$t.txt" tmp && mv tmp "quorel/stat/$t.txt"; done ;;
    folder*) other=$(mktemp -d -p /dev/shm) && mv quorel "$other/" && mv "$other/quorel" . && rmdir "$other" ;;
    cp*) cp -a quorel copy && rm -rf quorel && mv copy quorel ;;
  esac
  expect_sorted pristine
  next_run 0
done

what="interrupted at the second move, then another program removes a waiting new table"
reset
[ "$(traced $(at_rename 2))" -eq 137 ] || fail "not killed"
rm quorel/stat/nmod.txt
expect_unchanged
next_run 4
grep -q "modscore.txt: holds the bytes that an interrupted replacement loaded, but its sorted copy quorel/stat/nmod.txt is gone" stderr ||
  fail "$(cat stderr)"

# The game adds its players after every run, whatever that run's status: what it adds after an
# interrupted run is carried over to the waiting new tables and sorted in.
pristine_with_player() {
  rm -rf appended && mkdir -p appended/quorel && cp -r pristine appended/quorel/stat
  (cd appended && append_player)
}
for end in "the second move" "the record's removal"; do
  what="killed at $end, then the game adds a player"
  reset
  case $end in
    *move) [ "$(traced $(at_rename 2))" -eq 137 ] || fail "not killed" ;;
    *removal) [ "$(traced -e inject=unlinkat:signal=KILL:when=1)" -eq 137 ] || fail "not killed" ;;
  esac
  [ -e "$record" ] || fail "no record left"
  append_player
  pristine_with_player
  expect_sorted appended/quorel/stat
  next_run 0
done

what="killed at the second move, the game adds a player, the next run killed at its carry's move"
reset
[ "$(traced $(at_rename 2))" -eq 137 ] || fail "not killed"
append_player
[ "$(traced $(at_rename 1))" -eq 137 ] || fail "the recovering run was not killed"
[ -e quorel/stat/sortcarry.txt ] || fail "no carry left by its move"
pristine_with_player
expect_sorted appended/quorel/stat
next_run 0

if [ $failures -gt 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "every case kept what was written and completed what was interrupted"
