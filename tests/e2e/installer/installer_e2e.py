#!/usr/bin/env python3
"""The installer end to end, under Wine, in a fresh prefix of its own and a network
namespace of its own (the installed service's clock endpoint and the core's port are on a
loopback that nothing else shares):

  1. plant a user's own proxy; a second setup started while one runs ends with code 6;
  2. install silently while a user squats the names of the setup's and the host's mutexes
     (neither stops it nor makes it wait): files, shortcut, the entry in the list of
     installed programs, the service registered with a quoted command line, started, and
     RUNNING;
  3. the installed host, driven by a UI script, connects in system-proxy mode (its
     "ensureHelperService" finds the service running: nothing is reinstalled, no
     elevation), turns launch at login on, disconnects; the user's proxy is back;
  4. upgrade silently with a changed build while a connected host runs: the host is
     asked to close and ends by itself with exit code 0, the files are replaced, the
     service runs again (a new process), settings and logs are kept;
  5. kill a connected host (its backup of the user's proxy stays behind), plant the
     network profiles Windows keeps for tunnel adapters next to one of the user's, then
     run the registered quiet-uninstall command: exit code 0, the user's proxy byte for
     byte, the service gone, the tunnel's profiles gone and the user's kept (one of them
     named "Vexa Home"), and no key, value, file or folder of the product left, apart
     from the uninstaller's copy in the temporary folder, which the next restart deletes
     (the test restarts the prefix and searches its drive and registry for the product's
     name);
  6. install again, and before the uninstall a user replaces the data folder with a link
     to another folder (Wine shows a Unix symbolic link as a reparse point, as Windows
     shows a junction): the uninstall leaves the link and everything behind it alone.

  installer_e2e.py --installer SETUP.EXE --payload DIR --hold-mutex EXE --plugin-dir DIR --work DIR

PAYLOAD is the folder of files the installer carries (make-installer --stage); HOLD-MUTEX
the small program that holds a named mutex: the setup's lock, as a running setup holds
it, the names of the setup's and the host's mutexes squatted the way any user could
squat them, and another one for the whole test, to keep the prefix's Wine session up;
PLUGIN-DIR the folder of the setup's NSIS plug-in (for packaging the next version).

Exit status 0 when every check held; 77 when no network namespace can be made (not root).
"""
from __future__ import annotations

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "tools" / "demo.d"))
import wine_product as wp  # noqa: E402

NEXT_VERSION = "1.0.41+43"
STAGED_MARKER = ".staged-payload"  # make-installer's mark on a staged payload
HOST = wp.INSTALL_DIR + r"\vexaapp.exe"


class Report:
    def __init__(self):
        self.failures = 0
        self.started = time.monotonic()

    def section(self, title: str) -> None:
        print(f"\n== {title}   (+{time.monotonic() - self.started:.1f} s)", flush=True)

    def info(self, text: str) -> None:
        print(f"   {text}", flush=True)

    def check(self, condition: bool, text: str, detail: str = "") -> bool:
        if condition:
            print(f"   ok: {text}", flush=True)
        else:
            self.failures += 1
            print(f"   FAILED: {text}" + (f"\n      {detail}" if detail else ""), flush=True)
        return condition


