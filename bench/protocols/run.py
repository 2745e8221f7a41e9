#!/usr/bin/env python3
"""Loopback speed of every proxy path through our SOCKS inbound, against two references measured in the
same run: another build of our engine (--before, e.g. the previous commit) and the no-proxy ceiling (the
same downloads straight from nginx). The engines take turns going first, path by path and round by round.

For every path and engine: throughput of one large download, CPU seconds of the engine per GiB, its peak
RSS, time to first byte of a small request on a fresh connection, and the wall time of many parallel
downloads (200 x 4 MiB). Servers are real ones on free loopback ports: ss-server, trojan and v2ray. Their
CPU per GiB of the same download is reported too: they do the mirror of the client's work on the same
bytes, so it stands for the reference clients' cost, and "server cores" near its ceiling marks the server
as the limit. --wire holds the loopback to a link's rate, where CPU per GiB is what a user pays; --pin gives
each role CPUs of its own.

    bench/protocols/run.py [--engine build/bench/protocols/engine_run] [--before OTHER/engine_run]
                           [--mib 256] [--rounds 3] [--wire 4gbit] [--pin 2]
"""

import argparse
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
PEERS = os.path.join(ROOT, "tests", "peers")
SS_PASSWORD = "bench-password-1"
TROJAN_PASSWORD = "trojan-pass-1"
VMESS_ID = "b831381d-6324-4d53-ad4f-8cda48b30811"
VLESS_ID = "27848739-7e62-4138-9fd3-098a63964b6b"
CLK = os.sysconf("SC_CLK_TCK")
PARALLEL = 200
PARALLEL_MIB = 4
TTFB_SAMPLES = 20


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, name, limit=60.0):
    deadline = time.time() + limit
    while time.time() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"{name} exited early")
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return
        except OSError:
            time.sleep(0.01)
    raise RuntimeError(f"{name} did not listen on {port}")


# CPUs of each role when --pin is given: the engine and the servers two each, nginx and curl one each.
PIN = {}


def pinned(role, argv):
    return ["taskset", "-c", PIN[role], *argv] if role in PIN else argv


