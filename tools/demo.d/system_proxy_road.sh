#!/usr/bin/env bash
# The road of a connection in system-proxy mode, under Wine, step by step with checks.
#
#   system_proxy_road.sh DIST [SEAM_HELPER]
#
# DIST is an install folder (vexaapp.exe, core.dll, vexahelper.exe, flutter_windows.dll,
# the plug-ins and data/). It is copied into a throwaway folder so the host's log files
# start empty. SEAM_HELPER, when given, is the service's test build (the one whose
# port-ownership answer comes from VEXA_TEST_PORT_OWNER): it runs as a console daemon to
# show every profile pointed at the core while connected and cleared after "stop".
# ROAD_SERVICE=0 skips installing the real service under Wine's service manager.
# ROAD_HOLD_MS (default ROAD_PATIENCE_S) is the longest each scripted session holds a state.
# ROAD_END_SESSION, when set, names the test program that ends the Windows session for
# a running host (tests/fixtures/host, host_end_session.exe): a log-off while connected
# is then shown too.
#
# Runs in VEXA_WINEPREFIX with its wineserver up. Every step prints what happened and
# "ok" or "FAILED"; the exit status is 0 only when every step held. The user's own
# Internet Settings of the prefix are put back at the end, whatever happened.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tools=$(cd "$here/.." && pwd)
dist=$(cd "${1:?usage: system_proxy_road.sh DIST [SEAM_HELPER]}" && pwd)
seam=${2:-}
: "${VEXA_WINEPREFIX:?VEXA_WINEPREFIX names the Wine prefix}"
export VEXA_WINEPREFIX
run_service=${ROAD_SERVICE:-1}
end_session=${ROAD_END_SESSION:-}
# Every wait here ends on its event: a reply in the transcript, the host's exit, the
# service's write, the go file of a pause. How long that takes depends on the machine's
# load (each Wine program start, every `reg query`, costs seconds on a busy machine), so
# no wait has a time budget of its own: ROAD_PATIENCE_S (default 400) only ends a wait
# on a host or service that hung, well inside the test's own time-out.
patience=${ROAD_PATIENCE_S:-400}
# The longest a UI script keeps a session connected (and, for the helper, disconnected)
# while the registry and the port are checked from outside. Each such pause ends as soon
# as this script has done its checks and created the pause's go file (`go NAME`).
hold_ms=${ROAD_HOLD_MS:-$((patience * 1000))}

# Beside the prefix, not in /tmp: the service refuses to be installed from a folder that
# others may change, and Wine shows /tmp (writable by everyone; the sticky bit has no
# Windows counterpart) as a folder everyone may rename things in.
work=$(mktemp -d "$(dirname "$VEXA_WINEPREFIX")/vexa-road.XXXXXX")
install=$work/install
failures=0
pids=()
settings='HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings'
values=(ProxyEnable ProxyServer ProxyOverride AutoConfigURL)

wine_run() { "$tools/wine-run" "$@"; }
winpath() { printf 'Z:%s' "$(printf '%s' "$1" | tr / '\\')"; }
say() { printf '\n== %s\n' "$*"; }
info() { printf '   %s\n' "$*"; }
ok() { printf '   ok: %s\n' "$*"; }
fail() {
  printf '   FAILED: %s\n' "$*"
  failures=$((failures + 1))
}
check() { # description command...
  local what=$1
  shift
  if "$@"; then ok "$what"; else fail "$what"; fi
}

