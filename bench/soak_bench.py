#!/usr/bin/env python3
"""A soak of the program's core through the page's loopback test host and the stand-in
model server: two askers, rescans, folder-rule changes, state and status queries, and a
thread that adds, changes, renames and deletes files in the root, all at once for a
bounded time. Prints the host's resident memory once the first scan and answer are done
and at the end (with its peak and thread count), the answers, rescans and commands that
ended Busy or with another error, and the slowest reply of each command.

    bench/soak_bench.py [BUILD_DIR]      (TAVRO_SOAK_SECONDS: length, default 180;
                                          TAVRO_SOAK_HOST: another build of the host)
"""
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import http.client

BUSY = "en likadan operation pågår redan"
SECONDS = float(os.environ.get("TAVRO_SOAK_SECONDS", "180"))


class Host:
    def __init__(self, build, folder):
        program = os.environ.get("TAVRO_SOAK_HOST") or os.path.join(
            build, "testing/page-test-host/page-test-host")
        llama = os.path.join(build, "testing/llama")
        self.proc = subprocess.Popen(
            [program, "--data-dir", os.path.join(folder, "data"), "--llama-dir", llama,
             "--models-dir", os.path.join(folder, "models")],
            stdout=subprocess.PIPE, text=True)
        first = json.loads(self.proc.stdout.readline())
        self.port, self.token = first["port"], first["token"]
        self.lock = threading.Lock()
        self.slowest = {}  # command -> (slowest reply in s, replies)

    def request(self, method, path, body=None, timeout=60):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        data = None if body is None else json.dumps(body)
        connection.request(method, path, data, {"X-Tavro-Token": self.token})
        reply = connection.getresponse()
        text = reply.read().decode()
        connection.close()
        return json.loads(text)

    def invoke(self, cmd, args=None):
        start = time.monotonic()
        reply = self.request("POST", "/invoke", {"cmd": cmd, "args": args or {}})
        took = time.monotonic() - start
        with self.lock:
            most, count = self.slowest.get(cmd, (0.0, 0))
            self.slowest[cmd] = (max(most, took), count + 1)
        return reply

    def status(self):
        values = {}
        with open(f"/proc/{self.proc.pid}/status") as status:
            for line in status:
                name, _, value = line.partition(":")
                values[name] = value.strip()
        return values

    def close(self):
        try:
            self.request("POST", "/exit", timeout=30)
        except Exception:
            pass
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()


class Counts:
    def __init__(self):
        self.lock = threading.Lock()
        self.values = {}

    def add(self, name):
        with self.lock:
            self.values[name] = self.values.get(name, 0) + 1

    def outcome(self, kind, error):
        if error is None:
            self.add(f"{kind} ok")
        elif BUSY in error:
            self.add(f"{kind} busy")
        else:
            self.add(f"{kind} error")
            self.add(f"{kind} error: {error[:80]}")


class Events:
    """Pumps the host's events and counts how the answers and the rescans ended."""

    def __init__(self, host, counts):
        self.received = {"ask": 0, "rescan": 0}
        self.arrived = threading.Condition()
        self.counts = counts
        self.done = threading.Event()  # the pump goes on after the soak stops, until this
        threading.Thread(target=self.pump, args=(host,), daemon=True).start()

    def pump(self, host):
        while not self.done.is_set():
            try:
                events = host.request("GET", "/events", timeout=30)
            except Exception as failure:
                if not self.done.is_set():
                    self.counts.add(f"events lost: {failure}")
                continue
            with self.arrived:
                for event in events:
                    payload = event["payload"]
                    if event["name"] == "tavro-answer":
                        self.counts.outcome("ask", payload.get("Err"))
                        self.received["ask"] += 1
                    elif event["name"] == "tavro-job-finished":
                        self.counts.outcome("rescan", payload)
                        self.received["rescan"] += 1
                self.arrived.notify_all()

    def wait(self, kind, count, stop, limit=600):
        """Until `count` events of `kind` have come, the soak stops or `limit` s pass."""
        deadline = time.monotonic() + limit
        with self.arrived:
            while self.received[kind] < count and not stop.is_set():
                left = deadline - time.monotonic()
                if left <= 0:
                    return
                self.arrived.wait(min(left, 1.0))


WORDS = ("faktura avtal leverans betalning kund pris offert order rabatt moms "
         "projekt möte protokoll budget kvartal rapport").split()


def text(rng, paragraphs=4):
    return "\n\n".join(" ".join(rng.choice(WORDS) for _ in range(60)) for _ in range(paragraphs))


