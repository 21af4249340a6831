#!/usr/bin/env bash
# Checks what a Windows program imports at link time: every library must be one that
# Windows maps from its known-DLL list (or ntdll.dll, which the loader maps itself), so
# that no library is looked up in a folder a user may write to before the program can
# restrict its search. With --absent NAME, also checks that NAME (a function the program
# must not be able to reach) appears nowhere in the program, not even as a name bound at
# run time.
#   check_imports.sh OBJDUMP PROGRAM [--absent NAME]...
set -euo pipefail
objdump=${1:?usage: check_imports.sh OBJDUMP PROGRAM [--absent NAME]...}
program=${2:?usage: check_imports.sh OBJDUMP PROGRAM [--absent NAME]...}
shift 2

# HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\KnownDLLs of Windows 10 and 11.
known=" advapi32.dll clbcatq.dll combase.dll comdlg32.dll coml2.dll difxapi.dll gdi32.dll gdiplus.dll
 imagehlp.dll imm32.dll kernel32.dll msctf.dll msvcrt.dll normaliz.dll nsi.dll ole32.dll oleaut32.dll
 psapi.dll rpcrt4.dll sechost.dll setupapi.dll shcore.dll shell32.dll shlwapi.dll user32.dll
 wldap32.dll ws2_32.dll ntdll.dll "

status=0
imports=$("$objdump" -p "$program" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | tr -d '\r')
[ -n "$imports" ] || { echo "FAILED: no import table read from $program"; exit 1; }
for dll in $imports; do
  if [[ "$known" == *" $dll "* ]]; then
    echo "ok: $dll is a known DLL"
  else
    echo "FAILED: $(basename "$program") imports $dll at link time; bind it by name from the system folder"
    status=1
  fi
done

while [ $# -gt 0 ]; do
  [ "$1" = --absent ] || { echo "unknown argument $1"; exit 2; }
  name=${2:?--absent needs a name}
  shift 2
  if LC_ALL=C grep -a -q -F "$name" "$program"; then
    echo "FAILED: $(basename "$program") contains $name"
    status=1
  else
    echo "ok: no $name in $(basename "$program")"
  fi
done
exit $status