# ---- registry ---------------------------------------------------------------------
# The proxy values of a key as "name=TYPE    data" lines ("name=(absent)" when unset),
# read with one `reg query` (each Wine program start costs time).
snapshot() { # key
  local dump v line
  dump=$(wine_run reg query "$1" 2>/dev/null | tr -d '\r')
  for v in "${values[@]}"; do
    line=$(grep -E "^ +$v +REG_" <<<"$dump" | sed -E "s/^ +$v +//")
    echo "$v=${line:-(absent)}"
  done
}
show_snapshot() { sed 's/^/      /' <<<"$1"; }
# A snapshot as the pattern await_registry matches (one line, regex characters escaped).
snapshot_pattern() { tr '\n' ' ' <<<"$1" | sed 's/[][\.*^$()|+?{}]/\\&/g'; }
restore_values() { # key snapshot
  local key=$1 line name value type data
  while IFS= read -r line; do
    name=${line%%=*}
    value=${line#*=}
    if [ "$value" = "(absent)" ]; then
      wine_run reg delete "$key" /v "$name" /f >/dev/null 2>&1
    else
      type=${value%% *}
      data=$(sed -E 's/^[A-Z_]+ +//' <<<"$value")
      [ "$type" = REG_DWORD ] && data=$((data))
      wine_run reg add "$key" /v "$name" /t "$type" /d "$data" /f >/dev/null 2>&1
    fi
  done <<<"$2"
}

# ---- processes and transcripts ------------------------------------------------------
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  if [ -n "${original:-}" ]; then restore_values "$settings" "$original"; fi
  wine_run reg delete 'HKCU\Software\vexaapp\SystemProxyBackup' /f >/dev/null 2>&1
  if [ -n "${core_port:-}" ]; then
    local f=$VEXA_WINEPREFIX/drive_c/ProgramData/vexaapp/port
    [ "$(cat "$f" 2>/dev/null)" = "$core_port" ] && rm -f "$f"
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# Waits until the transcript has a line matching the pattern (the host answers each call
# with one line); gives up when the host ended or after the time-out.
await_reply() { # transcript pattern seconds host_pid
  local deadline=$((SECONDS + $3))
  while ! grep -qE "$2" "$1" 2>/dev/null; do
    if [ $SECONDS -ge $deadline ] || ! kill -0 "$4" 2>/dev/null; then
      grep -qE "$2" "$1" 2>/dev/null && return 0
      return 1
    fi
    sleep 0.1
  done
}
# Waits until `snapshot` of the key matches the pattern (the service applies changes on
# its own ticks).
await_registry() { # key pattern seconds
  local deadline=$((SECONDS + $3))
  until snapshot "$1" | tr '\n' ' ' | grep -qE "$2"; do
    [ $SECONDS -ge $deadline ] && return 1
    sleep 0.2
  done
}
profiles_reach() { # pattern ok-text fail-text: every listed profile's Internet Settings
  local p key
  for p in "${profiles[@]}"; do
    key="$p\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings"
    if await_registry "$key" "$1" "$patience"; then
      ok "$p $2"
    else
      fail "$p $3: $(snapshot "$key" | tr '\n' ' ')"
    fi
  done
}
reply_of() { grep -E "\"method\":\"$2\"" "$1" | tail -1; }
has_reply() { # transcript method expected-fragment
  local line
  line=$(reply_of "$1" "$2")
  line=${line//\\\"/\"}  # the core's JSON text arrives as an escaped string value
  info "$2 -> ${line:-(no reply)}"
  [[ "$line" == *"$3"* ]]
}
start_host() { # ui-script transcript [extra env...]
  local script=$1 transcript=$2
  shift 2
  env "$@" VEXA_UI_SCRIPT="$(winpath "$script")" VEXA_UI_TRANSCRIPT="$(winpath "$transcript")" \
    VEXA_PROMPT_LOG="$(winpath "$work/prompts.log")" \
    "$tools/wine-run" "$install/vexaapp.exe" >>"$work/host.out" 2>&1 &
  host_pid=$!
  pids+=("$host_pid")
}
wait_host() { # seconds -> 0 when the host ended by itself with exit code 0
  local deadline=$((SECONDS + $1))
  while kill -0 "$host_pid" 2>/dev/null; do
    [ $SECONDS -ge $deadline ] && { kill -9 "$host_pid" 2>/dev/null; wait "$host_pid" 2>/dev/null; return 1; }
    sleep 0.1
  done
  wait "$host_pid"
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# Writes a UI script: the calls are given as JSON lines, @PORT@ replaced.
# @HOLD:NAME@ is a pause in one state while this script looks at it: it ends when
# `go NAME` is called, or after $hold_ms.
ui_script() {
  sed -e "s/@PORT@/$core_port/g" \
      -e "s|@HOLD:\([a-z-]*\)@|{\"sleep_ms\":$hold_ms,\"until_file\":\"Z:$work/\1.go\"}|g" >"$1"
}
go() { : >"$work/$1.go"; }

# ---- 0. the install folder --------------------------------------------------------
say "install folder ($dist)"
mkdir -p "$install"
cp -r "$dist"/. "$install"/
rm -rf "$install/logs"
(cd "$install" && find . -maxdepth 2 -type f | sort | sed 's|^\./|   |')
for f in vexaapp.exe vexahelper.exe core.dll flutter_windows.dll data/icudtl.dat data/app.so; do
  [ -f "$install/$f" ] || fail "install folder lacks $f"
done

# ---- 1. the user's own settings ----------------------------------------------------
say "the user's own Internet Settings"
original=$(snapshot "$settings")
wine_run reg delete 'HKCU\Software\vexaapp\SystemProxyBackup' /f >/dev/null 2>&1
wine_run reg add "$settings" /v ProxyEnable /t REG_DWORD /d 1 /f >/dev/null
wine_run reg add "$settings" /v ProxyServer /t REG_SZ /d 'proxy.corp.example:3128' /f >/dev/null
wine_run reg add "$settings" /v ProxyOverride /t REG_SZ /d '<local>;*.corp.example' /f >/dev/null
wine_run reg add "$settings" /v AutoConfigURL /t REG_SZ /d 'http://wpad.corp.example/proxy.pac' /f >/dev/null
users_own=$(snapshot "$settings")
show_snapshot "$users_own"

# ---- 2. a local origin and the core's port -------------------------------------------
python3 "$here/http_origin.py" >"$work/origin.port" 2>"$work/origin.log" &
pids+=($!)
until [ -s "$work/origin.port" ]; do sleep 0.05; done
origin_port=$(head -1 "$work/origin.port")
core_port=$(free_port)
say "local HTTP origin on 127.0.0.1:$origin_port; the core will listen on 127.0.0.1:$core_port"

# ---- 3. the connection, driven by the UI script --------------------------------------
service_line=
[ "$run_service" = 1 ] && service_line='{"channel":"vexaapp/vpn_tunnel","method":"ensureHelperService","timeout_ms":30000}'
ui_script "$work/connect.jsonl" <<EOF
{"channel":"vexaapp/core","method":"startup"}
{"channel":"vexaapp/core","method":"setAccessToken","args":{"token":"demo-token-not-a-secret"}}
{"channel":"vexaapp/core","method":"getForceAppData","timeout_ms":35000}
$service_line
{"channel":"vexaapp/core","method":"connect","args":{"tag":"hk-1","mode":"rule","port":@PORT@},"timeout_ms":15000}
{"channel":"vexaapp/vpn_tunnel","method":"updateState","args":{"connected":true,"wintunEnabled":false,"mode":"rule","port":@PORT@}}
{"channel":"vexaapp/system_proxy","method":"isActive","args":{"port":@PORT@}}
{"channel":"vexaapp/core","method":"getState"}
@HOLD:connected@
{"channel":"vexaapp/core","method":"stop"}
{"channel":"vexaapp/vpn_tunnel","method":"updateState","args":{"connected":false,"wintunEnabled":false,"mode":"rule","port":@PORT@}}
{"channel":"vexaapp/system_proxy","method":"isActive","args":{"port":@PORT@}}
{"close":true}
EOF
say "vexaapp.exe plays the UI script (startup, setAccessToken, getForceAppData,${service_line:+ ensureHelperService,} connect, updateState connected, getState, stop, updateState disconnected, close)"
t=$work/connect.transcript
start_host "$work/connect.jsonl" "$t"
if await_reply "$t" '"method":"getState"' "$patience" "$host_pid"; then
  check "startup answered" has_reply "$t" startup '"reply":"success"'
  check "setAccessToken answered" has_reply "$t" setAccessToken '"ok":true'
  check "getForceAppData gives the account and nodes" has_reply "$t" getForceAppData '"tag":"hk-1"'
  if [ -n "$service_line" ]; then
    check "ensureHelperService installed and started the service" has_reply "$t" ensureHelperService '"value":true'
  fi
  check "connect answered with the port" has_reply "$t" connect "\"port\":$core_port"
  check "updateState connected answered" has_reply "$t" updateState '"reply":"success"'
  check "isActive is true while connected" has_reply "$t" isActive '"value":true'
  check "getState says connected" has_reply "$t" getState '"connected":true'

  say "a real HTTP request through the core's SOCKS5 port 127.0.0.1:$core_port"
  if transfer=$(python3 "$here/socks_get.py" "$core_port" "$origin_port" /blob/4194304 2>&1); then
    ok "$transfer"
  else
    fail "$transfer"
  fi
  info "the origin saw: $(tail -1 "$work/origin.log")"
  core_port_file=$VEXA_WINEPREFIX/drive_c/ProgramData/vexaapp/port
  check "the core wrote its port to C:\\ProgramData\\vexaapp\\port" grep -qx "$core_port" "$core_port_file"

  say "Internet Settings while connected"
  during=$(snapshot "$settings")
  show_snapshot "$during"
  check "ProxyEnable is 1" grep -qx 'ProxyEnable=REG_DWORD *0x1' <<<"$during"
  check "ProxyServer is 127.0.0.1:$core_port" grep -qx "ProxyServer=REG_SZ *127.0.0.1:$core_port" <<<"$during"
  check "the user's proxy script is out of the way" grep -qx "AutoConfigURL=(absent)" <<<"$during"
  backup=$(wine_run reg query 'HKCU\Software\vexaapp\SystemProxyBackup' 2>/dev/null | tr -d '\r' | grep REG_)
  info "backup of the user's settings (HKCU\\Software\\vexaapp\\SystemProxyBackup):"
  sed 's/^ */      /' <<<"$backup"
  check "the backup holds the user's own server" grep -q 'proxy.corp.example:3128' <<<"$backup"
  check "the backup holds the user's proxy script" grep -q 'wpad.corp.example/proxy.pac' <<<"$backup"
  if grep -q '"method":"stop"' "$t"; then
    fail "the session moved on to stop before these checks ended (a slow machine: raise ROAD_HOLD_MS)"
  fi
else
  fail "the host did not get as far as getState; transcript so far:"
  sed 's/^/      /' "$t" 2>/dev/null
fi
go connected
await_reply "$t" '"method":"isActive".*"value":false' "$patience" "$host_pid"
if wait_host "$patience"; then ok "the host closed its window and exited with 0"; else fail "the host did not exit cleanly"; fi
check "stop answered" has_reply "$t" stop '"ok":true'
check "updateState disconnected answered" has_reply "$t" updateState '"reply":"success"'
check "isActive is false after disconnecting" has_reply "$t" isActive '"value":false'

say "Internet Settings after"
after=$(snapshot "$settings")
show_snapshot "$after"
check "the user's own settings are back, byte for byte" test "$after" = "$users_own"
if python3 "$here/socks_get.py" "$core_port" "$origin_port" /blob/1 >/dev/null 2>&1; then
  fail "the core's port still answers after stop"
else
  ok "the core's port is closed after stop"
fi

say "the host's log files"
for f in logs/vexaapp-bootstrap.log logs/vexaapp.log; do
  if [ -s "$install/$f" ]; then
    info "$f ($(wc -l <"$install/$f") lines), for example:"
    grep -E 'CoreRequest (startup|connect|stop)|SystemProxy|main window|preflight' "$install/$f" | head -8 |
      sed 's/^/      /'
  else
    fail "$f is missing or empty"
  fi
done
check "the bootstrap log records the connect" grep -q 'CoreRequest connect received' "$install/logs/vexaapp-bootstrap.log"
check "the application log records the main window" grep -q '\[native/app\] main window created' "$install/logs/vexaapp.log"
check "every log line starts with a time stamp" \
  bash -c '! grep -hvE "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} " "$@" | grep -q .' _ \
  "$install/logs/vexaapp-bootstrap.log" "$install/logs/vexaapp.log"

# ---- 4. the service under Wine's service manager ------------------------------------
if [ "$run_service" = 1 ]; then
  say "the service under Wine's service manager"
  wine_run "$install/vexahelper.exe" daemon status >"$work/status.out" 2>&1
  status=$?
  info "vexahelper.exe daemon status -> exit $status"
  check "the service runs (ensureHelperService installed it)" test "$status" = 0
  out=$(wine_run "$install/vexahelper.exe" uninstall 2>&1 | tr -d '\r')
  info "vexahelper.exe uninstall -> $out"
  check "uninstall stopped and removed the service" grep -q 'service stopped and uninstalled' <<<"$out"
  wine_run "$install/vexahelper.exe" daemon status >/dev/null 2>&1
  status=$?
  check "daemon status reports it gone (exit $status)" test "$status" = 1
fi

# ---- 5. the helper points every profile at the core -----------------------------------
if [ -n "$seam" ]; then
  say "the helper keeps every profile pointed at the core (test build of the service)"
  info "Wine reports no owning process for a listener, so this build takes the ownership"
  info "answer from VEXA_TEST_PORT_OWNER=product instead of asking the listener table."
  # The helper keeps the Internet Settings of profiles that have them; Wine's .Default
  # hive has none, so only profiles holding the key are checked.
  profiles=()
  for p in 'HKU\S-1-5-21-0-0-0-1000' 'HKU\.Default'; do
    if wine_run reg query "$p\Software\Microsoft\Windows\CurrentVersion\Internet Settings" >/dev/null 2>&1; then
      profiles+=("$p")
    else
      info "$p has no Internet Settings key: the helper leaves it alone"
    fi
  done
  VEXA_TEST_PORT_OWNER=product HELPER_LOG_LEVEL=info \
    "$tools/wine-run" "$seam" daemon >"$work/helper.log" 2>&1 &
  helper_pid=$!
  pids+=("$helper_pid")
  ui_script "$work/helper.jsonl" <<EOF
{"channel":"vexaapp/core","method":"startup"}
{"channel":"vexaapp/core","method":"connect","args":{"tag":"hk-1","mode":"rule","port":@PORT@},"timeout_ms":15000}
{"channel":"vexaapp/core","method":"getState"}
@HOLD:helper-on@
{"channel":"vexaapp/core","method":"stop"}
@HOLD:helper-off@
{"close":true}
EOF
  t=$work/helper.transcript
  start_host "$work/helper.jsonl" "$t"
  if await_reply "$t" '"method":"getState".*connected.{0,2}:true' "$patience" "$host_pid"; then
    profiles_reach "ProxyEnable=REG_DWORD +0x1 ProxyServer=REG_SZ +127.0.0.1:$core_port " \
      "points at 127.0.0.1:$core_port" "does not point at the core"
  else
    fail "the host did not connect; transcript: $(cat "$t" 2>/dev/null)"
  fi
  go helper-on
  if await_reply "$t" '"method":"stop"' "$patience" "$host_pid"; then
    # The service kept the user's own values aside before its first write.
    user_key="HKU\S-1-5-21-0-0-0-1000\Software\Microsoft\Windows\CurrentVersion\Internet Settings"
    if await_registry "$user_key" "^$(snapshot_pattern "$users_own")$" "$patience"; then
      ok "the service put the user's own values back after stop, byte for byte"
    else
      fail "the user's own values are not back after stop: $(snapshot "$user_key" | tr '\n' ' ')"
    fi
  else
    fail "stop got no reply"
  fi
  go helper-off
  wait_host "$patience" || fail "the host did not exit cleanly"
  kill -INT "$helper_pid" 2>/dev/null
  wait "$helper_pid" 2>/dev/null
  info "the helper's log:"
  tr -d '\r' <"$work/helper.log" | grep -vE '^\s*$|Found user SID|Total found' | head -12 | sed 's/^/      /'
  restore_values "$settings" "$users_own"
fi

# ---- 6. the host killed mid-session, then launched again -------------------------------
say "the host is killed while the proxy is on; the next launch restores the user's settings"
ui_script "$work/killed.jsonl" <<EOF
{"channel":"vexaapp/core","method":"startup"}
{"channel":"vexaapp/core","method":"connect","args":{"tag":"hk-1","mode":"rule","port":@PORT@},"timeout_ms":15000}
{"channel":"vexaapp/system_proxy","method":"enable","args":{"host":"127.0.0.1","port":@PORT@}}
{"channel":"vexaapp/system_proxy","method":"isActive","args":{"port":@PORT@}}
@HOLD:killed-held@
EOF
t=$work/killed.transcript
start_host "$work/killed.jsonl" "$t"
if await_reply "$t" '"method":"isActive"' "$patience" "$host_pid"; then
  check "enable answered" has_reply "$t" enable '"reply":"success"'
  check "isActive is true" has_reply "$t" isActive '"value":true'
  killed=$(snapshot "$settings")
  check "the proxy points at the core when the host dies" grep -qx "ProxyServer=REG_SZ *127.0.0.1:$core_port" <<<"$killed"
  kill -9 "$host_pid"
  wait "$host_pid" 2>/dev/null
  info "host killed (SIGKILL) in the middle of the session; Internet Settings left behind:"
  show_snapshot "$(snapshot "$settings")"
else
  fail "the host did not get as far as enable; transcript: $(cat "$t" 2>/dev/null)"
fi
ui_script "$work/relaunch.jsonl" <<EOF
{"channel":"vexaapp/system_proxy","method":"isActive","args":{"port":@PORT@}}
{"close":true}
EOF
t=$work/relaunch.transcript
start_host "$work/relaunch.jsonl" "$t"
if wait_host "$patience"; then ok "the next launch ran and closed"; else fail "the next launch did not exit cleanly"; fi
check "isActive is false on the next launch" has_reply "$t" isActive '"value":false'
relaunched=$(snapshot "$settings")
show_snapshot "$relaunched"
check "the user's own settings are back, byte for byte" test "$relaunched" = "$users_own"
check "the bootstrap log records the clean-up at launch" \
  grep -q 'ClearSystemProxyOnLaunch' "$install/logs/vexaapp-bootstrap.log"
if [ -s "$work/prompts.log" ]; then
  fail "the host showed start-up prompts:"
  sed 's/^/      /' "$work/prompts.log"
fi

# ---- 7. a log-off while connected --------------------------------------------------
if [ -n "$end_session" ]; then
  say "the user logs off while connected: Windows ends the session, then the host, without closing its window"
  ui_script "$work/logoff.jsonl" <<EOF
{"channel":"vexaapp/core","method":"startup"}
{"channel":"vexaapp/core","method":"connect","args":{"tag":"hk-1","mode":"rule","port":@PORT@},"timeout_ms":15000}
{"channel":"vexaapp/vpn_tunnel","method":"updateState","args":{"connected":true,"wintunEnabled":false,"mode":"rule","port":@PORT@}}
{"channel":"vexaapp/system_proxy","method":"isActive","args":{"port":@PORT@}}
@HOLD:logoff-held@
EOF
  t=$work/logoff.transcript
  start_host "$work/logoff.jsonl" "$t"
  if await_reply "$t" '"method":"isActive"' "$patience" "$host_pid"; then
    check "isActive is true while connected" has_reply "$t" isActive '"value":true'
    check "the proxy points at the core" grep -qx "ProxyServer=REG_SZ *127.0.0.1:$core_port" <<<"$(snapshot "$settings")"
    out=$(wine_run "$end_session" 2>&1)
    status=$?
    tr -d '\r' <<<"$out" | sed 's/^/      /'
    check "the host agreed to the end of the session and its process was ended" test "$status" = 0
    wait "$host_pid" 2>/dev/null
    loggedoff=$(snapshot "$settings")
    show_snapshot "$loggedoff"
    check "the user's own settings are back, byte for byte, the proxy script with them" test "$loggedoff" = "$users_own"
    if wine_run reg query 'HKCU\Software\vexaapp\SystemProxyBackup' >/dev/null 2>&1; then
      fail "the backup is still there"
    else
      ok "no backup is left behind"
    fi
  else
    fail "the host did not connect; transcript: $(cat "$t" 2>/dev/null)"
  fi
fi

say "summary"
if [ $failures -eq 0 ]; then
  echo "   every step held"
  exit 0
fi
echo "   $failures step(s) FAILED"
exit 1
