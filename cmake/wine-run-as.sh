#!/bin/sh
# Runs a Windows program of the cross build under wine as an ordinary user, in a wine prefix of
# that user's own (wine refuses a prefix that belongs to someone else), and tells the program
# so through RESORT_READ_ONLY_ENFORCED: as root, wine opens a read-only file for writing, and
# only an ordinary user shows what the read-only attribute bars.
#   cmake/wine-run-as.sh USER PREFIX PROGRAM [ARGUMENTS...]
# Run by root, it makes PREFIX (and its lock) the user's, runs the program as that user and
# stops that prefix's wine server afterwards; run by anyone else, it runs the program as they
# are, in PREFIX, which must then be theirs.
set -eu
user=$1
prefix=$2
shift 2
runner=$(dirname "$(realpath "$0")")/wine-run.sh
export RESORT_READ_ONLY_ENFORCED=1
if [ "$(id -u)" != 0 ]; then
  exec "$runner" "$prefix" "$@"
fi
mkdir -p "$prefix"
touch "$prefix.lock"
chown "$user" "$prefix" "$prefix.lock"
# The user's home is the prefix: wine writes a little there, and the user may have none.
status=0
runuser -u "$user" -- env HOME="$prefix" "$runner" "$prefix" "$@" || status=$?
runuser -u "$user" -- env HOME="$prefix" WINEPREFIX="$prefix" wineserver -k 2>/dev/null || true
exit $status
