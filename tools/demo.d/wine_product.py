"""The product as installed in a Wine prefix, seen from outside: running Windows
programs in the prefix, reading registry keys exactly (through `reg export`, which keeps
every character and the value types), the service's state, and the list of places the
product ever writes.

Used by the installer's end-to-end test and by the demo's install and uninstall steps.
"""
from __future__ import annotations

import os
import re
import subprocess
import sys
import tempfile
from dataclasses import dataclass
from pathlib import Path, PureWindowsPath

TOOLS = Path(__file__).resolve().parents[1]

PRODUCT_NAME = "Vexa加速器"
INSTALL_DIR = r"C:\Program Files\Vexa Accelerator"
SERVICE_NAME = "com.vexalabs.vexahelper"
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\vexaapp"
SERVICE_KEY = rf"HKLM\SYSTEM\CurrentControlSet\Services\{SERVICE_NAME}"
EVENT_SOURCE_KEY = rf"HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\{SERVICE_NAME}"
INTERNET_SETTINGS = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings"
RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
PROXY_VALUES = ("ProxyEnable", "ProxyServer", "ProxyOverride")
SHORTCUT = rf"C:\ProgramData\Microsoft\Windows\Start Menu\Programs\{PRODUCT_NAME}.lnk"
NETWORK_PROFILES = r"HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion\NetworkList\Profiles"
TUN_DEVICE_NAME = "Vexa"  # the tunnel adapters' base name; Windows names their profiles after them
# The tunnel adapters' names: the base name, then the base name, a blank and 2 to 8.
TUN_DEVICE_NAMES = {TUN_DEVICE_NAME} | {f"{TUN_DEVICE_NAME} {n}" for n in range(2, 9)}


@dataclass(frozen=True)
class RegValue:
    kind: str   # "sz", "dword", or the hex(...) type of the export
    data: str   # the text, the dword's hex digits, or the hex bytes

    def __str__(self) -> str:
        return f"{self.kind}:{self.data}"


def parse_reg_export(text: str) -> dict[str, dict[str, RegValue]]:
    """Keys of a `reg export` file (REGEDIT5), as written there, with their values."""
    keys: dict[str, dict[str, RegValue]] = {}
    current: dict[str, RegValue] | None = None
    lines = text.replace("\r\n", "\n").split("\n")
    i = 0
    while i < len(lines):
        line = lines[i]
        i += 1
        while line.endswith("\\") and i < len(lines):  # continued hex data
            line = line[:-1] + lines[i].strip()
            i += 1
        if line.startswith("[") and line.endswith("]"):
            current = keys.setdefault(line[1:-1], {})
            continue
        if current is None or not line.startswith(('"', "@")):
            continue
        name, rest = _split_value_line(line)
        if rest.startswith('"'):
            current[name] = RegValue("sz", _unescape(rest[1:-1]))
        elif rest.startswith("dword:"):
            current[name] = RegValue("dword", rest[6:])
        else:
            kind, _, data = rest.partition(":")
            current[name] = RegValue(kind, data)
    return keys


def _split_value_line(line: str) -> tuple[str, str]:
    if line.startswith("@="):
        return "", line[2:]
    j = 1
    while j < len(line):
        if line[j] == "\\":
            j += 2
            continue
        if line[j] == '"':
            break
        j += 1
    return _unescape(line[1:j]), line[j + 2:]


def _unescape(text: str) -> str:
    return re.sub(r"\\(.)", r"\1", text)


