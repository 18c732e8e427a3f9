#!/usr/bin/env bash
# Runs resort on a copy of the bundled sample in a temporary working directory and prints the
# five tables, side by side, before and after the run.
set -euo pipefail
binary=$(realpath "${1:-build/resort}")
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$here/quorel" "$work/"
cd "$work"

show() {
  printf '%s\n' "$1"
  shift
  paste -d '|' "$@" | tr -d '\r' | column -t -s '|' -N winners,scores,modscore,numgames,winnum
  echo
}

t=quorel/stat
show "Before:" $t/winners.txt $t/scores.txt $t/modscore.txt $t/numgames.txt $t/winnum.txt
status=0
"$binary" || status=$?
show "After (exit status $status):" $t/winners.txt $t/scores.txt $t/modscore.txt $t/numgames.txt $t/winnum.txt
echo "Files in $t: $(ls $t | tr '\n' ' ')"
