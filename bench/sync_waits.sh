#!/usr/bin/env bash
# Reads the log that bench/sync_delay.cpp writes and prints "waits-in-a-row before-marker syncs":
# the waits one after the other (waits that overlap count once), those of them that began
# before the completion marker was opened for writing (all, if it never was), and the sync calls.
#   bench/sync_waits.sh LOG
set -euo pipefail
awk '$1 == "sync" { print $2, $3 } $1 == "marker" && !m { m = $2; print "marker", m }' "$1" |
  sort -k1,1n | awk '
    $1 == "marker" { marker = $2; next }
    { syncs++; start[syncs] = $1; end[syncs] = $2 }
    END {
      if (marker == "") marker = "inf"
      for (i = 1; i <= syncs; i++) {
        if (i == 1 || start[i] > reach) {
          rows++
          if (marker == "inf" || start[i] < marker + 0) before++
          reach = end[i]
        } else if (end[i] > reach) {
          reach = end[i]
        }
      }
      printf "%d %d %d\n", rows, before, syncs
    }'
