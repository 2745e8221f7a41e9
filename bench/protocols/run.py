#!/usr/bin/env python3
"""Loopback throughput of the proxy outbounds: our engine (SOCKS inbound -> outbound) against v2ray as the
client engine on the same path, and against ss-local / trojan (client mode) where they exist.

For every path it downloads a file from a local nginx through the client's SOCKS port with curl and
reports bytes/s, CPU seconds of the client process per GiB and its peak RSS, plus the ratio of ours to
each reference measured in the same run. Servers: ss-server, trojan and v2ray (as server), on free ports.

    bench/protocols/run.py [--engine build/bench/protocols/engine_run] [--mib 256] [--runs 3]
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


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, name, limit=10.0):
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


class Run:
    def __init__(self, tmp):
        self.tmp = tmp
        self.procs = []

    def start(self, argv, name, port):
        log = open(os.path.join(self.tmp, name + ".log"), "w")
        p = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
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


def outbound(kind, port, tmp):
    if kind in ("aes-256-gcm", "chacha20-ietf-poly1305"):
        return {"protocol": "shadowsocks", "settings": {"servers": [
            {"address": "127.0.0.1", "port": port, "method": kind, "password": SS_PASSWORD}]}}
    if kind == "vmess":
        return {"protocol": "vmess", "settings": {"vnext": [{"address": "127.0.0.1", "port": port, "users": [
            {"id": VMESS_ID, "alterId": 0, "security": "aes-128-gcm"}]}]}, "streamSettings": {"network": "tcp"}}
    if kind == "vless-tls":
        return {"protocol": "vless", "settings": {"vnext": [{"address": "127.0.0.1", "port": port, "users": [
            {"id": VLESS_ID, "encryption": "none"}]}]},
            "streamSettings": {"network": "tcp", "security": "tls", "tlsSettings": tls_client(tmp)}}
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
    ports = {}
    for method in ("aes-256-gcm", "chacha20-ietf-poly1305"):
        p = free_port()
        cfg = os.path.join(tmp, f"ss-{method}.json")
        write(cfg, json.dumps({"server": "127.0.0.1", "server_port": p, "password": SS_PASSWORD, "method": method,
                               "timeout": 60, "mode": "tcp_only"}))
        run.start(["ss-server", "-c", cfg], f"ss-server-{method}", p)
        ports[method] = p

    trojan = json.load(open(os.path.join(PEERS, "trojan-server.json")))
    ports["trojan-tls"] = trojan["local_port"] = free_port()
    trojan["remote_port"] = free_port()
    trojan["log_level"] = 3
    trojan["ssl"]["cert"] = os.path.join(tmp, "fullchain.crt")
    trojan["ssl"]["key"] = os.path.join(tmp, "server.key")
    write(os.path.join(tmp, "trojan-server.json"), json.dumps(trojan))
    run.start(["trojan", "-c", os.path.join(tmp, "trojan-server.json")], "trojan-server", ports["trojan-tls"])

    text = open(os.path.join(PEERS, "v2ray-server.json")).read().replace("@DIR@", tmp)
    v2 = json.loads(text)
    keep = {"in-vmess-tcp": "vmess", "in-vless-tls": "vless-tls"}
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
    wait_port(ports["vless-tls"], p, "v2ray-server")
    return ports


def start_client(run, who, kind, server_port, tmp, engine):
    socks = free_port()
    if who in ("ours", "v2ray"):
        cfg = os.path.join(tmp, f"{who}-{kind}.json")
        conf = client_config(kind, server_port, socks, tmp)
        if who == "v2ray":
            conf["inbounds"][0]["settings"] = {"auth": "noauth", "udp": False}
        write(cfg, json.dumps(conf))
        argv = [engine, cfg] if who == "ours" else ["v2ray", "-config", cfg]
    elif who == "ss-local":
        argv = ["ss-local", "-s", "127.0.0.1", "-p", str(server_port), "-l", str(socks), "-b", "127.0.0.1",
                "-k", SS_PASSWORD, "-m", kind]
    elif who == "trojan":
        conf = {"run_type": "client", "local_addr": "127.0.0.1", "local_port": socks, "remote_addr": "127.0.0.1",
                "remote_port": server_port, "password": [TROJAN_PASSWORD], "log_level": 3,
                "ssl": {"verify": True, "verify_hostname": True, "cert": os.path.join(tmp, "ca.crt"),
                        "sni": "peer.test", "alpn": ["http/1.1"], "reuse_session": True, "session_ticket": False},
                "tcp": {"no_delay": True, "keep_alive": True, "reuse_port": False, "fast_open": False}}
        cfg = os.path.join(tmp, "trojan-client.json")
        write(cfg, json.dumps(conf))
        argv = ["trojan", "-c", cfg]
    else:
        raise ValueError(who)
    return run.start(argv, f"client-{who}-{kind}", socks), socks


def download(socks, http_port, size):
    t0 = time.perf_counter()
    r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{size_download}", "--socks5", f"127.0.0.1:{socks}",
                        f"http://127.0.0.1:{http_port}/blob"], capture_output=True, text=True, timeout=300)
    elapsed = time.perf_counter() - t0
    got = int(r.stdout or 0)
    if got != size:
        raise RuntimeError(f"downloaded {got} of {size} bytes")
    return elapsed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--engine", default=os.path.join(ROOT, "build", "bench", "protocols", "engine_run"))
    ap.add_argument("--mib", type=int, default=256)
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    for program in ("nginx", "ss-server", "ss-local", "trojan", "v2ray", "curl", "openssl"):
        if not shutil.which(program):
            sys.exit(f"{program} is not installed")
    size = args.mib * 1024 * 1024
    tmp = tempfile.mkdtemp(prefix="tovra-bench-")
    os.chmod(tmp, 0o755)
    run = Run(tmp)
    try:
        make_pki(tmp)
        for sub in ("www", "logs", "tmp"):
            os.makedirs(os.path.join(tmp, sub))
        with open(os.path.join(tmp, "www", "blob"), "wb") as f:
            for _ in range(args.mib):
                f.write(os.urandom(1024 * 1024))
        http_port = free_port()
        nginx = open(os.path.join(PEERS, "nginx.conf")).read().replace("@DIR@", tmp)
        nginx = nginx.replace("18081", str(http_port)).replace("18444", str(free_port()))
        write(os.path.join(tmp, "nginx.conf"), nginx)
        run.start(["nginx", "-e", os.path.join(tmp, "logs", "err"), "-p", tmp, "-c", os.path.join(tmp, "nginx.conf"),
                   "-g", "daemon off;"], "nginx", http_port)
        ports = start_servers(run, tmp)

        paths = [("aes-256-gcm", ["ours", "v2ray", "ss-local"]),
                 ("chacha20-ietf-poly1305", ["ours", "v2ray", "ss-local"]),
                 ("vmess", ["ours", "v2ray"]),
                 ("vless-tls", ["ours", "v2ray"]),
                 ("trojan-tls", ["ours", "v2ray", "trojan"])]
        results = {}
        for kind, clients in paths:
            for who in clients:
                proc, socks = start_client(run, who, kind, ports[kind], tmp, args.engine)
                download(socks, http_port, size)  # warm-up: first connection, page cache
                cpu0 = cpu_seconds(proc.pid)
                times = [download(socks, http_port, size) for _ in range(args.runs)]
                cpu = (cpu_seconds(proc.pid) - cpu0) / args.runs
                rss = peak_rss_mib(proc.pid)
                run.stop(proc)
                t = statistics.median(times)
                results[(kind, who)] = (size / t, cpu * (1024 ** 3) / size, rss)
                print(f"{kind:24} {who:9} {size / t / 1e6:8.1f} MB/s  {cpu * (1024 ** 3) / size:6.2f} CPU-s/GiB  "
                      f"{rss:6.1f} MiB peak RSS", flush=True)
        print()
        print("ratios, ours / reference (throughput: higher is better; CPU and RSS: lower is better)")
        for kind, clients in paths:
            ours = results[(kind, "ours")]
            for who in clients[1:]:
                ref = results[(kind, who)]
                print(f"{kind:24} vs {who:9} throughput x{ours[0] / ref[0]:.2f}  CPU/GiB x{ours[1] / ref[1]:.2f}  "
                      f"peak RSS x{ours[2] / ref[2]:.2f}")
    finally:
        run.stop_all()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
