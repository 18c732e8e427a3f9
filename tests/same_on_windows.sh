#!/usr/bin/env bash
# The Windows build, run under wine, must leave byte for byte what the Linux build leaves: the
# same tables, marker and exit status, and the same lines on stderr (ended by CR LF there).
#   tests/same_on_windows.sh LINUX_BINARY WINDOWS_BINARY WINE_PREFIX SAMPLE_DIR
set -euo pipefail
linux=$(realpath "$1")
windows=$(realpath "$2")
prefix=$(realpath -m "$3")
sample=$(realpath "$4")
runner=$(dirname "$(realpath "$0")")/../cmake/wine-run.sh
work=$(mktemp -d)
# The first Windows run starts a wine server for the prefix, which outlives it: stop it at the
# end unless it was up before this script began.
wine_was_up=false
WINEPREFIX=$prefix wineserver -k0 2>/dev/null && wine_was_up=true
finish() {
  rm -rf "$work"
  $wine_was_up || WINEPREFIX=$prefix wineserver -k 2>/dev/null || true
}
trap finish EXIT

# Each case lays out quorel/stat/ in the current directory.
case_sorted() { mkdir -p quorel/stat && cp "$sample"/quorel/stat/* quorel/stat/; }
case_refused() { case_sorted; printf '1\r\n2\r\n' > quorel/stat/numgames.txt; }
case_ill_formed() { case_sorted; printf 'a\r\nb\n' > quorel/stat/winners.txt; }
case_new_table_blocked() { case_sorted; mkdir quorel/stat/nmod.txt; }
case_marker_blocked() { case_sorted; mkdir quorel/stat/sortend.txt; }
case_refused_marker_blocked() { case_refused; mkdir quorel/stat/sortend.txt; }
case_cut_short() { case_sorted; mv quorel/stat/winners.txt quorel/stat/nwin.txt; }
case_committed() {
  case_sorted; cp quorel/stat/scores.txt quorel/stat/nscores.txt; : > quorel/stat/sortmove.txt
}
case_no_tables() { mkdir -p quorel/stat; }
case_no_directory() { mkdir quorel; }

# The tree a run left: every name with its bytes, then the status and stderr.
snapshot() {
  (cd "$1" && find quorel -print0 | sort -z | while IFS= read -r -d '' name; do
     if [ -f "$name" ]; then printf '%s %s\n' "$name" "$(od -An -tx1 "$name" | tr -d ' \n')"
     else printf '%s/\n' "$name"; fi
   done)
}

failures=0
for name in sorted refused ill_formed new_table_blocked marker_blocked refused_marker_blocked \
            cut_short committed no_tables no_directory; do
  for side in linux windows; do
    mkdir -p "$work/$name/$side" && (cd "$work/$name/$side" && "case_$name")
  done
  linux_status=0
  (cd "$work/$name/linux" && "$linux" 2> ../linux.err) || linux_status=$?
  windows_status=0
  (cd "$work/$name/windows" && "$runner" "$prefix" "$windows" 2> ../windows.err </dev/null) ||
    windows_status=$?
  sed 's/$/\r/' "$work/$name/linux.err" > "$work/$name/linux-as-windows.err"
  problems=""
  [ "$linux_status" = "$windows_status" ] ||
    problems+=" status $linux_status on Linux, $windows_status on Windows;"
  [ "$(snapshot "$work/$name/linux")" = "$(snapshot "$work/$name/windows")" ] ||
    problems+=" the files differ;"
  cmp -s "$work/$name/linux-as-windows.err" "$work/$name/windows.err" ||
    problems+=" stderr differs: '$(cat "$work/$name/linux.err")' / '$(cat "$work/$name/windows.err")';"
  if [ -n "$problems" ]; then
    echo "FAIL $name:$problems"
    failures=$((failures + 1))
  else
    echo "same: $name (status $linux_status)"
  fi
done
[ "$failures" -eq 0 ]
