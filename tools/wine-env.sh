# Sourced by the Wine tools: a headless, quiet Wine set-up in a throwaway prefix.
#   VEXA_WINEPREFIX  the prefix to use (default: <build>/wineprefix of the binary being run)
export WINEDEBUG=${WINEDEBUG:--all}
export WINEARCH=win64
# winemenubuilder would turn shortcuts made in the prefix into menu entries of the Linux
# user's home folder.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml,winemenubuilder.exe=}
unset DISPLAY WAYLAND_DISPLAY

# Finds the build folder (the nearest ancestor holding CMakeCache.txt) of a path.
vexa_build_dir_of() {
  local d
  d=$(cd "$(dirname "$1")" 2>/dev/null && pwd) || return 1
  while [ "$d" != "/" ]; do
    [ -f "$d/CMakeCache.txt" ] && { echo "$d"; return 0; }
    d=$(dirname "$d")
  done
  return 1
}

# Whether Wine's service manager runs for the prefix $1 (one of the background programs
# Wine starts with a session).
vexa_wine_session_up() {
  local pid
  for pid in $(pgrep -f 'services\.exe'); do
    tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$1" && return 0
  done 2>/dev/null
  return 1
}

# Starts Wine's background programs (service manager, device host, desktop) for the
# prefix $1 with their output going nowhere, unless they already run. Started by a test
# program instead, they inherit its output pipe and, when the server is kept alive, hold
# it open for good: whoever reads that pipe (CTest) then waits until its time-out although
# the program has ended.
vexa_wine_session_start() {
  vexa_wine_session_up "$1" && return 0
  (
    flock 8
    vexa_wine_session_up "$1" ||
      WINEPREFIX=$1 wine rundll32.exe user32.dll,GetDesktopWindow </dev/null >/dev/null 2>&1 || true
  ) 8>"$1.session.lock"
}
