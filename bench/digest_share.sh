#!/usr/bin/env bash
# The share of a run that the digests take (the loaded tables' and the new tables', which the
# commit record holds): perf samples the CPU clock of every thread of a run at a million players,
# on all CPUs and pinned to one, and the samples in the digest's functions are counted against
# all the run's samples. Needs perf (linux-perf); the figure is a share of CPU time, the same on
# a quiet machine and a busy one.
#   bench/digest_share.sh [BUILD_DIR] [PLAYERS] [ROUNDS]
set -euo pipefail
build=$(realpath "${1:-build}")
players=${2:-1000000}
rounds=${3:-5}
command -v perf > /dev/null || { echo "digest share: perf is not installed" >&2; exit 2; }
root=$(mktemp -d "${BENCH_DIR:-/dev/shm}/resort-digest-XXXXXX")
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/input/quorel/stat"
"$build/resort_generate" "$players" "$root/input"

# The digest's share of one run's samples, in percent.
share() {
  rm -rf "$root/work" && mkdir -p "$root/work/quorel" && cp -r "$root/input/quorel/stat" "$root/work/quorel/"
  (cd "$root/work" && perf record -q -e cpu-clock -F 20000 -o "$root/perf.data" "$@" "$build/resort" 2> /dev/null)
  perf report -i "$root/perf.data" --no-children --sort symbol -g none 2> /dev/null |
    awk '/%/ && !/^#/ { total += $1; if ($0 ~ /Stripes|TDigest|DigestOf|BlockHash/) digest += $1 }
         END { printf "%.2f\n", 100 * digest / total }'
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

cpu=$(taskset -pc $$ | sed 's/.*: //; s/[,-].*//')
all=$(for ((r = 0; r < rounds; r++)); do share; done | median)
one=$(for ((r = 0; r < rounds; r++)); do share taskset -c "$cpu"; done | median)
echo "digest share of the run at $players players: all CPUs ${all}% (target <= 3%), 1 CPU ${one}% (target <= 5%)"