class Prefix:
    """One Wine prefix, reached through tools/wine-run."""

    def __init__(self, path: Path, home: Path | None = None):
        self.path = Path(path).resolve()
        self.env = dict(os.environ, VEXA_WINEPREFIX=str(self.path))
        if home is not None:
            self.env["HOME"] = str(home)
        self._folders: dict[str, str] | None = None

    # ---- programs ------------------------------------------------------------------
    def run(self, *args: str, timeout: float = 300, env: dict | None = None) -> subprocess.CompletedProcess:
        return subprocess.run([str(TOOLS / "wine-run"), *args], env={**self.env, **(env or {})},
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)

    def start(self, *args: str, env: dict | None = None, output=None) -> subprocess.Popen:
        return subprocess.Popen([str(TOOLS / "wine-run"), *args], env={**self.env, **(env or {})},
                                stdin=subprocess.DEVNULL, stdout=output or subprocess.DEVNULL,
                                stderr=subprocess.STDOUT)

    def run_command_line(self, command_line: str, timeout: float = 300) -> int:
        """Runs a command line exactly as written (as the list of installed programs does),
        from a batch file, so that no argument gets quoted on the way; returns its exit code."""
        with tempfile.TemporaryDirectory() as work:
            batch = Path(work) / "run.bat"
            batch.write_bytes(f"@{command_line}\r\n@exit /b %ERRORLEVEL%\r\n".encode("utf-8"))
            return self.run("cmd", "/c", windows_path(batch), timeout=timeout).returncode

    def wineserver_down(self) -> None:
        """Ends the prefix's session (its registry is written to disk)."""
        subprocess.run(["wineserver", "-k"], env={**self.env, "WINEPREFIX": str(self.path)},
                       capture_output=True, timeout=60)
        subprocess.run(["wineserver", "-w"], env={**self.env, "WINEPREFIX": str(self.path)},
                       capture_output=True, timeout=60)

    # ---- paths ---------------------------------------------------------------------
    def folders(self) -> dict[str, str]:
        """The Windows folders of the prefix's user: LOCALAPPDATA, APPDATA, TEMP, ProgramData."""
        if self._folders is None:
            out = self.run("cmd", "/c", "echo %LOCALAPPDATA%^|%APPDATA%^|%TEMP%^|%ProgramData%")
            parts = out.stdout.decode(errors="replace").strip().split("|")
            self._folders = dict(zip(("LOCALAPPDATA", "APPDATA", "TEMP", "ProgramData"), parts))
        return self._folders

    def host_path(self, win_path: str) -> Path:
        """The Linux path of a C:\\ path of the prefix (Wine keeps names as written)."""
        p = PureWindowsPath(win_path)
        if p.drive.upper() != "C:":
            raise ValueError(f"not on drive C: {win_path}")
        return self.path / "drive_c" / Path(*p.parts[1:])

    # ---- registry ------------------------------------------------------------------
    def reg_export(self, key: str) -> dict[str, dict[str, RegValue]] | None:
        """Every key below `key` (itself included) with its values; None when it is absent."""
        with tempfile.TemporaryDirectory() as work:
            out = Path(work) / "key.reg"
            done = self.run("reg", "export", key, windows_path(out), "/y")
            if done.returncode != 0 or not out.exists():
                # An absent key is the usual answer; anything else is said, for the log.
                said = done.stdout.decode(errors="replace").strip()
                if "Unable to find the specified registry key" not in said:
                    print(f"reg export {key}: exit {done.returncode}: {said[-500:]}", file=sys.stderr, flush=True)
                return None
            return parse_reg_export(out.read_bytes().decode("utf-16"))

    def reg_values(self, key: str) -> dict[str, RegValue] | None:
        exported = self.reg_export(key)
        if exported is None:
            return None
        return next(iter(exported.values()), {})

    def reg_add(self, key: str, name: str, kind: str, data: str) -> None:
        done = self.run("reg", "add", key, "/v", name, "/t", kind, "/d", data, "/f")
        if done.returncode != 0:
            raise RuntimeError(f"reg add {key} {name}: {done.stdout!r}")

    def proxy_settings(self) -> dict[str, RegValue | None]:
        """The user's proxy values, type and data (None for an absent value)."""
        values = self.reg_values(INTERNET_SETTINGS) or {}
        return {name: values.get(name) for name in PROXY_VALUES}

    def network_profiles(self) -> dict[str, str]:
        """Profile subkey -> ProfileName of the networks Windows remembers."""
        exported = self.reg_export(NETWORK_PROFILES) or {}
        return {key.rpartition("\\")[2]: values["ProfileName"].data for key, values in exported.items()
                if "ProfileName" in values}

    # ---- the service ---------------------------------------------------------------
    def service_pids(self) -> list[int]:
        """Linux process ids of this prefix's running vexahelper.exe processes."""
        found = []
        for entry in Path("/proc").iterdir():
            if not entry.name.isdigit():
                continue
            try:
                cmdline = (entry / "cmdline").read_bytes()
                environ = (entry / "environ").read_bytes().split(b"\0")
            except OSError:
                continue
            if b"vexahelper.exe" in cmdline.lower() and f"WINEPREFIX={self.path}".encode() in environ:
                found.append(int(entry.name))
        return sorted(found)

    # ---- what the product writes ---------------------------------------------------
    def traces(self) -> list[tuple[str, bool]]:
        """Every registry key or value and every file or folder the product (the installer,
        the host, the service, the core) ever writes, with whether it exists now."""
        f = self.folders()
        keys = [UNINSTALL_KEY, SERVICE_KEY, EVENT_SOURCE_KEY, r"HKLM\Software\vexaapp", r"HKCU\Software\vexaapp"]
        found = [(key, self.reg_values(key) is not None) for key in keys]
        run = self.reg_values(RUN_KEY) or {}
        found.append((RUN_KEY + r" \ vexaapp", "vexaapp" in run))
        paths = [INSTALL_DIR, SHORTCUT, rf"{f['ProgramData']}\vexaapp", rf"{f['LOCALAPPDATA']}\vexaapp",
                 rf"{f['APPDATA']}\vexaapp", rf"{f['TEMP']}\vexaapp-bootstrap.log", rf"{f['TEMP']}\vexaapp.log"]
        found += [(p, self.host_path(p).exists()) for p in paths]
        tunnel_profiles = [n for n in self.network_profiles().values() if n in TUN_DEVICE_NAMES]
        found.append((rf"{NETWORK_PROFILES}\<profiles of the tunnel adapters>", bool(tunnel_profiles)))
        return found

    def files_named_like_the_product(self) -> list[str]:
        """Every file or folder of drive C: whose name mentions the product."""
        drive = self.path / "drive_c"
        hits = []
        for folder, dirs, files in os.walk(drive):
            for name in dirs + files:
                if "vexa" in name.lower():
                    hits.append("C:\\" + str(Path(folder, name).relative_to(drive)).replace("/", "\\"))
        return sorted(hits)

    def registry_lines_naming(self, word: str) -> list[str]:
        """Lines of the prefix's registry files (written when the session ended) that
        mention a word, ignoring case: keys, value names or data."""
        hits = []
        for hive in ("system.reg", "user.reg", "userdef.reg"):
            path = self.path / hive
            if not path.exists():
                continue
            section = ""
            for line in path.read_text(errors="replace").splitlines():
                if line.startswith("["):
                    section = line
                if word.lower() in line.lower():
                    hits.append(f"{hive} {line}" if line == section else f"{hive} {section} {line}")
        return hits


def windows_path(path: Path) -> str:
    """The Z: path Wine gives a Linux file."""
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")
