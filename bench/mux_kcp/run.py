#!/usr/bin/env python3
"""Throughput and CPU of the multiplexed and the mKCP paths against the plain TCP path of the same protocol
(VMess), measured in the same run: our engine (SOCKS inbound -> outbound, bench/protocols/engine_run) to a
v2ray server, downloading a blob from a local nginx with curl.

1. Loopback: VMess over TCP (the reference), the same with "mux", and VMess over mKCP.
2. Loss: the same three across a veth pair of two private network namespaces made here, with nftables
   dropping 5 % of the packets that arrive on each side ("numgen random mod 100 < 5 drop"); the blob's
   checksum is compared, so an mKCP download that arrives corrupted or cut fails the run.

Needs root (namespaces), v2ray, nginx, curl, nft, ip.

    bench/mux_kcp/run.py [--engine build/bench/protocols/engine_run] [--mib 64] [--loss-mib 16] [--runs 3]
        [--upload] [--paths tcp,mux,mkcp] [--kcp '{"header": {"type": "none"}}']

--upload sends the blob to the origin (HTTP PUT, checksum of the stored file) instead of downloading it;
--paths picks the paths (the first is the reference); --kcp replaces the "kcpSettings" of both sides, e.g.
with only a header as the app writes it (the format's defaults for everything else).
"""

import argparse
import hashlib
import json
import os
import socket
import subprocess
import sys
import tempfile
import time

VMESS_ID = "b831381d-6324-4d53-ad4f-8cda48b30811"
CLK = os.sysconf("SC_CLK_TCK")
PATHS = ["tcp", "mux", "mkcp"]
UPLOAD = False
KCP = {"uplinkCapacity": 100, "downlinkCapacity": 100, "header": {"type": "none"}}


def free_port(udp=False):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM if udp else socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK


class Processes:
    def __init__(self, tmp):
        self.tmp = tmp
        self.procs = []

    def start(self, argv, name, ns=None):
        log = open(os.path.join(self.tmp, name + ".log"), "w")
        if ns:
            argv = ["ip", "netns", "exec", ns] + argv
        p = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.procs.append(p)
        return p

    def stop_all(self):
        for p in self.procs:
            p.terminate()
        for p in self.procs:
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.procs = []


def wait_tcp(host, port, ns=None, limit=10.0):
    deadline = time.time() + limit
    while time.time() < deadline:
        argv = (["ip", "netns", "exec", ns] if ns else []) + ["bash", "-c", f"exec 3<>/dev/tcp/{host}/{port}"]
        if subprocess.run(argv, capture_output=True).returncode == 0:
            return
        time.sleep(0.02)
    raise RuntimeError(f"nothing listens on {host}:{port}")


def start_origin(procs, tmp, host, port, mib, ns=None):
    www = os.path.join(tmp, "www")
    os.makedirs(os.path.join(www, "up"), exist_ok=True)
    os.makedirs(os.path.join(tmp, "t"), exist_ok=True)
    blob = os.urandom(mib << 20)
    with open(os.path.join(www, "blob"), "wb") as f:
        f.write(blob)
    for d in (tmp, www, os.path.join(www, "up"), os.path.join(tmp, "t")):
        os.chmod(d, 0o777)
    conf = os.path.join(tmp, "nginx.conf")
    write(conf, f"worker_processes 1; pid {tmp}/nginx.pid; error_log {tmp}/nginx.err;\n"
                "events {}\n"
                f"http {{ access_log off; client_body_temp_path {tmp}/t; proxy_temp_path {tmp}/t; "
                f"fastcgi_temp_path {tmp}/t; uwsgi_temp_path {tmp}/t; scgi_temp_path {tmp}/t;\n"
                f"  server {{ listen {host}:{port}; root {www}; client_max_body_size 0;\n"
                "    location /up/ { dav_methods PUT; create_full_put_path on; } } }\n")
    procs.start(["nginx", "-p", tmp, "-c", conf, "-g", "daemon off;"], "nginx", ns)
    wait_tcp(host, port, ns)
    return hashlib.sha256(blob).hexdigest()