def make_root(root, rng):
    for folder in range(8):
        os.makedirs(os.path.join(root, f"mapp{folder}"))
        for number in range(25):
            with open(os.path.join(root, f"mapp{folder}", f"dok{number}.txt"), "w") as out:
                out.write(text(rng))


def until(stop, pause, work):
    while not stop.is_set():
        work()
        stop.wait(pause)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    folder = tempfile.mkdtemp(prefix="tavro-soak-")
    rng = random.Random(7)
    root = os.path.join(folder, "rot")
    make_root(root, rng)
    host = Host(build, folder)
    stop = threading.Event()
    counts = Counts()
    events = Events(host, counts)
    sent = {"ask": 0, "rescan": 0}
    sent_lock = threading.Lock()

    def send(kind, args):
        with sent_lock:
            sent[kind] += 1
            target = sent[kind]
        reply = host.invoke(kind, args)
        if reply.get("err") is not None:
            counts.outcome(f"{kind} refused", reply["err"])
        return target

    try:
        host.invoke("choose_root", {"path": root})
        # Warm up: the first scan and the first answer, so both servers run.
        events.wait("rescan", send("rescan", {}), threading.Event())
        events.wait("ask", send("ask", {"question": "När ska fakturan betalas?", "history": []}),
                    threading.Event())
        start = host.status()

        def asker():
            events.wait("ask", send("ask", {"question": rng.choice(WORDS) + "?", "history": []}),
                        stop)

        def rescanner():
            events.wait("rescan", send("rescan", {}), stop)

        def rules():
            target = f"mapp{rng.randrange(8)}"
            command = rng.choice(("add_folder", "exclude_folder", "remove_folder"))
            args = {"rel": target}
            if command == "add_folder":
                args["recursive"] = True
            counts.outcome("rule", host.invoke(command, args).get("err"))

        def queries():
            counts.outcome("get_state", host.invoke("get_state").get("err"))
            if rng.random() < 0.3:
                counts.outcome("get_status", host.invoke("get_status").get("err"))
            if rng.random() < 0.1:
                counts.outcome("status_text", host.invoke("status_text").get("err"))

        def files():
            where = os.path.join(root, f"mapp{rng.randrange(8)}")
            names = sorted(os.listdir(where))
            action = rng.choice(("add", "change", "rename", "delete"))
            try:
                if action == "add" or not names:
                    with open(os.path.join(where, f"ny{rng.randrange(10**6)}.txt"), "w") as out:
                        out.write(text(rng))
                elif action == "change":
                    with open(os.path.join(where, rng.choice(names)), "a") as out:
                        out.write(text(rng, 1))
                elif action == "rename":
                    name = rng.choice(names)
                    os.rename(os.path.join(where, name),
                              os.path.join(where, f"flyttad{rng.randrange(10**6)}.txt"))
                elif len(names) > 10:
                    os.remove(os.path.join(where, rng.choice(names)))
            except OSError:
                pass
            counts.add(f"file {action}")

        workers = [threading.Thread(target=until, args=(stop, pause, work))
                   for work, pause in ((asker, 0.2), (asker, 0.3), (rescanner, 2.0),
                                       (rules, 3.0), (queries, 0.5), (files, 0.05))]
        began = time.monotonic()
        for worker in workers:
            worker.start()
        stop.wait(SECONDS)
        stop.set()
        for worker in workers:
            worker.join()
        elapsed = time.monotonic() - began
        # Let what was started settle before the last look.
        time.sleep(5)
        end = host.status()
    finally:
        stop.set()
        events.done.set()
        host.close()
        shutil.rmtree(folder, ignore_errors=True)

    print(f"soak of {elapsed:.0f} s against the page's test host and the stand-in")
    print(f"resident memory at start: {start['VmRSS']}, at end: {end['VmRSS']} "
          f"(peak {end['VmHWM']}), threads at start {start['Threads']}, at end {end['Threads']}")
    print(f"asks sent {sent['ask']}, answered {events.received['ask']}; "
          f"rescans sent {sent['rescan']}, finished {events.received['rescan']} "
          "(the warm-up's included)")
    for name in sorted(counts.values):
        print(f"  {name}: {counts.values[name]}")
    print("slowest reply of each command (replies):")
    for cmd, (most, count) in sorted(host.slowest.items(), key=lambda item: -item[1][0]):
        print(f"  {cmd}: {most * 1000:.0f} ms ({count})")
    most, cmd = max((most, cmd) for cmd, (most, _) in host.slowest.items())
    print(f"slowest command reply: {most * 1000:.0f} ms ({cmd})")


if __name__ == "__main__":
    main()
