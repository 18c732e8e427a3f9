#!/bin/sh
# Runs a Windows program of the cross build under wine, in the build tree's own wine prefix
# (never the home directory's), making the prefix on first use.
#   cmake/wine-run.sh PREFIX PROGRAM [ARGUMENTS...]
# The first program of a wine server's life starts wine's own background processes, which
# inherit its standard handles and live as long as the server; so the server is started once,
# kept up, and given a first program whose handles lead nowhere. Stop it with
#   WINEPREFIX=PREFIX wineserver -k
set -eu
prefix=$1
shift
export WINEPREFIX="$prefix" WINEDEBUG=-all
mkdir -p "$(dirname "$prefix")"
exec 9>"$prefix.lock"
flock 9
if [ ! -f "$prefix/.resort-ready" ]; then
  wineboot --init </dev/null >/dev/null 2>&1
  wineserver -w
  # A crashing program ends at once instead of starting a debugger.
  /usr/lib/wine/wine64 reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
    /v Debugger /t REG_SZ /d '' /f </dev/null >/dev/null 2>&1
  wineserver -w
  touch "$prefix/.resort-ready"
fi
if wineserver -p 2>/dev/null; then
  /usr/lib/wine/wine64 cmd /c exit </dev/null >/dev/null 2>&1 || true
fi
flock -u 9
exec 9>&-
exec /usr/lib/wine/wine64 "$@"
