#!/bin/sh
# Runs a Windows program of the cross build under wine as an ordinary user, in a wine prefix of
# that user's own (wine refuses a prefix that belongs to someone else), and tells the program
# so through RESORT_READ_ONLY_ENFORCED: as root, wine opens a read-only file for writing, and
# only an ordinary user shows what the read-only attribute bars.
#   cmake/wine-run-as.sh USER PREFIX RESORT_EXE PROGRAM [ARGUMENTS...]
# Run by root, it stages the runner, the program and resort.exe in a directory of the user's own
# under /tmp (the user may not reach the build tree: a clone in root's own 0700 directory), with
# the user's prefix there, runs the program as that user with RESORT_STAGED_BINARY naming the
# staged resort.exe, then stops that prefix's wine server and removes the stage. Run by anyone
# else, it runs the program as they are, in PREFIX, which must then be theirs.
set -eu
user=$1
prefix=$2
resort=$3
program=$4
shift 4
runner=$(dirname "$(realpath "$0")")/wine-run.sh
export RESORT_READ_ONLY_ENFORCED=1
if [ "$(id -u)" != 0 ]; then
  exec "$runner" "$prefix" "$program" "$@"
fi
stage=$(mktemp -d /tmp/resort-wine-user-XXXXXX)
trap 'rm -rf "$stage"' EXIT
cp "$runner" "$stage/wine-run.sh"
cp "$program" "$stage/tests.exe"
cp "$resort" "$stage/resort.exe"
mkdir -p "$stage/prefix"
chown -R "$user" "$stage"
chmod 755 "$stage"
# The user's home is the prefix: wine writes a little there, and the user may have none.
status=0
runuser -u "$user" -- env HOME="$stage/prefix" RESORT_STAGED_BINARY="Z:$stage/resort.exe" \
  "$stage/wine-run.sh" "$stage/prefix" "$stage/tests.exe" "$@" || status=$?
runuser -u "$user" -- env HOME="$stage/prefix" WINEPREFIX="$stage/prefix" wineserver -k \
  2>/dev/null || true
exit $status
