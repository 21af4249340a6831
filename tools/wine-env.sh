# Sourced by the Wine tools: a headless, quiet Wine set-up in a throwaway prefix.
#   VEXA_WINEPREFIX  the prefix to use (default: <build>/wineprefix of the binary being run)
export WINEDEBUG=${WINEDEBUG:--all}
export WINEARCH=win64
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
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
