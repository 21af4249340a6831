"""Network namespaces for the engine's end-to-end tests.

    client ns  (programs under test, the engine and its TUN device)
        veth 10.201.N.1/30 --- veth 10.201.N.2/30   server ns
        tun: 172.31.0.1/24, fdfe:dcba:9876::1/64       SOCKS5 server on 10.201.N.2:1080
        routes 10.77.0.0/24 and fd77::/64 -> tun       targets 10.77.0.1 and fd77::1 on lo

The SOCKS5 server's own connections to the targets stay inside the server namespace,
so nothing the proxy sends can loop back into the tunnel. Every name carries the test's
process id; everything is removed on exit, also after a failure.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TARGET4, TARGET6, PORT = "10.77.0.1", "fd77::1", 5001
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable


def sh(*args, check=True, ns=None, **kw):
    cmd = (["ip", "netns", "exec", ns] if ns else []) + list(args)
    return subprocess.run(cmd, check=check, capture_output=True, text=True, **kw)


def namespaces_available():
    if os.geteuid() != 0 or not shutil.which("ip"):
        return "needs root and iproute2"
    probe = f"vxprobe{os.getpid()}"
    r = subprocess.run(["ip", "netns", "add", probe], capture_output=True, text=True)
    if r.returncode != 0:
        return "network namespaces unavailable: " + r.stderr.strip()
    subprocess.run(["ip", "netns", "del", probe], capture_output=True)
    if not os.path.exists("/dev/net/tun"):
        return "no /dev/net/tun"
    return None


def run_scenario(scenarios):
    """The command line of a scenario script: `script.py <vexatun binary> <scenario>`;
    exits 77 (skipped) where namespaces are unavailable."""
    why = namespaces_available()
    if why:
        print("SKIP:", why)
        sys.exit(77)
    scenarios[sys.argv[2]](sys.argv[1])
    print("PASS", sys.argv[2])


class Topology:
    def __init__(self, engine, socks="dante", mtu=1500, engine_args=(), auth=None, tag="t"):
        self.engine_bin = engine
        self.socks = socks
        self.mtu = mtu
        self.engine_args = list(engine_args)
        self.auth = auth
        uid = f"{os.getpid() % 100000}{tag}"
        self.cns, self.sns = f"vxc{uid}", f"vxs{uid}"
        self.tun = "vxtun0"
        n = os.getpid() % 250
        self.cip, self.sip = f"10.201.{n}.1", f"10.201.{n}.2"
        self.procs = []
        self.tmp = tempfile.mkdtemp(prefix="vexatun-e2e-")
        self.engine = None

    # -- set-up ---------------------------------------------------------------
    def __enter__(self):
        try:
            self._up()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def _up(self):
        sh("ip", "netns", "add", self.cns)
        sh("ip", "netns", "add", self.sns)
        sh("ip", "link", "add", "vxc0", "netns", self.cns, "type", "veth", "peer", "name", "vxs0", "netns", self.sns)
        for ns, dev, ip in ((self.cns, "vxc0", self.cip), (self.sns, "vxs0", self.sip)):
            sh("ip", "link", "set", "lo", "up", ns=ns)
            sh("ip", "addr", "add", f"{ip}/30", "dev", dev, ns=ns)
            sh("ip", "link", "set", dev, "mtu", str(max(self.mtu, 1500)), "up", ns=ns)
        sh("ip", "addr", "add", f"{TARGET4}/32", "dev", "lo", ns=self.sns)
        sh("ip", "-6", "addr", "add", f"{TARGET6}/128", "dev", "lo", ns=self.sns)
        self._start_socks()
        self.peer = self.spawn(self.sns, [PYTHON, os.path.join(HERE, "peer.py"), "serve", str(PORT),
                                          f"{TARGET4},{TARGET6}"], stdin=subprocess.PIPE)
        self._await_line(self.peer, "serving")
        self.start_engine()

    def _start_socks(self):
        if isinstance(self.socks, (list, tuple)):
            # A server command of the caller's own; "{ip}" stands for the listen address.
            self.socks_proc = self.spawn(self.sns, [a.replace("{ip}", self.sip) for a in self.socks])
        elif self.socks == "microsocks":
            args = ["microsocks", "-i", self.sip, "-p", "1080"]
            if self.auth:
                args += ["-u", self.auth[0], "-P", self.auth[1]]
            self.socks_proc = self.spawn(self.sns, args)
        else:
            conf = os.path.join(self.tmp, "danted.conf")
            with open(conf, "w") as f:
                f.write(f"""logoutput: stderr
{os.environ.get("VEXATUN_DANTE_DEBUG", "")}
internal: {self.sip} port = 1080
external: lo
clientmethod: none
socksmethod: none
user.privileged: root
user.unprivileged: nobody
client pass {{ from: 0.0.0.0/0 to: 0.0.0.0/0 }}
socks pass {{ from: 0.0.0.0/0 to: 0.0.0.0/0 command: connect udpassociate udpreply }}
socks pass {{ from: 0.0.0.0/0 to: ::/0 command: connect udpassociate udpreply }}
socks pass {{ from: ::/0 to: 0.0.0.0/0 command: udpreply }}
""")
            self.socks_proc = self.spawn(self.sns, ["danted", "-f", conf, "-N", "2", "-p", os.path.join(self.tmp, "danted.pid")])
        # Wait until the proxy accepts connections.
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            r = sh("bash", "-c", f"exec 3<>/dev/tcp/{self.sip}/1080", ns=self.cns, check=False)
            if r.returncode == 0:
                return
            if self.socks_proc.poll() is not None:
                raise RuntimeError(f"{self.socks} exited: " + self.socks_proc.stderr.read().decode(errors="replace"))
            time.sleep(0.05)  # polling a server that gives no readiness signal
        raise RuntimeError(f"{self.socks} did not start")

    def proxy_url(self):
        cred = f"{self.auth[0]}:{self.auth[1]}@" if self.auth else ""
        return f"socks5://{cred}{self.sip}:1080"

    def start_engine(self):
        args = [self.engine_bin, "--device", self.tun, "--proxy", self.proxy_url(), "--mtu", str(self.mtu),
                "--loglevel", os.environ.get("VEXATUN_TEST_LOG", "error")] + self.engine_args
        self.engine = self.spawn(self.cns, args)
        self._await_line(self.engine, f"ready {self.tun}")
        sh("ip", "addr", "add", "172.31.0.1/24", "dev", self.tun, ns=self.cns)
        sh("ip", "-6", "addr", "add", "fdfe:dcba:9876::1/64", "dev", self.tun, "nodad", ns=self.cns)
        sh("ip", "route", "add", "10.77.0.0/24", "dev", self.tun, ns=self.cns)
        sh("ip", "-6", "route", "add", "fd77::/64", "dev", self.tun, ns=self.cns)

    def stop_engine(self):
        """Stops the engine; returns its final statistics as a dict."""
        self.engine.send_signal(signal.SIGTERM)
        out, err = self.engine.communicate(timeout=30)
        self.procs.remove(self.engine)
        line = [l for l in out.decode().splitlines() if l.startswith("stopped")]
        self.engine = None
        return parse_stats(line[-1] if line else "")

    def stats(self):
        self.engine.send_signal(signal.SIGUSR1)
        return parse_stats(self._await_line(self.engine, "stats"))

    # -- running things -------------------------------------------------------
    def spawn(self, ns, args, **kw):
        """Starts a program in a namespace. Its output comes back through pipes unless the
        caller sends it elsewhere: a long-lived program whose pipe nobody reads must get
        subprocess.DEVNULL, or it blocks once the pipe is full."""
        kw.setdefault("stdin", subprocess.DEVNULL)
        kw.setdefault("stdout", subprocess.PIPE)
        kw.setdefault("stderr", subprocess.PIPE)
        kw.setdefault("preexec_fn", raise_fd_limit)
        p = subprocess.Popen(["ip", "netns", "exec", ns] + args, **kw)
        self.procs.append(p)
        return p

    @staticmethod
    def _await_line(proc, prefix):
        while True:
            line = proc.stdout.readline()
            if not line:
                raise RuntimeError(f"process ended before '{prefix}': " + proc.stderr.read().decode(errors="replace")[-2000:])
            line = line.decode().strip()
            if line.startswith(prefix):
                return line

    def client(self, *op, timeout=300):
        """Runs one peer.py client operation in the client namespace; returns its JSON."""
        import json
        r = sh(PYTHON, os.path.join(HERE, "peer.py"), *[str(a) for a in op], ns=self.cns, check=False,
               timeout=timeout, preexec_fn=raise_fd_limit)
        if r.returncode != 0:
            raise AssertionError(f"client {op} failed: {r.stderr[-2000:]}{self._engine_exit()}")
        return json.loads(r.stdout.strip().splitlines()[-1])

    def _engine_exit(self):
        """When the engine has ended under a failing client, its exit status and last words."""
        if not self.engine or self.engine.poll() is None:
            return ""
        err = self.engine.stderr.read().decode(errors="replace")[:6000]
        return f"\nthe engine had ended with status {self.engine.returncode}:\n{err}"

    def __exit__(self, *exc):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        for ns in (self.cns, self.sns):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)
        shutil.rmtree(self.tmp, ignore_errors=True)
        return False


def raise_fd_limit():
    """Thousands of connections need more than the default 1024 descriptors."""
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard == resource.RLIM_INFINITY or hard > 65536:
        hard = 65536
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, hard), max(soft, hard)))


def cpu_seconds(pid):
    """(user, system) CPU seconds of the process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    tick = os.sysconf("SC_CLK_TCK")
    return int(fields[11]) / tick, int(fields[12]) / tick