class Run:
    def __init__(self, tmp):
        self.tmp = tmp
        self.procs = []

    def start(self, argv, name, port, role="server"):
        log = open(os.path.join(self.tmp, name + ".log"), "w")
        p = subprocess.Popen(pinned(role, argv), stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.procs.append(p)
        wait_port(port, p, name)
        return p

    def stop(self, p):
        p.terminate()
        try:
            p.wait(5)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
        self.procs.remove(p)

    def stop_all(self):
        for p in list(self.procs):
            self.stop(p)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK


def peak_rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def make_pki(tmp):
    ext = os.path.join(tmp, "leaf.cnf")
    write(ext, "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
               "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:peer.test,DNS:localhost,IP:127.0.0.1\n")
    script = ("set -e; cd '%s';"
              "openssl ecparam -name prime256v1 -genkey -noout -out ca.key;"
              "openssl req -x509 -new -key ca.key -sha256 -days 2 -subj '/CN=Bench CA' -out ca.crt;"
              "openssl ecparam -name prime256v1 -genkey -noout -out server.key;"
              "openssl req -new -key server.key -subj '/CN=peer.test' -out server.csr;"
              "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -sha256 "
              "-extfile leaf.cnf -out server.crt; cat server.crt ca.crt > fullchain.crt") % tmp
    subprocess.run(["sh", "-c", script], check=True, capture_output=True)


def tls_client(tmp):
    return {"serverName": "peer.test",
            "certificates": [{"certificateFile": os.path.join(tmp, "ca.crt"), "usage": "verify"}]}


def tls_ws(tmp, path):
    return {"network": "ws", "security": "tls", "tlsSettings": tls_client(tmp), "wsSettings": {"path": path}}


def outbound(kind, port, tmp):
    if kind.endswith("+chrome"):  # the same path with a browser's hello: our own TLS 1.3 client
        out = outbound(kind.removesuffix("+chrome"), port, tmp)
        out["streamSettings"]["tlsSettings"]["fingerprint"] = "chrome"
        return out
    if kind == "freedom":
        return {"protocol": "freedom"}
    if kind in ("aes-256-gcm", "chacha20-ietf-poly1305"):
        return {"protocol": "shadowsocks", "settings": {"servers": [
            {"address": "127.0.0.1", "port": port, "method": kind, "password": SS_PASSWORD}]}}
    if kind == "vmess":
        return {"protocol": "vmess", "settings": {"vnext": [{"address": "127.0.0.1", "port": port, "users": [
            {"id": VMESS_ID, "alterId": 0, "security": "aes-128-gcm"}]}]}, "streamSettings": {"network": "tcp"}}
    vless = {"protocol": "vless", "settings": {"vnext": [{"address": "127.0.0.1", "port": port, "users": [
        {"id": VLESS_ID, "encryption": "none"}]}]}}
    if kind == "vless-tls":
        return dict(vless, streamSettings={"network": "tcp", "security": "tls", "tlsSettings": tls_client(tmp)})
    if kind == "vless-ws-tls":
        return dict(vless, streamSettings=tls_ws(tmp, "/vlwss"))
    if kind == "trojan-tls":
        return {"protocol": "trojan", "settings": {"servers": [
            {"address": "127.0.0.1", "port": port, "password": TROJAN_PASSWORD}]},
            "streamSettings": {"network": "tcp", "security": "tls", "tlsSettings": tls_client(tmp)}}
    raise ValueError(kind)


def client_config(kind, server_port, socks_port, tmp):
    out = outbound(kind, server_port, tmp)
    out["tag"] = "proxy"
    return {"log": {"loglevel": "warning"},
            "inbounds": [{"tag": "socks", "protocol": "socks", "listen": "127.0.0.1", "port": socks_port,
                          "settings": {"auth": "noauth"}}],
            "outbounds": [out]}


def start_servers(run, tmp):
    ports = {"freedom": 0}
    servers = {}
    for method in ("aes-256-gcm", "chacha20-ietf-poly1305"):
        p = free_port()
        cfg = os.path.join(tmp, f"ss-{method}.json")
        write(cfg, json.dumps({"server": "127.0.0.1", "server_port": p, "password": SS_PASSWORD, "method": method,
                               "timeout": 60, "mode": "tcp_only"}))
        servers[method] = run.start(["ss-server", "-c", cfg], f"ss-server-{method}", p).pid
        ports[method] = p

    trojan = json.load(open(os.path.join(PEERS, "trojan-server.json")))
    ports["trojan-tls"] = trojan["local_port"] = free_port()
    trojan["remote_port"] = free_port()
    trojan["log_level"] = 3
    trojan["ssl"]["cert"] = os.path.join(tmp, "fullchain.crt")
    trojan["ssl"]["key"] = os.path.join(tmp, "server.key")
    write(os.path.join(tmp, "trojan-server.json"), json.dumps(trojan))
    servers["trojan-tls"] = run.start(["trojan", "-c", os.path.join(tmp, "trojan-server.json")], "trojan-server",
                                      ports["trojan-tls"]).pid

    text = open(os.path.join(PEERS, "v2ray-server.json")).read().replace("@DIR@", tmp)
    v2 = json.loads(text)
    keep = {"in-vmess-tcp": "vmess", "in-vless-tls": "vless-tls", "in-vless-ws-tls": "vless-ws-tls"}
    inbounds = []
    for inbound in v2["inbounds"]:
        if inbound["tag"] in keep:
            inbound["port"] = ports[keep[inbound["tag"]]] = free_port()
            inbound["settings"].pop("fallbacks", None)
            inbounds.append(inbound)
    v2["inbounds"] = inbounds
    v2["log"] = {"loglevel": "warning"}
    write(os.path.join(tmp, "v2ray-server.json"), json.dumps(v2))
    p = run.start(["v2ray", "-config", os.path.join(tmp, "v2ray-server.json")], "v2ray-server", ports["vmess"])
    for kind in keep.values():
        wait_port(ports[kind], p, "v2ray-server")
        servers[kind] = p.pid
    return ports, servers


def server_of(kind):
    return kind.removesuffix("+chrome")


def curl(socks, args, timeout=300):
    proxy = ["--socks5", f"127.0.0.1:{socks}"] if socks else []
    r = subprocess.run(pinned("client", ["curl", "-s", *proxy, *args]), capture_output=True, text=True,
                       timeout=timeout)
    return r.stdout


def download(socks, url, size):
    t0 = time.perf_counter()
    got = int(curl(socks, ["-o", "/dev/null", "-w", "%{size_download}", url]) or 0)
    elapsed = time.perf_counter() - t0
    if got != size:
        raise RuntimeError(f"downloaded {got} of {size} bytes")
    return elapsed


def first_byte(socks, url):
    samples = [float(curl(socks, ["-o", "/dev/null", "-w", "%{time_starttransfer}", url]))
               for _ in range(TTFB_SAMPLES)]
    return statistics.median(samples)


def parallel(socks, url, attempts=2):
    """Wall time of PARALLEL downloads at once. v2ray's VMess server now and then refuses one of them as a
    "replayed request" (about 1 in 2000 here, with builds old and new, though every request carries fresh
    random bytes): one more attempt then."""
    args = ["-Z", "--parallel-max", str(PARALLEL), "--parallel-immediate", "-w", "%{size_download}\n"]
    for i in range(PARALLEL):
        args += ["-o", "/dev/null", f"{url}?{i}"]
    want = PARALLEL_MIB * 1024 * 1024
    for attempt in range(attempts):
        t0 = time.perf_counter()
        sizes = curl(socks, args).split()
        elapsed = time.perf_counter() - t0
        short = PARALLEL - sum(1 for n in sizes if int(n) == want)
        if short == 0:
            return elapsed
    raise RuntimeError(f"parallel downloads incomplete: {short} of {PARALLEL} short, {attempts} times")


def measure(socks, urls, size, pid, server=None):
    """One round of every figure through `socks` (None: straight from nginx); CPU and RSS of `pid`, and CPU of
    the proxy server at the other end of the big download."""
    download(socks, urls["small"], 0)  # warm-up: first connection, page cache
    cpu0 = cpu_seconds(pid) if pid else 0.0
    server0 = cpu_seconds(server) if server else 0.0
    elapsed = download(socks, urls["big"], size)
    figures = {"MB/s": size / elapsed / 1e6}
    if pid:
        figures["CPU-s/GiB"] = (cpu_seconds(pid) - cpu0) * (1024 ** 3) / size
    if server:
        busy = cpu_seconds(server) - server0
        figures["server CPU-s/GiB"] = busy * (1024 ** 3) / size
        figures["server cores"] = busy / elapsed  # near 1 on a single-threaded server: the server is the limit
    figures["TTFB ms"] = first_byte(socks, urls["small"]) * 1000
    figures["200x4MiB s"] = parallel(socks, urls["chunk"])
    if pid:
        figures["RSS MiB"] = peak_rss_mib(pid)
    return figures


def through_engine(run, engine, who, kind, server_port, server, tmp, urls, size):
    socks = free_port()
    cfg = os.path.join(tmp, f"{who}-{kind}.json")
    write(cfg, json.dumps(client_config(kind, server_port, socks, tmp)))
    proc = run.start([engine, cfg], f"{who}-{kind}", socks, "engine")
    try:
        return measure(socks, urls, size, proc.pid, server)
    finally:
        run.stop(proc)


FIGURES = [("MB/s", True), ("CPU-s/GiB", False), ("server CPU-s/GiB", False), ("server cores", False),
           ("RSS MiB", False), ("TTFB ms", False), ("200x4MiB s", False)]


def report(results, paths, engines):
    def med(kind, who, figure):
        values = [r[figure] for r in results.get((kind, who), []) if figure in r]
        return statistics.median(values) if values else None

    print()
    print("medians over the rounds; 'after' is --engine, 'before' is --before, 'ceiling' is no proxy at all")
    print(f"{'path':24} {'figure':16} " + " ".join(f"{w:>9}" for w in engines + ["ceiling"])
          + "  after/before  after/ceiling")
    for kind in paths:
        for figure, _ in FIGURES:
            row = [med(kind, who, figure) for who in engines] + [med("ceiling", "ceiling", figure)]
            if row[0] is None:
                continue
            cells = " ".join(f"{v:9.2f}" if v is not None else f"{'-':>9}" for v in row)
            before = f"x{row[0] / row[1]:.2f}" if len(engines) > 1 and row[1] else "-"
            ceiling = f"x{row[0] / row[-1]:.2f}" if row[-1] else "-"
            print(f"{kind:24} {figure:16} {cells}  {before:>12}  {ceiling:>13}")

    # The servers are the reference implementations doing the mirror of the client's work on the same bytes
    # (v2ray's VMess/VLESS, shadowsocks-libev, trojan), so their CPU per GiB stands in for their clients'.
    print()
    print("client CPU per GiB ÷ the server's CPU per GiB for the same download")
    for kind in paths:
        cells = []
        for who in engines:
            ours, theirs = med(kind, who, "CPU-s/GiB"), med(kind, who, "server CPU-s/GiB")
            cells.append(f"{who} x{ours / theirs:.2f}" if ours and theirs else f"{who} -")
        print(f"{kind:24} " + "  ".join(cells))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--engine", default=os.path.join(ROOT, "build", "bench", "protocols", "engine_run"))
    ap.add_argument("--before", help="another engine_run to compare against, e.g. built from the previous commit")
    ap.add_argument("--mib", type=int, default=256)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--paths", default="freedom,aes-256-gcm,chacha20-ietf-poly1305,vmess,vless-tls,trojan-tls,"
                                       "vless-ws-tls,vless-tls+chrome")
    ap.add_argument("--wire", metavar="RATE",
                    help="run in a private network namespace whose loopback is held to RATE (tc's units, e.g. 4gbit), "
                         "so that a link rather than a CPU sets the pace; needs root")
    ap.add_argument("--pin", type=int, metavar="CPU",
                    help="pin the roles to six CPUs from CPU on: engine 2, servers 2, nginx 1, curl 1")
    args = ap.parse_args()
    if args.pin is not None:
        c = args.pin
        PIN.update(engine=f"{c},{c + 1}", server=f"{c + 2},{c + 3}", site=str(c + 4), client=str(c + 5))
    if args.wire and os.environ.get("TOVRA_BENCH_WIRE") != args.wire:
        # Every hop (curl, engine, server, nginx) crosses the one loopback, so payload moves at about a third
        # of RATE. The namespace and its qdisc go away with the process.
        shape = (f"ip link set lo up && tc qdisc add dev lo root tbf rate {args.wire} burst 256kb latency 50ms"
                 f" && exec \"$@\"")
        os.execvpe("unshare", ["unshare", "--net", "sh", "-c", shape, "sh", sys.executable, *sys.argv],
                   {**os.environ, "TOVRA_BENCH_WIRE": args.wire})
    for program in ("nginx", "ss-server", "trojan", "v2ray", "curl", "openssl"):
        if not shutil.which(program):
            sys.exit(f"{program} is not installed")
    engines = {"after": args.engine}
    if args.before:
        engines["before"] = args.before
    paths = args.paths.split(",")
    size = args.mib * 1024 * 1024
    tmp = tempfile.mkdtemp(prefix="tovra-bench-")
    os.chmod(tmp, 0o755)
    run = Run(tmp)
    try:
        make_pki(tmp)
        for sub in ("www", "logs", "tmp"):
            os.makedirs(os.path.join(tmp, sub))
        for name, mib in (("big", args.mib), ("chunk", PARALLEL_MIB)):
            with open(os.path.join(tmp, "www", name), "wb") as f:
                for _ in range(mib):
                    f.write(os.urandom(1024 * 1024))
        write(os.path.join(tmp, "www", "small"), "")
        http_port = free_port()
        nginx = open(os.path.join(PEERS, "nginx.conf")).read().replace("@DIR@", tmp)
        nginx = nginx.replace("18081", str(http_port)).replace("18444", str(free_port()))
        nginx = nginx.replace("worker_connections 1024", "worker_connections 4096")
        write(os.path.join(tmp, "nginx.conf"), nginx)
        run.start(["nginx", "-e", os.path.join(tmp, "logs", "err"), "-p", tmp, "-c", os.path.join(tmp, "nginx.conf"),
                   "-g", "daemon off;"], "nginx", http_port, "site")
        urls = {name: f"http://127.0.0.1:{http_port}/{name}" for name in ("big", "chunk", "small")}
        ports, servers = start_servers(run, tmp)

        results = {}
        for round_ in range(args.rounds):
            results.setdefault(("ceiling", "ceiling"), []).append(measure(None, urls, size, None))
            for number, kind in enumerate(paths):
                # Who goes first alternates from path to path and from round to round.
                order = list(engines.items()) if (round_ + number) % 2 == 0 else list(reversed(engines.items()))
                for who, engine in order:
                    server = server_of(kind)
                    figures = through_engine(run, engine, who, kind, ports[server], servers.get(server), tmp, urls,
                                             size)
                    results.setdefault((kind, who), []).append(figures)
                    print(f"round {round_ + 1} {kind:24} {who:7} "
                          + "  ".join(f"{k} {v:.2f}" for k, v in figures.items()), flush=True)
        report(results, paths, list(engines))
    finally:
        run.stop_all()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
