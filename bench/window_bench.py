#!/usr/bin/env python3
"""The real program's window at several library sizes, as a user meets it: the window test
(tests/shell/busy_window_gui_test.cpp) run under Xvfb for each number of files, its figures
gathered into one table.

Each run of the test prints one "figures:" line per round of actions: the last typed key
drawn after it was sent (keys at 25 a second), Enter to the request at the answering
server, the settings dialog and the status view shown after their clicks, the sidebar's
count caught up with the library's (all files) and a new document shown after the library
held it, and SIGTERM to the program's end, in milliseconds ("none": not within 60 s).
Rounds: "watched/quiet" (one document, no scan), "watched/scan" (the files written into
the watched root of the running program), "first-scan/scan" (a first scan of a root that
holds them) and "at-rest/quiet" (a library of that size, no scan running).

    xvfb-run -a -s "-screen 0 1400x1000x24" bench/window_bench.py BUILD_DIR [FILES ...]

FILES defaults to 3000 30000 100000. A run whose test fails still gives its figures: the
bench reports, the test judges.
"""
import os
import subprocess
import sys

FIGURES = [
    ("key_drawn_ms", "last key drawn"),
    ("enter_to_request_ms", "Enter → server"),
    ("settings_shown_ms", "Inställningar"),
    ("status_shown_ms", "Status"),
    ("count_caught_up_ms", "sidebar caught up"),
    ("new_document_shown_ms", "new document shown"),
    ("exit_ms", "SIGTERM → exit"),
]


def run(build, files):
    env = dict(os.environ, TAVRO_WINDOW_FILES=str(files), NO_AT_BRIDGE="1", GDK_BACKEND="x11",
               GSETTINGS_BACKEND="memory")
    proc = subprocess.run([f"{build}/tests/shell_busy_window_gui_test"], env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          timeout=3600)
    rows = []
    for line in proc.stdout.splitlines():
        if not line.startswith("figures: "):
            continue
        rows.append(dict(item.split("=", 1) for item in line[len("figures: "):].split()))
    if not rows:
        sys.stdout.write(proc.stdout[-4000:])
        sys.exit(f"{files} files: the test printed no figures (exit {proc.returncode})")
    return rows, proc.returncode


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    sizes = [int(n) for n in sys.argv[2:]] or [3000, 30000, 100000]
    header = ["files", "round"] + [name for _, name in FIGURES] + ["rows", "indexed"]
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for files in sizes:
        rows, code = run(build, files)
        for row in rows:
            cells = [str(files), f"{row['run']}/{row['phase']}"]
            cells += [row.get(key, "") for key, _ in FIGURES]
            cells += [row.get("rows", ""), row.get("indexed", "")]
            print("| " + " | ".join(cells) + " |", flush=True)
        if code != 0:
            print(f"({files} files: the test failed, exit {code})", flush=True)


if __name__ == "__main__":
    main()
