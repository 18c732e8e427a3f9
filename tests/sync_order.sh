#!/usr/bin/env bash
# The real binary's syncs, as strace sees them on every thread: each new table's bytes and the
# directory's names are synced before the commit record is created; the record's bytes and the
# directory before the first move; the directory after the last move, before the record is
# removed; and the directory after the record's removal, before the marker; each new table once.
# So a seam whose sync does nothing, or a step that moved, fails here.
#   sync_order.sh BINARY SAMPLE_DIR
set -euo pipefail
binary=$(realpath "$1")
sample=$(realpath "$2")
work=$(mktemp -d "${SYNC_DIR:-/var/tmp}/resort-sync-order-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir -p quorel && cp -r "$sample/quorel/stat" quorel/
strace -f -qq -y -e trace=fsync,fdatasync,openat,renameat,renameat2,unlinkat -o log "$binary"

# One event a line, in the order the calls ended: "sync NAME" (NAME is "stat" for the
# directory), "create NAME", "move NAME", "remove NAME", "marker".
awk '
  function name(path) { sub(/.*quorel\/stat\/?/, "", path); return path == "" ? "stat" : path }
  function synced(pid, path) { print "sync " name(path) }
  /fsync\(|fdatasync\(/ {
    path = $0; sub(/^[^<]*</, "", path); sub(/>.*/, "", path)
    if ($0 ~ /<unfinished/) { pending[$1] = path; next }
    if ($0 ~ /= 0$/) synced($1, path)
    next
  }
  /<\.\.\. f(data)?sync resumed>/ { if ($0 ~ /= 0$/) synced($1, pending[$1]); next }
  /openat\(.*quorel\/stat>, "[a-z]+\.txt", [^)]*O_CREAT/ && / = [0-9]/ {
    file = $0; sub(/^[^"]*"/, "", file); sub(/".*/, "", file)
    print (file == "sortend.txt" ? "marker" : "create " file); next
  }
  /openat\(.*"sortend\.txt", O_WRONLY/ && / = [0-9]/ { print "marker"; next }
  /renameat2?\(/ && / = 0$/ { file = $0; sub(/^[^"]*"/, "", file); sub(/".*/, "", file); print "move " file; next }
  /unlinkat\(/ && / = 0$/ { file = $0; sub(/^[^"]*"/, "", file); sub(/".*/, "", file); print "remove " file; next }
' log > events

# The line number of the first (or, with "last", the last) event that matches.
at() {
  local found
  if [ "${2:-}" = last ]; then found=$(grep -nx "$1" events | tail -1); else found=$(grep -nx -m1 "$1" events || true); fi
  echo "${found%%:*}"
}
failures=0
before() {
  if [ -z "$1" ] || [ -z "$2" ] || [ "$1" -ge "$2" ]; then
    echo "FAIL: $3 (events: $(tr '\n' ' ' < events))"
    failures=$((failures + 1))
  fi
}
record=$(at "create sortmove.txt")
first_move=$(at "move n.*" )
last_move=$(at "move n.*" last)
removed=$(at "remove sortmove.txt")
marker=$(at marker)
for table in nwin nscores nmod nnumg nnwin; do
  before "$(at "create $table.txt")" "$(at "sync $table.txt")" "$table.txt synced after its creation"
  before "$(at "sync $table.txt")" "$record" "$table.txt synced before the record is created"
  # Once: the new tables are synced together, never one by one as each is written as well.
  if [ "$(grep -cx "sync $table.txt" events)" -ne 1 ]; then
    echo "FAIL: $table.txt synced $(grep -cx "sync $table.txt" events) times"
    failures=$((failures + 1))
  fi
done
# The directory synced after the last new table's creation, before the record's.
last_create=$(grep -nE '^create n' events | tail -1 | cut -d: -f1)
dir_after() { awk -v from="$1" 'NR > from && $0 == "sync stat" { print NR; exit }' events; }
before "$(dir_after "$last_create")" "$record" "the directory synced between the new tables and the record"
before "$(at "sync sortmove.txt")" "$first_move" "the record synced before the first move"
before "$(dir_after "$record")" "$first_move" "the directory synced between the record and the first move"
before "$(dir_after "$last_move")" "$removed" "the directory synced between the last move and the record's removal"
before "$(dir_after "$removed")" "$marker" "the directory synced between the record's removal and the marker"
[ $failures -eq 0 ] && echo "every sync came where it must: $(grep -c '^sync' events) syncs"
exit $failures