class HeldMutex:
    """A Windows program of the prefix that holds a named mutex until it is released."""

    def __init__(self, prefix: wp.Prefix, program: Path, name: str):
        self.process = subprocess.Popen([str(wp.TOOLS / "wine-run"), str(program), name], env=prefix.env,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.held = self.process.stdout.readline().strip() == b"held"

    def release(self) -> None:
        self.process.stdin.close()
        try:
            self.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def enter_private_network() -> None:
    """Re-runs this script in a network namespace of its own, with loopback up."""
    if os.environ.get("VEXA_INSTALLER_E2E_NETNS") == "1":
        return
    probe = subprocess.run(["unshare", "--net", "true"], capture_output=True)
    if probe.returncode != 0:
        print("SKIPPED: no network namespace can be made here (needs root): "
              + probe.stderr.decode(errors="replace").strip())
        sys.exit(77)
    os.environ["VEXA_INSTALLER_E2E_NETNS"] = "1"
    os.execvp("unshare", ["unshare", "--net", "--", "sh", "-c", 'ip link set lo up && exec "$0" "$@"',
                          sys.executable, *sys.argv])


# ---- the host, driven by a UI script ----------------------------------------------------
class HostSession:
    def __init__(self, prefix: wp.Prefix, work: Path, name: str, lines: list[dict]):
        self.transcript = work / f"{name}.transcript"
        script = work / f"{name}.jsonl"
        script.write_text("".join(json.dumps(line) + "\n" for line in lines))
        self.transcript.unlink(missing_ok=True)
        self.output = open(work / f"{name}.out", "wb")
        # The installed service is never told the core's port (it keeps its default,
        # which the sessions do not use): Wine names no owner for a listener, so a service
        # that knew the port would take the host's proxy for a leftover and switch it off
        # at its next tick, whenever that falls between "enable" and "isActive".
        service_data = work / "service-data-of-the-core"
        service_data.mkdir(exist_ok=True)
        self.process = prefix.start(HOST, output=self.output, env={
            "VEXA_UI_SCRIPT": wp.windows_path(script),
            "VEXA_UI_TRANSCRIPT": wp.windows_path(self.transcript),
            "VEXA_PROMPT_LOG": wp.windows_path(work / "prompts.log"),
            "VEXA_DEVCORE_SERVICE_DATA_DIR": wp.windows_path(service_data),
        })

    def replies(self) -> list[dict]:
        if not self.transcript.exists():
            return []
        return [json.loads(line) for line in self.transcript.read_text().splitlines() if line.strip()]

    def reply(self, method: str) -> dict | None:
        found = [r for r in self.replies() if r.get("method") == method]
        return found[-1] if found else None

    def await_reply(self, method: str, seconds: float) -> dict | None:
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            found = self.reply(method)
            if found is not None or self.process.poll() is not None:
                return self.reply(method)
            time.sleep(0.1)
        return None

    def wait(self, seconds: float) -> int | None:
        try:
            return self.process.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            return None

    def kill(self) -> None:
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def connect_lines(port: int) -> list[dict]:
    return [
        {"channel": "vexaapp/core", "method": "startup"},
        {"channel": "vexaapp/core", "method": "setAccessToken", "args": {"token": "e2e-token-not-a-secret"}},
        {"channel": "vexaapp/core", "method": "connect", "args": {"tag": "hk-1", "mode": "rule", "port": port},
         "timeout_ms": 20000},
        {"channel": "vexaapp/vpn_tunnel", "method": "updateState",
         "args": {"connected": True, "wintunEnabled": False, "mode": "rule", "port": port}},
        {"channel": "vexaapp/system_proxy", "method": "isActive", "args": {"port": port}},
    ]


def succeeded(reply: dict | None) -> bool:
    return reply is not None and reply.get("reply") == "success"


# ---- files ---------------------------------------------------------------------------
def relative_files(root: Path) -> list[str]:
    """The files below root, without the host's logs and the staging mark."""
    return sorted(str(p.relative_to(root)) for p in root.rglob("*")
                  if p.is_file() and p.relative_to(root).parts[0] != "logs" and p.name != STAGED_MARKER)


def same_tree(dist: Path, installed: Path) -> tuple[bool, str]:
    files = relative_files(dist)
    missing = [f for f in files if not (installed / f).is_file()]
    differ = [f for f in files if (installed / f).is_file() and (installed / f).read_bytes() != (dist / f).read_bytes()]
    return bool(files) and not missing and not differ, f"{len(files)} files; missing {missing}, different {differ}"


def make_changed_build(payload: Path, work: Path, make_installer: list[str]) -> tuple[subprocess.Popen, Path, Path]:
    """The installed files with the UI bundle changed and a file added, packaged as the
    next version; returns the packaging process, the next version's files and its setup."""
    source = work / "next-source"
    shutil.copytree(payload, source, ignore=shutil.ignore_patterns(STAGED_MARKER, "logs"))
    with open(source / "data" / "app.so", "a") as ui:
        ui.write('{"channel":"vexaapp/desktop_launch","method":"isLaunchAtLoginEnabled"}\n')
    (source / "data" / "next-build.txt").write_text(f"build {NEXT_VERSION}\n")
    out, staged = work / "next-setup.exe", work / "next-payload"
    log = open(work / "next-setup.log", "wb")
    build = subprocess.Popen([*make_installer, "--dist", str(source), "--version", NEXT_VERSION,
                              "--out", str(out), "--stage", str(staged)], stdout=log, stderr=subprocess.STDOUT)
    return build, staged, out


def log_files(prefix: wp.Prefix) -> dict[Path, bytes]:
    f = prefix.folders()
    roots = [prefix.host_path(wp.INSTALL_DIR) / "logs", prefix.host_path(rf"{f['LOCALAPPDATA']}\vexaapp\logs"),
             prefix.host_path(rf"{f['ProgramData']}\vexaapp\logs")]
    return {p: p.read_bytes() for root in roots if root.is_dir() for p in root.glob("*.log")}


def shortcut_target_named(link: Path, target: str) -> bool:
    data = link.read_bytes()
    return data[:4] == b"\x4c\x00\x00\x00" and (
        target.encode("utf-16-le") in data or target.encode("latin-1", "replace") in data)


# ---- the scenario ----------------------------------------------------------------------
def pristine_prefix(build: Path) -> Path:
    """The prefix no program has run in, made once per build folder (making a prefix takes
    Wine half a minute to minutes; a copy, seconds). Safe to call concurrently."""
    pristine = build / "pristine-prefix"
    home = build / "pristine-home"
    home.mkdir(parents=True, exist_ok=True)
    subprocess.run([str(wp.TOOLS / "wine-prefix-init"), str(pristine)], env=dict(os.environ, HOME=str(home)),
                   check=True, capture_output=True, timeout=1200)
    return pristine


def fresh_prefix(build: Path, work: Path) -> wp.Prefix:
    """A prefix that no program has run in: a copy of the pristine one."""
    subprocess.run(["cp", "-a", str(pristine_prefix(build)), str(work / "prefix")], check=True)
    return wp.Prefix(work / "prefix", home=work / "home")



def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--installer", type=Path)
    parser.add_argument("--payload", type=Path)
    parser.add_argument("--hold-mutex", type=Path)
    parser.add_argument("--plugin-dir", type=Path)
    parser.add_argument("--work", type=Path, required=True)
    parser.add_argument("--keep", action="store_true", help="keep the prefix and the work folder")
    parser.add_argument("--prepare", action="store_true",
                        help="only make the pristine prefix (./x test does it while the rest builds)")
    args = parser.parse_args()
    if args.prepare:
        pristine_prefix(args.work)
        return 0
    if not (args.installer and args.payload and args.hold_mutex and args.plugin_dir):
        parser.error("--installer, --payload, --hold-mutex and --plugin-dir are required")
    enter_private_network()

    if not args.installer.is_file():
        print(f"FAILED: the installer {args.installer} is not built (./x package)")
        return 1
    work = args.work / f"run-{os.getpid()}"
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    (work / "home").mkdir()
    report = Report()
    report.section("a fresh Wine prefix")
    prefix = fresh_prefix(args.work, work)
    make_installer = [str(Path(__file__).resolve().parents[3] / "installer" / "make-installer"),
                      "--plugin-dir", str(args.plugin_dir.resolve())]
    try:
        scenario(report, prefix, work, args.installer.resolve(), args.payload.resolve(), args.hold_mutex,
                 make_installer)
    finally:
        prefix.wineserver_down()
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    report.section("summary")
    if report.failures:
        report.info(f"{report.failures} check(s) FAILED")
        return 1
    report.info("every check held")
    return 0


def scenario(report: Report, prefix: wp.Prefix, work: Path, installer: Path, dist: Path, hold_mutex: Path,
             make_installer: list[str]) -> None:
    done = prefix.run("cmd", "/c", "ver", timeout=600)
    report.check(done.returncode == 0, f"a prefix of its own at {prefix.path}", done.stdout.decode(errors="replace"))
    # Wine ends a session (its service manager, and the services with it) when its last
    # program ends; one program that runs throughout keeps the session, so that the
    # service's process is the same one until something restarts it.
    session = HeldMutex(prefix, hold_mutex, r"Local\installer-e2e-session")
    try:
        life(report, prefix, work, installer, dist, hold_mutex, make_installer)
    finally:
        session.release()

    report.section("after a restart of the prefix")
    prefix.run("wineboot", "-r", timeout=300)
    prefix.wineserver_down()
    leftovers = prefix.files_named_like_the_product()
    report.check(leftovers == [], "no file or folder named like the product", str(leftovers))
    report.check(prefix.registry_lines_naming("Office Wi-Fi") != [],
                 "the registry on disk is the session's own (it holds the user's network profile)")
    lines = prefix.registry_lines_naming("vexa")
    report.check(lines == [], "no registry key, value or data names the product", "\n      ".join(lines[:20]))


def life(report: Report, prefix: wp.Prefix, work: Path, installer: Path, dist: Path, hold_mutex: Path,
         make_installer: list[str]) -> None:
    next_build, next_dist, next_setup = make_changed_build(dist, work, make_installer)

    report.section("the user's own proxy")
    prefix.reg_add(wp.INTERNET_SETTINGS, "ProxyEnable", "REG_DWORD", "1")
    prefix.reg_add(wp.INTERNET_SETTINGS, "ProxyServer", "REG_SZ", "proxy.corp.example:3128")
    prefix.reg_add(wp.INTERNET_SETTINGS, "ProxyOverride", "REG_SZ", "<local>;*.corp.example")
    users_own = prefix.proxy_settings()
    report.check(users_own["ProxyServer"] == wp.RegValue("sz", "proxy.corp.example:3128"),
                 "planted: " + ", ".join(f"{k}={v}" for k, v in users_own.items()))

    report.section("one setup at a time")
    running_setup = HeldMutex(prefix, hold_mutex, "--setup")
    report.check(running_setup.held, "a running setup holds the setup lock")
    second = prefix.run(str(installer), "/S", timeout=120)
    report.check(second.returncode == 6, f"a second setup exits with 6 (got {second.returncode})")
    running_setup.release()

    # Folders that someone made before the setup, every user allowed to write them (Wine
    # keeps access lists as Unix permission bits): the setup must take them over.
    installed = prefix.host_path(wp.INSTALL_DIR)
    data_folder = prefix.host_path(rf"{prefix.folders()['ProgramData']}\vexaapp")
    for folder in (installed, data_folder / "logs"):
        folder.mkdir(parents=True, exist_ok=True)
    for folder in (installed, data_folder, data_folder / "logs"):
        folder.chmod(0o777)

    report.section(f"silent install: {installer.name} /S, with the mutexes' names squatted")
    # A user created both names first, as any user can; neither is a running setup or a
    # running host. (The host's name stays squatted only until the host is started: a
    # host that finds it takes it for a running instance, whoever made it.)
    squatters = [HeldMutex(prefix, hold_mutex, name)
                 for name in (r"Global\vexaapp.setup", r"Global\vexaapp.single_instance")]
    report.check(all(s.held for s in squatters), "a user holds Global\\vexaapp.setup and Global\\vexaapp.single_instance")
    started = time.monotonic()
    done = prefix.run(str(installer), "/S", timeout=300)
    report.info(f"took {time.monotonic() - started:.1f} s")
    for squatter in squatters:
        squatter.release()
    # A squatted setup name used to end it with 6, a squatted host name with 3 (after
    # waiting 30 s for a host that is no host).
    report.check(done.returncode == 0, f"the installer exits with 0 (got {done.returncode})")
    same, detail = same_tree(dist, installed)
    report.check(same, f"every file of the install folder is in {wp.INSTALL_DIR}", detail)
    report.check((installed / "uninstall.exe").is_file(), "the uninstaller is there")
    manifest = (installed / "install-manifest.txt").read_text().split() if (installed / "install-manifest.txt").exists() else []
    report.check(sorted(m.replace("\\", "/") for m in manifest) == relative_files(dist),
                 "the installed-file list names exactly the installed files", str(manifest))
    link = prefix.host_path(wp.SHORTCUT)
    report.check(link.is_file() and shortcut_target_named(link, "vexaapp.exe"),
                 f"the Start-menu shortcut {wp.SHORTCUT} points at vexaapp.exe")
    entry = prefix.reg_values(wp.UNINSTALL_KEY) or {}
    report.info("programs list: " + ", ".join(f"{k}={v}" for k, v in sorted(entry.items())))
    expected_entry = {
        "DisplayName": wp.RegValue("sz", wp.PRODUCT_NAME),
        "DisplayVersion": wp.RegValue("sz", "1.0.41+42"),
        "InstallLocation": wp.RegValue("sz", wp.INSTALL_DIR),
        "UninstallString": wp.RegValue("sz", f'"{wp.INSTALL_DIR}\\uninstall.exe" _?={wp.INSTALL_DIR}'),
        "QuietUninstallString": wp.RegValue("sz", f'"{wp.INSTALL_DIR}\\uninstall.exe" /S _?={wp.INSTALL_DIR}'),
        "DisplayIcon": wp.RegValue("sz", f"{wp.INSTALL_DIR}\\vexaapp.exe,0"),
    }
    for name, value in expected_entry.items():
        report.check(entry.get(name) == value, f"programs list: {name} is {value.data}", f"got {entry.get(name)}")
    report.check(entry.get("Publisher", wp.RegValue("sz", "")).data != "", "programs list: a publisher")
    size = int(entry["EstimatedSize"].data, 16) if "EstimatedSize" in entry else 0
    dist_kb = sum(p.stat().st_size for p in dist.rglob("*") if p.is_file()) // 1024
    report.check(dist_kb * 0.9 <= size <= dist_kb * 1.5 + 1024,
                 f"programs list: size {size} KB for {dist_kb} KB of files")
    service = prefix.reg_values(wp.SERVICE_KEY) or {}
    report.check(service.get("ImagePath") is not None
                 and service["ImagePath"].data == f'"{wp.INSTALL_DIR}\\vexahelper.exe" daemon',
                 "the service's command line is the quoted program and \"daemon\"", str(service.get("ImagePath")))
    report.check(service.get("Start") == wp.RegValue("dword", "00000002"), "the service starts automatically")
    # The folders' access lists, as far as Wine keeps them: as Unix permission bits, in
    # which "everyone may write" is the other-write bit.
    for folder in (installed, data_folder, data_folder / "logs"):
        mode = folder.stat().st_mode if folder.is_dir() else None
        report.check(mode is not None and not mode & 0o002,
                     f"the setup took {folder.name} over: everyone may no longer write it",
                     f"mode {oct(mode) if mode is not None else 'missing'}")
    status = prefix.run(wp.INSTALL_DIR + r"\vexahelper.exe", "daemon", "status")
    report.check(status.returncode == 0, "the service is RUNNING (vexahelper.exe daemon status)",
                 status.stdout.decode(errors="replace"))
    service_pids = prefix.service_pids()
    report.info(f"service process: {service_pids}")

    report.section("the installed host connects in system-proxy mode and disconnects")
    port = 17897  # not the service's default port (HostSession)
    session = HostSession(prefix, work, "connect", [
        {"channel": "vexaapp/vpn_tunnel", "method": "ensureHelperService", "timeout_ms": 60000},
        *connect_lines(port),
        {"channel": "vexaapp/desktop_launch", "method": "setLaunchAtLoginEnabled", "args": {"enabled": True}},
        {"channel": "vexaapp/core", "method": "getState"},
        {"channel": "vexaapp/core", "method": "stop"},
        {"channel": "vexaapp/vpn_tunnel", "method": "updateState",
         "args": {"connected": False, "wintunEnabled": False, "mode": "rule", "port": port}},
        {"close": True},
    ])
    code = session.wait(180)
    session.kill()
    for method, fragment in [("ensureHelperService", '"value":true'), ("connect", f'"port\\":{port}'),
                             ("isActive", '"value":true'), ("setLaunchAtLoginEnabled", '"reply":"success"'),
                             ("getState", '\\"connected\\":true'), ("stop", '"reply":"success"'),
                             ("updateState", '"reply":"success"')]:
        reply = session.reply(method)
        line = json.dumps(reply, ensure_ascii=False, separators=(",", ":")) if reply else "(no reply)"
        report.check(fragment in line, f"{method} -> {line[:160]}")
    report.check(code == 0, f"the host closed and exited with 0 (got {code})")
    report.check(prefix.service_pids() == service_pids and service_pids != [],
                 "ensureHelperService found the service running: it was not reinstalled (same process)")
    report.check(prefix.proxy_settings() == users_own, "the user's own proxy is back, byte for byte",
                 str(prefix.proxy_settings()))
    run_value = (prefix.reg_values(wp.RUN_KEY) or {}).get("vexaapp")
    report.check(run_value == wp.RegValue("sz", f'"{wp.INSTALL_DIR}\\vexaapp.exe"'),
                 "launch at login runs the installed host", str(run_value))

    report.section(f"silent upgrade to {NEXT_VERSION} while a connected host runs")
    report.check(next_build.wait(timeout=300) == 0, f"the changed build is packaged ({next_setup.name})",
                 (work / "next-setup.log").read_text(errors="replace")[-2000:])
    session = HostSession(prefix, work, "upgrade", [*connect_lines(port), {"sleep_ms": 600000}])
    report.check(succeeded(session.await_reply("isActive", 120)), "the host is connected with the proxy on")
    logs_before = log_files(prefix)
    report.info(f"{len(logs_before)} log files so far")
    started = time.monotonic()
    done = prefix.run(str(next_setup), "/S", timeout=300)
    report.info(f"took {time.monotonic() - started:.1f} s")
    report.check(done.returncode == 0, f"the upgrade exits with 0 (got {done.returncode})")
    code = session.process.poll()
    report.check(code == 0, f"the host had been asked to close and had ended by itself with 0 (got {code})")
    session.kill()
    report.check(prefix.proxy_settings() == users_own, "the user's own proxy is back, byte for byte",
                 str(prefix.proxy_settings()))
    same, detail = same_tree(next_dist, installed)
    report.check(same, "the files are the changed build's (data\\app.so replaced, data\\next-build.txt added)",
                 detail)
    entry = prefix.reg_values(wp.UNINSTALL_KEY) or {}
    report.check(entry.get("DisplayVersion") == wp.RegValue("sz", NEXT_VERSION),
                 f"programs list: version {NEXT_VERSION}", str(entry.get("DisplayVersion")))
    status = prefix.run(wp.INSTALL_DIR + r"\vexahelper.exe", "daemon", "status")
    new_pids = prefix.service_pids()
    report.check(status.returncode == 0 and new_pids and new_pids != service_pids,
                 f"the service runs again, as a new process ({service_pids} -> {new_pids})",
                 f"daemon status: {status.returncode}; " + subprocess.run(
                     ["pgrep", "-af", "vexahelper"], capture_output=True, text=True).stdout)
    report.check((prefix.reg_values(wp.RUN_KEY) or {}).get("vexaapp") == run_value, "launch at login is kept")
    logs_after = log_files(prefix)
    kept = [p for p, before in logs_before.items() if logs_after.get(p, b"").startswith(before)]
    report.check(logs_before and len(kept) == len(logs_before),
                 f"every log file is kept with its lines ({len(kept)} of {len(logs_before)})",
                 str(sorted(set(logs_before) - set(kept))))

    report.section("a host killed while connected, then the registered quiet uninstall")
    session = HostSession(prefix, work, "killed", [*connect_lines(port), {"sleep_ms": 600000}])
    report.check(succeeded(session.await_reply("isActive", 120)), "the host is connected with the proxy on")
    session.kill()
    report.check(prefix.reg_values(r"HKCU\Software\vexaapp\SystemProxyBackup") is not None,
                 "the killed host left its backup of the user's proxy")
    # Network profiles Windows kept for two tunnel adapters, and one of the user's own.
    planted_profiles = {"{6A1D6E1B-0000-4000-8000-000000000001}": ("Vexa", False),
                        "{6A1D6E1B-0000-4000-8000-000000000002}": ("Vexa 2", False),
                        "{6A1D6E1B-0000-4000-8000-000000000003}": ("Office Wi-Fi", True),
                        "{6A1D6E1B-0000-4000-8000-000000000004}": ("Vexa Home", True)}
    for guid, (name, _) in planted_profiles.items():
        prefix.reg_add(rf"{wp.NETWORK_PROFILES}\{guid}", "ProfileName", "REG_SZ", name)
    # The host only resets a watch it finds in the monitor key; no part of the product
    # registers one, so the test plants the key.
    prefix.reg_add(r"HKLM\Software\vexaapp\SystemProxyMonitor", "Active", "REG_DWORD", "0")
    before = prefix.traces()
    report.check(all(present for _, present in before), "every place the product writes is in use now",
                 "not in use: " + ", ".join(place for place, present in before if not present))
    quiet = (prefix.reg_values(wp.UNINSTALL_KEY) or {}).get("QuietUninstallString")
    report.info(f"QuietUninstallString: {quiet}")
    started = time.monotonic()
    code = prefix.run_command_line(quiet.data if quiet else "exit 1", timeout=300)
    report.info(f"took {time.monotonic() - started:.1f} s")
    report.check(code == 0, f"the uninstaller exits with 0 (got {code})")
    report.check(prefix.proxy_settings() == users_own, "the user's own proxy is back, byte for byte",
                 str(prefix.proxy_settings()))
    deadline = time.monotonic() + 60
    while installed.exists() and time.monotonic() < deadline:
        time.sleep(0.2)
    report.check(not installed.exists(), "the install folder is gone")
    profiles = prefix.network_profiles()
    for guid, (name, kept) in planted_profiles.items():
        report.check((profiles.get(guid) == name) == kept,
                     f"network profile \"{name}\" is {'kept' if kept else 'removed'}")
    report.check(prefix.service_pids() == [], "no service process runs")
    for place, present in prefix.traces():
        report.check(not present, f"gone: {place}")
    temp = prefix.folders()["TEMP"]
    leftovers = prefix.files_named_like_the_product()
    report.info("files named like the product: " + (", ".join(leftovers) or "none"))
    report.check(all(re.fullmatch(re.escape(temp) + r"\\vexaapp-uninstall-\d+\.exe", f, re.I) for f in leftovers),
                 "only the uninstaller's copy in the temporary folder is left (deleted at restart)")
    # The user's own profile is theirs; it goes now only so that the final search for the
    # product's name finds nothing of the user's.
    prefix.run("reg", "delete", rf"{wp.NETWORK_PROFILES}\{{6A1D6E1B-0000-4000-8000-000000000004}}", "/f")

    swapped_data_folder(report, prefix, installer)


def swapped_data_folder(report: Report, prefix: wp.Prefix, installer: Path) -> None:
    report.section("an uninstall after a user swapped the data folder for a link")
    done = prefix.run(str(installer), "/S", timeout=300)
    report.check(done.returncode == 0, f"installed again (got {done.returncode})")
    data_folder = prefix.host_path(rf"{prefix.folders()['ProgramData']}\vexaapp")
    # A folder of another user's, with files named like the product's own.
    victim = prefix.host_path(r"C:\users\Public\Documents\victim-folder")
    (victim / "logs").mkdir(parents=True, exist_ok=True)
    planted = {"port": "7897", "isTunMode": "", "disabledTun": "", "notes.txt": "a user's notes",
               "logs/vexaapp.log": "a user's log"}
    for name, text in planted.items():
        (victim / name).write_text(text)
    shutil.rmtree(data_folder)
    data_folder.symlink_to(victim, target_is_directory=True)
    report.info(f"{data_folder.name} -> {victim}")
    quiet = (prefix.reg_values(wp.UNINSTALL_KEY) or {}).get("QuietUninstallString")
    code = prefix.run_command_line(quiet.data if quiet else "exit 1", timeout=300)
    report.check(code == 0, f"the uninstaller exits with 0 (got {code})")
    intact = {name: (victim / name).read_text() if (victim / name).is_file() else None for name in planted}
    report.check(intact == planted, "every file behind the link is intact", str(intact))
    report.check(data_folder.is_symlink(), "the link itself is left: it is not the product's")
    data_folder.unlink()
    shutil.rmtree(victim)
    deadline = time.monotonic() + 60
    installed = prefix.host_path(wp.INSTALL_DIR)
    while installed.exists() and time.monotonic() < deadline:
        time.sleep(0.2)
    report.check(not installed.exists(), "the rest of the product is gone")


if __name__ == "__main__":
    sys.exit(main())
