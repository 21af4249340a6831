#!/usr/bin/env python3
"""Drives the installed vexaapp.exe with a UI script through a whole core session:
start-up (twice), token, app data, connect (the SOCKS5 port must relay for real), state,
stop, and the development core's own count of texts it handed out and got back.

usage: scripted_session_test.py DIST_DIR WINE_RUN WORK_DIR   (VEXA_WINEPREFIX: the prefix)
"""
import getpass
import json
import os
import shutil
import socket
import subprocess
import sys
import threading
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def win(path):
    return "Z:" + path.replace("/", "\\")


def echo_server():
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen()

    def serve():
        while True:
            try:
                conn, _ = srv.accept()
            except OSError:
                return
            threading.Thread(target=lambda c=conn: [c.sendall(d) for d in iter(lambda: c.recv(4096), b"")],
                             daemon=True).start()

    threading.Thread(target=serve, daemon=True).start()
    return srv


def socks_round_trip(proxy_port, target_port):
    with socket.create_connection(("127.0.0.1", proxy_port), timeout=5) as s:
        s.sendall(b"\x05\x01\x00")
        assert s.recv(2) == b"\x05\x00", "greeting refused"
        s.sendall(b"\x05\x01\x00\x01\x7f\x00\x00\x01" + target_port.to_bytes(2, "big"))
        reply = s.recv(10)
        assert reply[:2] == b"\x05\x00", f"connect refused: {reply!r}"
        s.sendall(b"through the proxy")
        assert s.recv(64) == b"through the proxy"


def main():
    dist, wine_run, work = sys.argv[1:4]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    # Wine sets LOCALAPPDATA and ProgramData from the prefix's profile, whatever the
    # caller's environment says: the core's files are looked for there.
    drive_c = os.path.join(os.environ["VEXA_WINEPREFIX"], "drive_c")
    core_folder = os.path.join(drive_c, "users", getpass.getuser(), "AppData", "Local", "vexaapp", "Core")
    service_folder = os.path.join(drive_c, "ProgramData", "vexaapp")
    for folder in (core_folder, service_folder):
        for name in ("port", "connected"):
            if os.path.exists(os.path.join(folder, name)):
                os.remove(os.path.join(folder, name))
    port = free_port()
    go = os.path.join(work, "checked.go")
    script = os.path.join(work, "session.jsonl")
    transcript = os.path.join(work, "transcript.jsonl")
    core = "vexaapp/core"
    calls = [
        {"channel": core, "method": "getState"},
        {"channel": core, "method": "startup"},
        {"channel": core, "method": "startup"},
        {"channel": core, "method": "setAccessToken", "args": {"token": "demo-token"}},
        {"channel": core, "method": "getForceAppData"},
        {"channel": core, "method": "connect", "args": {"tag": "hk-1", "mode": "rule", "port": port}},
        # The window in which the proxy is checked from outside; it ends once that is done.
        {"sleep_ms": 30000, "until_file": win(go)},
        {"channel": core, "method": "getState"},
        {"channel": core, "method": "request", "args": []},
        {"channel": core, "method": "stop"},
        {"channel": core, "method": "getState"},
        {"channel": core, "method": "request", "args": {"path": "/dev/stats"}},
        {"close": True},
    ]
    with open(script, "w") as f:
        f.write("\n".join(json.dumps(c) for c in calls) + "\n")

    env = dict(os.environ, VEXA_UI_SCRIPT=win(script), VEXA_UI_TRANSCRIPT=win(transcript))
    echo = echo_server()
    host = subprocess.Popen([wine_run, os.path.join(dist, "vexaapp.exe")], cwd=dist, env=env)

    # Once "connect" has answered, the proxy must relay a real connection.
    deadline = time.time() + 90
    connected = False
    while time.time() < deadline and host.poll() is None:
        if os.path.exists(transcript) and '"method":"connect"' in open(transcript).read():
            try:
                socks_round_trip(port, echo.getsockname()[1])
            finally:
                open(go, "w").close()
            connected = True
            break
        time.sleep(0.05)
    host.wait(timeout=120)
    echo.close()
    assert connected, "connect never answered"

    lines = [json.loads(l) for l in open(transcript) if l.strip()]
    by_step = [l for l in lines if l.get("channel") == core]
    got = [(l["method"], l["reply"], l.get("code"), l.get("value")) for l in by_step]
    print("\n".join(map(str, got)))
    expect = lambda i, method, reply: (by_step[i]["method"], by_step[i]["reply"]) == (method, reply)
    assert len(by_step) == 11, f"{len(by_step)} replies"
    assert expect(0, "getState", "error") and by_step[0]["code"] == "not_started"
    assert by_step[0]["message"] == "请先完成 CoreRequest.startup 后再获取连接状态"
    assert by_step[1]["value"] is None and by_step[2]["value"] is None
    assert expect(3, "setAccessToken", "success")
    assert '"servers"' in by_step[4]["value"]
    assert json.loads(by_step[5]["value"])["ok"] is True
    assert json.loads(by_step[6]["value"])["connected"] is True
    assert (by_step[7]["code"], by_step[7]["message"]) == ("invalid_arguments", "path 不能为空")
    assert expect(8, "stop", "success")
    assert json.loads(by_step[9]["value"])["connected"] is False
    stats = json.loads(by_step[10]["value"])
    assert stats["live"] == 0 and stats["empty_frees"] == 0 and stats["double_frees"] == 0 \
        and stats["foreign_frees"] == 0 and stats["allocated"] > 0, stats
    for folder in (core_folder, service_folder):
        assert open(os.path.join(folder, "port")).read() == str(port), folder
    assert not os.path.exists(os.path.join(core_folder, "connected"))
    print("scripted core session passed")


if __name__ == "__main__":
    main()
