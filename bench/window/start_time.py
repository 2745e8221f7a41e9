#!/usr/bin/env python3
"""Time from starting the real `tunnel` to its window on screen, with a stored subscription of many
servers against one of a few, alternating rounds, under a private Xvfb and in a private network
namespace with loopback only (the service's hosts point at a closed loopback port).

    bench/window/start_time.py [--dist build/dist] [--servers 10000] [--few 10] [--runs 5]
    bench/window/start_time.py --against-empty build/bench/window/empty_window [--ssl-cert-file PEM]

The second form times tunnel with a few servers against an empty QML window started the same way (the
reference); --ssl-cert-file hands both SSL_CERT_FILE, as a private service's CA would be given.

The window is shown after its first frame, so "viewable" in the X server is the first frame on screen.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

TITLE = "Tovra Connect"


def state_with(servers):
    links = [f"trojan://pass-{i}@127.0.0.1:{20000 + i % 20000}?security=tls&sni=localhost#S{i}" for i in range(servers)]
    record = {"subs": [{"url": None, "name": "Bench", "servers": links}]}
    text = json.dumps(record, separators=(",", ":"))
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def start_display():
    for number in range(90, 140):
        if not os.path.exists(f"/tmp/.X11-unix/X{number}"):
            xvfb = subprocess.Popen(["Xvfb", f":{number}", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for _ in range(200):
                if os.path.exists(f"/tmp/.X11-unix/X{number}"):
                    return xvfb, f":{number}"
                time.sleep(0.01)
            xvfb.terminate()
    sys.exit("no free X display")


def viewable(display):
    out = subprocess.run(["xwininfo", "-display", display, "-name", TITLE], capture_output=True, text=True)
    return "IsViewable" in out.stdout


def one_start(program_path, display, servers, extra_env):
    home = tempfile.mkdtemp(prefix="tovra-bench-")
    try:
        config = os.path.join(home, "config", "Tovra")
        os.makedirs(config)
        with open(os.path.join(config, "Tovra VPN.ini"), "w") as f:
            f.write("[General]\nhwid=bench\nstate=" + state_with(servers) + "\n")
        env = dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM="xcb", HOME=home, XDG_RUNTIME_DIR=home,
                   XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_STATE_HOME=os.path.join(home, "state"),
                   TOVRA_WEB_HOST="127.0.0.1:9", TOVRA_API_HOST="127.0.0.1:9", TOVRA_SUB_HOST="127.0.0.1:9",
                   **extra_env)
        started = time.monotonic()
        program = subprocess.Popen(["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$0"',
                                    program_path], env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            while not viewable(display):
                if program.poll() is not None:
                    sys.exit(f"tunnel ended with {program.returncode} before its window showed")
                if time.monotonic() - started > 120:
                    sys.exit("no window after 120 s")
                time.sleep(0.005)
            return time.monotonic() - started
        finally:
            program.terminate()
            try:
                program.wait(10)
            except subprocess.TimeoutExpired:
                program.kill()
                program.wait()
    finally:
        shutil.rmtree(home, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dist", default=os.path.join(os.path.dirname(__file__), "..", "..", "build", "dist"))
    parser.add_argument("--servers", type=int, default=10000)
    parser.add_argument("--few", type=int, default=10)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--against-empty", metavar="EMPTY_WINDOW")
    parser.add_argument("--ssl-cert-file")
    args = parser.parse_args()
    tunnel = os.path.join(args.dist, "tunnel")
    extra_env = {"SSL_CERT_FILE": args.ssl_cert_file} if args.ssl_cert_file else {}
    xvfb, display = start_display()
    try:
        if args.against_empty:
            programs = {"empty window": args.against_empty, "tunnel": tunnel}
            times = {name: [] for name in programs}
            for path in programs.values():  # warms the file cache
                one_start(path, display, args.few, extra_env)
            for _ in range(args.runs):
                for name, path in programs.items():
                    times[name].append(one_start(path, display, args.few, extra_env))
        else:
            times = {args.few: [], args.servers: []}
            one_start(tunnel, display, args.few, extra_env)  # warms the file cache
            for _ in range(args.runs):
                for n in times:
                    times[n].append(one_start(tunnel, display, n, extra_env))
    finally:
        xvfb.terminate()
        xvfb.wait()
    if args.against_empty:
        for name, values in times.items():
            print(f"{name:>12}: median {statistics.median(values) * 1000:.0f} ms "
                  f"(min {min(values) * 1000:.0f}, max {max(values) * 1000:.0f})")
        ratio = statistics.median(times["tunnel"]) / statistics.median(times["empty window"])
        print(f"ratio tunnel/empty window: {ratio:.2f}")
        return
    few, many = (statistics.median(times[n]) for n in (args.few, args.servers))
    for n, values in times.items():
        print(f"{n:>6} servers: median {statistics.median(values) * 1000:.0f} ms "
              f"(min {min(values) * 1000:.0f}, max {max(values) * 1000:.0f})")
    print(f"ratio {args.servers}/{args.few}: {many / few:.2f}")


if __name__ == "__main__":
    main()