def start_v2ray(procs, tmp, host, ns=None):
    ports = {"tcp": free_port(), "kcp": free_port(True)}
    clients = {"clients": [{"id": VMESS_ID, "alterId": 0}]}
    conf = {"log": {"loglevel": "warning"},
            "inbounds": [{"listen": host, "port": ports["tcp"], "protocol": "vmess", "settings": clients},
                         {"listen": host, "port": ports["kcp"], "protocol": "vmess", "settings": clients,
                          "streamSettings": {"network": "mkcp", "kcpSettings": KCP}}],
            "outbounds": [{"protocol": "freedom"}]}
    path = os.path.join(tmp, "v2ray.json")
    write(path, json.dumps(conf))
    procs.start(["v2ray", "-config", path], "v2ray", ns)
    wait_tcp(host, ports["tcp"], ns)
    return ports


def outbound(path, host, ports):
    stream = {"network": "kcp", "kcpSettings": KCP} if path == "mkcp" else {"network": "tcp"}
    out = {"tag": "proxy", "protocol": "vmess",
           "settings": {"vnext": [{"address": host, "port": ports["kcp" if path == "mkcp" else "tcp"],
                                   "users": [{"id": VMESS_ID, "alterId": 0, "security": "aes-128-gcm"}]}]},
           "streamSettings": stream}
    if path == "mux":
        out["mux"] = {"enabled": True, "concurrency": 8}
    return out


