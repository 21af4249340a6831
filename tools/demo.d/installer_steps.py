#!/usr/bin/env python3
"""The demo's first and last steps: the silent install, and the silent uninstall.

  installer_steps.py install SETUP.EXE STATE    install; STATE keeps what existed before
  installer_steps.py uninstall STATE            uninstall; the product's places that the
                                                install or the session added must be gone

Runs in VEXA_WINEPREFIX (its wineserver up). Prints each check as "ok:" or "FAILED:";
exits 0 only when every check held.
"""
from __future__ import annotations

import json
import os
import sys
import time
from pathlib import Path

import wine_product as wp

failures = 0


def check(condition: bool, text: str) -> None:
    global failures
    print(f"   {'ok' if condition else 'FAILED'}: {text}", flush=True)
    failures += 0 if condition else 1


def install(prefix: wp.Prefix, setup: Path, state: Path) -> None:
    print(f"\n== install: {setup.name} /S (silent, per machine)")
    before = dict(prefix.traces())
    state.write_text(json.dumps(before))
    started = time.monotonic()
    code = prefix.run(str(setup), "/S").returncode
    check(code == 0, f"the installer exits with 0 after {time.monotonic() - started:.1f} s (got {code})")
    folder = prefix.host_path(wp.INSTALL_DIR)
    print(f"   {wp.INSTALL_DIR}:")
    for path in sorted(p for p in folder.rglob("*") if p.is_file() and "logs" not in p.relative_to(folder).parts):
        print(f"      {str(path.relative_to(folder)).replace('/', chr(92))}  ({path.stat().st_size} bytes)")
    check(prefix.host_path(wp.SHORTCUT).is_file(), f"Start-menu shortcut {wp.SHORTCUT}")
    entry = prefix.reg_values(wp.UNINSTALL_KEY) or {}
    print("   programs list entry:")
    for name in ("DisplayName", "DisplayVersion", "Publisher", "EstimatedSize", "UninstallString",
                 "QuietUninstallString"):
        print(f"      {name} = {entry.get(name)}")
    check(entry.get("DisplayName") == wp.RegValue("sz", wp.PRODUCT_NAME), f"listed as {wp.PRODUCT_NAME}")
    image = (prefix.reg_values(wp.SERVICE_KEY) or {}).get("ImagePath")
    print(f"   service command line: {image.data if image else '(none)'}")
    status = prefix.run(wp.INSTALL_DIR + r"\vexahelper.exe", "daemon", "status").returncode
    check(status == 0, "the service is running")


def uninstall(prefix: wp.Prefix, state: Path) -> None:
    print("\n== uninstall: the registered quiet-uninstall command")
    before = json.loads(state.read_text()) if state.exists() else {}
    quiet = (prefix.reg_values(wp.UNINSTALL_KEY) or {}).get("QuietUninstallString")
    check(quiet is not None, f"QuietUninstallString: {quiet.data if quiet else '(missing)'}")
    if quiet is None:
        return
    started = time.monotonic()
    code = prefix.run_command_line(quiet.data)
    check(code == 0, f"the uninstaller exits with 0 after {time.monotonic() - started:.1f} s (got {code})")
    folder = prefix.host_path(wp.INSTALL_DIR)
    deadline = time.monotonic() + 60
    while folder.exists() and time.monotonic() < deadline:
        time.sleep(0.2)
    print("   what the product writes, after:")
    for place, present in prefix.traces():
        if present and before.get(place):
            print(f"      {place}: there before the install (left by earlier runs in this prefix)")
        else:
            check(not present, f"gone: {place}")


def main() -> int:
    prefix = wp.Prefix(Path(os.environ["VEXA_WINEPREFIX"]))
    if len(sys.argv) == 4 and sys.argv[1] == "install":
        install(prefix, Path(sys.argv[2]), Path(sys.argv[3]))
    elif len(sys.argv) == 3 and sys.argv[1] == "uninstall":
        uninstall(prefix, Path(sys.argv[2]))
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
