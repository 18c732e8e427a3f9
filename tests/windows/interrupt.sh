#!/bin/sh
# A console interruption of a waiting run: resort.exe must end with STATUS_CONTROL_C_EXIT
# (0xC000013A) and leave everything as it was. Wine turns SIGINT of a Windows program's process
# into CTRL_C_EVENT, as a console's Ctrl+C; no Windows program can send one without a console.
# The scenario "interrupted-run" of the Windows tests holds the lock on quorel/stat, starts a
# copy of resort.exe in its scratch directory and, once the run waits, writes that directory's
# name to READY; this script interrupts the process whose command line names it, and the
# scenario checks the exit code and the files.
#   tests/windows/interrupt.sh WINE_PREFIX WINDOWS_TESTS
set -eu
prefix=$1
tests=$2
runner=$(dirname "$(realpath "$0")")/../../cmake/wine-run.sh
work=$(mktemp -d)
caller=
cleanup() {
  [ -z "$caller" ] || kill "$caller" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
"$runner" "$prefix" "$tests" --resort-scenario interrupted-run "Z:$work/ready" </dev/null &
caller=$!
waited=0
while [ ! -s "$work/ready" ]; do
  if ! kill -0 "$caller" 2>/dev/null; then
    status=0
    wait "$caller" || status=$?
    caller=
    echo "the scenario ended (status $status) before the run waited" >&2
    exit 1
  fi
  waited=$((waited + 1))
  if [ "$waited" -gt 1200 ]; then
    echo "the run never waited for the lock" >&2
    exit 1
  fi
  sleep 0.05
done
token=$(cat "$work/ready")
run=
for entry in /proc/[0-9]*; do
  case "$(tr '\0' ' ' < "$entry/cmdline" 2>/dev/null)" in
    *"$token"*resort.exe*) run=${entry#/proc/} ;;
  esac
done
if [ -z "$run" ]; then
  echo "no process runs resort.exe of $token" >&2
  exit 1
fi
kill -INT "$run"
status=0
wait "$caller" || status=$?
caller=
exit "$status"