def median_of(runs, measure_once):
    """The run with the median time of `runs` (the machine is shared); intact only if every run was."""
    results = sorted((measure_once() for _ in range(runs)), key=lambda r: r[0])
    elapsed, cpu, _ = results[len(results) // 2]
    return elapsed, cpu, all(r[2] for r in results)


def measure(procs, engine, tmp, path, server_host, ports, origin, digest, ns=None):
    socks = free_port()
    conf = {"log": {"loglevel": "warning"},
            "inbounds": [{"protocol": "socks", "listen": "127.0.0.1", "port": socks, "settings": {"auth": "noauth"}}],
            "outbounds": [outbound(path, server_host, ports)]}
    cfg = os.path.join(tmp, f"client-{path}.json")
    write(cfg, json.dumps(conf))
    p = procs.start([engine, cfg], f"client-{path}", ns)
    wait_tcp("127.0.0.1", socks, ns)
    pid = p.pid  # `ip netns exec` execs the program: the pid is the engine's own
    before = cpu_seconds(pid)
    prefix = ["ip", "netns", "exec", ns] if ns else []
    curl = f"curl -s --max-time 300 --socks5-hostname 127.0.0.1:{socks}"
    stored = os.path.join(tmp, "www", "up", f"{path}-{os.getpid()}-{time.monotonic_ns()}")
    if UPLOAD:
        name = os.path.basename(stored)
        argv = prefix + ["sh", "-c", f"{curl} -T {tmp}/www/blob http://{origin}/up/{name}"]
    else:
        argv = prefix + ["sh", "-c", f"{curl} http://{origin}/blob | sha256sum"]
    start = time.monotonic()
    out = subprocess.run(argv, capture_output=True, text=True).stdout.split()
    elapsed = time.monotonic() - start
    cpu = cpu_seconds(pid) - before
    p.terminate()
    p.wait(10)
    procs.procs.remove(p)
    if UPLOAD:
        out = [hashlib.sha256(open(stored, "rb").read()).hexdigest()] if os.path.exists(stored) else []
    intact = bool(out) and out[0] == digest
    return elapsed, cpu, intact


def report(title, mib, results):
    print(f"\n{title} ({mib} MiB {'upload' if UPLOAD else 'download'}, client CPU seconds per GiB):")
    ref_time, ref_cpu, _ = results[PATHS[0]]
    for path, (elapsed, cpu, intact) in results.items():
        rate = mib / elapsed
        ratio = ref_time / elapsed
        cpu_gib = cpu * 1024 / mib
        cpu_ratio = cpu / ref_cpu if ref_cpu else float("nan")
        print(f"  vmess {path:5s}  {rate:8.1f} MiB/s  x{ratio:5.2f} of tcp   CPU {cpu_gib:6.2f} s/GiB  "
              f"x{cpu_ratio:5.2f} of tcp   {'intact' if intact else 'CORRUPTED OR CUT'}")
    return all(r[2] for r in results.values())


def loopback(engine, mib, runs):
    with tempfile.TemporaryDirectory(prefix="tovra-bench-mux-") as tmp:
        procs = Processes(tmp)
        try:
            http = free_port()
            digest = start_origin(procs, tmp, "127.0.0.1", http, mib)
            ports = start_v2ray(procs, tmp, "127.0.0.1")
            results = {path: median_of(runs, lambda: measure(procs, engine, tmp, path, "127.0.0.1", ports,
                                                             f"127.0.0.1:{http}", digest))
                       for path in PATHS}
            return report("Loopback", mib, results)
        finally:
            procs.stop_all()


def run(argv):
    subprocess.run(argv, check=True, capture_output=True)


def lossy(engine, mib, runs):
    tag = f"tovra-bench-{os.getpid()}"
    client, server = tag + "-c", tag + "-s"
    with tempfile.TemporaryDirectory(prefix="tovra-bench-loss-") as tmp:
        procs = Processes(tmp)
        try:
            run(["ip", "netns", "add", client])
            run(["ip", "netns", "add", server])
            run(["ip", "link", "add", "tvb-c", "netns", client, "type", "veth", "peer", "name", "tvb-s", "netns", server])
            for ns, dev, addr in ((client, "tvb-c", "10.231.0.1/30"), (server, "tvb-s", "10.231.0.2/30")):
                run(["ip", "-n", ns, "addr", "add", addr, "dev", dev])
                run(["ip", "-n", ns, "link", "set", dev, "up"])
                run(["ip", "-n", ns, "link", "set", "lo", "up"])
                rules = ("table inet loss {\n chain input {\n  type filter hook input priority 0;\n"
                         f"  iifname \"{dev}\" numgen random mod 100 < 5 drop\n }}\n}}\n")
                subprocess.run(["ip", "netns", "exec", ns, "nft", "-f", "-"], input=rules, text=True, check=True)
            http = free_port()
            digest = start_origin(procs, tmp, "10.231.0.2", http, mib, server)
            ports = start_v2ray(procs, tmp, "10.231.0.2", server)
            results = {path: median_of(runs, lambda: measure(procs, engine, tmp, path, "10.231.0.2", ports,
                                                             f"10.231.0.2:{http}", digest, client))
                       for path in PATHS}
            return report("5 % loss each way, private namespace pair", mib, results)
        finally:
            procs.stop_all()
            for ns in (client, server):
                subprocess.run(["ip", "netns", "del", ns], capture_output=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--engine", default="build/bench/protocols/engine_run")
    parser.add_argument("--mib", type=int, default=64)
    parser.add_argument("--loss-mib", type=int, default=16)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--upload", action="store_true", help="send the blob to the origin instead")
    parser.add_argument("--paths", default=",".join(PATHS), help="of tcp, mux, mkcp; the first is the reference")
    parser.add_argument("--kcp", default=json.dumps(KCP), help="kcpSettings of both sides, as JSON")
    args = parser.parse_args()
    PATHS[:] = args.paths.split(",")
    global UPLOAD
    UPLOAD = args.upload
    KCP.clear()
    KCP.update(json.loads(args.kcp))
    engine = os.path.abspath(args.engine)
    ok = loopback(engine, args.mib, args.runs)
    ok = lossy(engine, args.loss_mib, args.runs) and ok
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
