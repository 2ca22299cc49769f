#!/usr/bin/env python3
"""Start-up of the program to its page's ready mark against a bare GTK + WebKitGTK window
with a trivial page, measured in the same run, alternating, five of each (medians).
Prints both times, their ratio (target at most 1.5) and the resident memory after start-up
with an empty library (the process and WebKit's child processes).

    bench/startup_bench.py BUILD_DIR        (under a display; xvfb-run -a works)
"""
import statistics
import subprocess
import sys
import tempfile
import time

RUNS = 5


def one(argv):
    start = time.monotonic()
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = proc.stdout.readline()
    elapsed = time.monotonic() - start
    proc.wait(timeout=30)
    if not line.startswith("ready "):
        sys.exit(f"{argv[1]}: no ready mark (exit {proc.returncode})")
    return elapsed * 1000, int(line.split()[1])


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    probe = f"{build}/bench/startup_probe"
    program, bare, rss = [], [], []
    for _ in range(RUNS):
        with tempfile.TemporaryDirectory() as data:
            ms, kib = one([probe, "tavro", data])
        program.append(ms)
        rss.append(kib)
        bare.append(one([probe, "minimal"])[0])
    p, b = statistics.median(program), statistics.median(bare)
    print(f"program to the page's ready mark: {p:.0f} ms (median of {RUNS})")
    print(f"bare GTK + WebKitGTK window:      {b:.0f} ms")
    print(f"ratio: {p / b:.2f} (target at most 1.5)")
    print(f"resident memory after start-up, empty library: {statistics.median(rss) / 1024:.0f} MiB")


if __name__ == "__main__":
    main()
