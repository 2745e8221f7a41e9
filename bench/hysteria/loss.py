#!/usr/bin/env python3
"""Throughput of our engine's hysteria outbound against its trojan+TLS outbound on the same path, clean
and lossy, and against another build of our engine (--before, e.g. the previous commit) in the same run.

Runs itself again in a private network namespace (unshare -n: nothing it does touches the machine's
network), where loopback gets an MTU of 1500 and, for a lossy round, nftables drops a share of the packets
to and from the proxy servers (the real Hysteria 2 server of ../shared/peers/xray, trojan-gfw) at random;
loopback then cuts every burst into single packets first (gso_max_segs 1), so a drop costs one packet, not
a whole offloaded burst. The leg from the servers to nginx stays clean. Downloads a file through our
engine's SOCKS inbound with curl; engines take turns going first; prints MB/s and the ratios.

    bench/hysteria/loss.py [--engine build/bench/protocols/engine_run] [--before OTHER/engine_run]
                           [--mib 64] [--runs 3] [--loss 0,5]
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "bench", "protocols"))
import run as common  # noqa: E402  the loopback bench's servers, PKI and download

INSIDE = "TOVRA_BENCH_PRIVATE_NETNS"
HY2_AUTH = "hy2-secret"


def xray_program():
    for base in (os.path.dirname(ROOT), os.path.dirname(os.path.dirname(ROOT))):
        p = os.path.join(base, "shared", "peers", "xray", "xray")
        if os.path.exists(p):
            return p
    return None


def sh(*argv):
    subprocess.run(argv, check=True, capture_output=True)


def lossy(ports_udp, ports_tcp, percent):
    subprocess.run(["nft", "delete table inet loss"], capture_output=True)
    sh("ip", "link", "set", "lo", "gso_max_segs", "1" if percent else "65535")
    if not percent:
        return
    sh("nft", "add table inet loss")
    # Dropped on arrival, as a lossy network would: a drop on the way out fails the sender's send instead.
    sh("nft", "add chain inet loss in { type filter hook input priority 0 ; }")
    for proto, ports in (("udp", ports_udp), ("tcp", ports_tcp)):
        for port in ports:
            for side in ("dport", "sport"):
                sh("nft", f"add rule inet loss in {proto} {side} {port} numgen random mod 100 < {percent} drop")


def start_hysteria(run, tmp, xray):
    port, ready = common.free_port(), common.free_port()
    tls = {"alpn": ["h3"], "certificates": [{"certificateFile": os.path.join(tmp, "fullchain.crt"),
                                             "keyFile": os.path.join(tmp, "server.key")}]}
    config = {"log": {"loglevel": "warning"},
              "inbounds": [{"listen": "127.0.0.1", "port": port, "protocol": "hysteria",
                            "settings": {"version": 2, "clients": [{"auth": HY2_AUTH}]},
                            "streamSettings": {"network": "hysteria", "hysteriaSettings": {"version": 2},
                                               "security": "tls", "tlsSettings": tls}},
                           {"listen": "127.0.0.1", "port": ready, "protocol": "dokodemo-door",
                            "settings": {"address": "127.0.0.1", "port": 9}}],
              "outbounds": [{"protocol": "freedom",
                             "settings": {"finalRules": [{"action": "allow", "ip": ["127.0.0.0/8"]}]}}]}
    common.write(os.path.join(tmp, "xray.json"), json.dumps(config))
    run.start([xray, "run", "-c", os.path.join(tmp, "xray.json")], "xray-server", ready)
    return port


def hysteria_outbound(port, tmp):
    return {"protocol": "hysteria", "settings": {"version": 2, "address": "127.0.0.1", "port": port},
            "streamSettings": {"network": "hysteria", "hysteriaSettings": {"version": 2, "auth": HY2_AUTH},
                               "security": "tls", "tlsSettings": dict(common.tls_client(tmp), alpn=["h3"])}}


def measure(run, tmp, engine, outbound, http_port, size, runs):
    socks = common.free_port()
    outbound["tag"] = "proxy"
    config = {"log": {"loglevel": "warning"},
              "inbounds": [{"tag": "socks", "protocol": "socks", "listen": "127.0.0.1", "port": socks,
                            "settings": {"auth": "noauth"}}],
              "outbounds": [outbound]}
    path = os.path.join(tmp, "client.json")
    common.write(path, json.dumps(config))
    proc = run.start([engine, path], "client", socks)
    try:
        url = f"http://127.0.0.1:{http_port}/blob"
        common.download(socks, url, size)  # warm-up: the first connection
        return size / statistics.median(common.download(socks, url, size) for _ in range(runs))
    finally:
        run.stop(proc)


def bench(args):
    xray = xray_program()
    if not xray:
        sys.exit("the Xray server is not beside the project (../shared/peers/xray/xray)")
    size = args.mib * 1024 * 1024
    tmp = tempfile.mkdtemp(prefix="tovra-loss-")
    os.chmod(tmp, 0o755)
    run = common.Run(tmp)
    try:
        common.make_pki(tmp)
        for sub in ("www", "logs", "tmp"):
            os.makedirs(os.path.join(tmp, sub))
        with open(os.path.join(tmp, "www", "blob"), "wb") as f:
            for _ in range(args.mib):
                f.write(os.urandom(1024 * 1024))
        http_port = common.free_port()
        nginx = open(os.path.join(common.PEERS, "nginx.conf")).read().replace("@DIR@", tmp)
        nginx = nginx.replace("18081", str(http_port)).replace("18444", str(common.free_port()))
        common.write(os.path.join(tmp, "nginx.conf"), nginx)
        run.start(["nginx", "-e", os.path.join(tmp, "logs", "err"), "-p", tmp, "-c", os.path.join(tmp, "nginx.conf"),
                   "-g", "daemon off;"], "nginx", http_port)
        trojan_port = common.start_servers(run, tmp)["trojan-tls"]
        hy2_port = start_hysteria(run, tmp, xray)
        sh("ip", "link", "set", "lo", "mtu", "1500")
        paths = [("hysteria", args.engine, lambda: hysteria_outbound(hy2_port, tmp)),
                 ("trojan+TLS", args.engine, lambda: common.outbound("trojan-tls", trojan_port, tmp))]
        if args.before:
            paths.insert(1, ("hysteria before", args.before, lambda: hysteria_outbound(hy2_port, tmp)))
        for loss in [int(x) for x in args.loss.split(",")]:
            lossy([hy2_port], [trojan_port], loss)
            speed = {}
            for turn in range(len(paths)):
                for name, engine, outbound in paths[turn:] + paths[:turn]:
                    speed.setdefault(name, []).append(
                        measure(run, tmp, engine, outbound(), http_port, size, args.runs))
            med = {name: statistics.median(v) for name, v in speed.items()}
            print(f"{loss}% loss, {args.mib} MiB, median of {args.runs} x {len(paths)} turns:")
            for name, value in med.items():
                print(f"  {name:18} {value / 1e6:8.1f} MB/s  x{value / med['trojan+TLS']:.2f} of trojan+TLS")
            if args.before:
                print(f"  hysteria now / before x{med['hysteria'] / med['hysteria before']:.2f}")
    finally:
        run.stop_all()
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--engine", default=os.path.join(ROOT, "build", "bench", "protocols", "engine_run"))
    ap.add_argument("--mib", type=int, default=64)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--before", help="another build's engine_run, measured alongside")
    ap.add_argument("--loss", default="0,5", help="loss rounds, in percent")
    args = ap.parse_args()
    if os.environ.get(INSIDE):
        sh("ip", "link", "set", "lo", "up")
        bench(args)
        return
    for program in ("unshare", "nft", "ip", "nginx", "trojan", "curl", "openssl"):
        if not shutil.which(program):
            sys.exit(f"{program} is not installed")
    env = dict(os.environ, **{INSIDE: "1"})
    sys.exit(subprocess.run(["unshare", "-n", sys.executable, os.path.abspath(__file__)] + sys.argv[1:],
                            env=env).returncode)


if __name__ == "__main__":
    main()