def rss_kib(pid):
    """A process's resident memory in KiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def parse_stats(line):
    out = {}
    for part in line.split()[1:]:
        if "=" in part:
            k, v = part.split("=", 1)
            out[k] = int(v)
    return out


class RandomLoss:
    """Drops `percent` of the packets each way on interface `dev` of namespace `ns`, while
    in effect (nftables `numgen random`: this kernel has no netem). Packets are what the
    kernel handles as one: a TCP super-packet of a device with offloads counts once."""

    def __init__(self, ns, dev, percent):
        self.ns, self.dev, self.per_mille = ns, dev, round(percent * 10)

    def __enter__(self):
        rules = (f"table inet vxloss {{\n"
                 f"  chain in {{ type filter hook input priority -300; iifname \"{self.dev}\" "
                 f"numgen random mod 1000 < {self.per_mille} counter drop; }}\n"
                 f"  chain out {{ type filter hook output priority -300; oifname \"{self.dev}\" "
                 f"numgen random mod 1000 < {self.per_mille} counter drop; }}\n"
                 f"}}\n")
        sh("nft", "-f", "-", ns=self.ns, input=rules)
        return self

    def dropped(self):
        """Packets dropped so far, both ways."""
        r = sh("nft", "-j", "list", "table", "inet", "vxloss", ns=self.ns)
        import json
        return sum(x["counter"]["packets"] for e in json.loads(r.stdout)["nftables"] if "rule" in e
                   for x in e["rule"]["expr"] if "counter" in x)

    def __exit__(self, *exc):
        sh("nft", "delete", "table", "inet", "vxloss", ns=self.ns, check=False)
        return False
