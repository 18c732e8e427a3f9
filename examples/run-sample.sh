#!/usr/bin/env bash
# Runs resort on a copy of the bundled sample in a temporary working directory and prints the
# five tables, side by side, before and after the run.
#   examples/run-sample.sh [BINARY]    (by default build-tool/resort, the README's first command's)
set -euo pipefail
binary=$(realpath "${1:-build-tool/resort}")
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$here/quorel" "$work/"
cd "$work"

# Prints a title, then the tables side by side in aligned columns under their names.
show() {
  printf '%s\n' "$1"
  shift
  paste -d '|' "$@" | tr -d '\r' | awk -F '|' '
    BEGIN {
      columns = split("winners scores modscore numgames winnum", name, " ")
      for (c = 1; c <= columns; c++) { cell[0, c] = name[c]; width[c] = length(name[c]) }
    }
    {
      for (c = 1; c <= columns; c++) {
        cell[NR, c] = $c
        if (length($c) > width[c]) width[c] = length($c)
      }
    }
    END {
      for (r = 0; r <= NR; r++) {
        line = ""
        for (c = 1; c < columns; c++) line = line sprintf("%-" width[c] "s  ", cell[r, c])
        print line cell[r, columns]
      }
    }'
  echo
}

t=quorel/stat
show "Before:" $t/winners.txt $t/scores.txt $t/modscore.txt $t/numgames.txt $t/winnum.txt
status=0
"$binary" || status=$?
show "After (exit status $status):" $t/winners.txt $t/scores.txt $t/modscore.txt $t/numgames.txt $t/winnum.txt
echo "Files in $t: $(ls $t | tr '\n' ' ')"
