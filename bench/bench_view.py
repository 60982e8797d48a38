"""Viewer benchmark: start-up, pages of rows and filter changes on a large log.

Writes a synthetic log (default 10 million events of a realistic mix) and
measures, next to the module call each figure is built on:

- start: from launching `tavik view LOG --no-browser --port 0` to the first
  100 rows served over HTTP; floor: a process that only imports the module
  and opens the log.
- page: server time for 100 rows at random positions of the whole log and
  of a filtered view (`ViewerLog.rows`), and the same over HTTP; floor:
  `read_events_batch` of the same indices.
- filter change: time until a new filter's first page can be served
  (compile, scan, index array); floor: one `filter_events` call with the
  same tree.
- timeline and summaries of the whole log, for reference (no goal).
- sort: time until the first page of the filtered events (Profiling
  hidden, as the page opens) sorted by a column can be served (goal: 2 s
  on 10 M events); floor: reading that column for the same events.
- find: one step to the next (or previous) row holding a text, from
  random rows, in event order and in a sorted table (goal: 200 ms a
  step).
- behaviour graph of the busiest process with its children.
- server: with many slow filters waiting, how long `/`, /api/info and
  an event take (goal: 100 ms), and how long after Ctrl-C during a slow
  filter the server has stopped and the process has ended (goal: 0.2 s).

Each figure is the median and the worst of --rounds runs.

    python3 bench/bench_view.py [--events N] [--rounds N] [--log PATH]
"""

from __future__ import annotations

import argparse
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "src"))

import tavik  # noqa: E402
from tavik.testing.filter_logs import write_mix_log  # noqa: E402
from tavik.viewer import ViewerLog  # noqa: E402
from tavik.viewer.data import COLUMNS  # noqa: E402
from tavik.viewer.server import running  # noqa: E402

DEFAULT_COLUMNS = [c for c, _, shown in COLUMNS if shown]
FIELDS = ["event_class", "timestamp", "process_name", "pid", "operation", "path", "result", "detail"]

FILTERS = {
    "process is explorer.exe": [("process_name", "is", "explorer.exe")],
    "operation is RegOpenKey": [("operation", "is", "RegOpenKey")],
    "path contains alice": [("path", "contains", "alice")],
    "result is not SUCCESS": [("result", "is not", "SUCCESS")],
}


def as_rules(rules):
    return [dict(zip(("field", "relation", "value", "action"), (*r, "include"))) for r in rules]


def stats(samples):
    return f"{statistics.median(samples) * 1000:8.1f} ms  {max(samples) * 1000:8.1f} ms"


def line(label, ours, floor):
    print(f"  {label:<34} {stats(ours)}   | {stats(floor)}")


def header(title):
    print(f"\n{title}")
    print(f"  {'':<34} {'median':>11}  {'worst':>11}   | {'floor median':>12}  {'worst':>8}")


def time_start(path: Path, rounds: int) -> tuple[list[float], list[float]]:
    env = dict(os.environ, PYTHONPATH=str(ROOT / "src") + os.pathsep + os.environ.get("PYTHONPATH", ""))
    ours, floor = [], []
    for _ in range(rounds):
        t0 = time.perf_counter()
        proc = subprocess.Popen([sys.executable, "-m", "tavik", "view", str(path), "--no-browser", "--port", "0"],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
        try:
            url = proc.stdout.readline().split(" at ")[-1].strip()
            base, query = url.split("/?")
            with urllib.request.urlopen(f"{base}/api/rows?limit=100&{query}", timeout=60) as response:
                rows = json.load(response)["rows"]
            ours.append(time.perf_counter() - t0)
            assert len(rows) == 100
        finally:
            proc.terminate()
            proc.wait(30)
        t0 = time.perf_counter()
        subprocess.run([sys.executable, "-c", "import sys, _tavik_core; _tavik_core.VeskoReaderCore(sys.argv[1])",
                        str(path)], check=True, env=env)
        floor.append(time.perf_counter() - t0)
    return ours, floor


def time_pages(log: ViewerLog, rules, rounds: int, rng: random.Random) -> tuple[list[float], list[float]]:
    total = log.count(rules)
    sel = log._selection(rules)
    ours, floor = [], []
    for _ in range(rounds):
        offset = rng.randrange(max(1, total - 100))
        t0 = time.perf_counter()
        page = log.rows(rules, offset, 100, DEFAULT_COLUMNS)
        ours.append(time.perf_counter() - t0)
        indices = list(range(offset, offset + 100)) if sel.indices is None else sel.indices[offset:offset + 100].tolist()
        t0 = time.perf_counter()
        log.reader.read_events_batch(indices, FIELDS, 0)
        floor.append(time.perf_counter() - t0)
        assert [r["event_index"] for r in page["rows"]] == indices
    return ours, floor


def time_http_pages(url: str, rules, rounds: int, total: int, rng: random.Random) -> list[float]:
    base, query = url.split("/?")
    extra = f"&filter={urllib.parse.quote(json.dumps(rules))}" if rules else ""
    samples = []
    for _ in range(rounds):
        offset = rng.randrange(max(1, total - 100))
        t0 = time.perf_counter()
        with urllib.request.urlopen(f"{base}/api/rows?offset={offset}&limit=100{extra}&{query}", timeout=60) as r:
            json.load(r)
        samples.append(time.perf_counter() - t0)
    return samples


def time_filter(log: ViewerLog, rules, rounds: int, threads: int) -> tuple[list[float], list[float], int]:
    tree = tavik.rules_to_tree([(r["field"], r["relation"], r["value"], r["action"]) for r in rules], log=log.reader)
    ours, floor = [], []
    total = 0
    for _ in range(rounds):
        log._selections.clear()
        t0 = time.perf_counter()
        page = log.rows(rules, 0, 100, DEFAULT_COLUMNS)
        ours.append(time.perf_counter() - t0)
        total = page["total"]
        t0 = time.perf_counter()
        hits = log.reader.filter_events(tree, 0, threads)
        floor.append(time.perf_counter() - t0)
        assert len(hits) == total
        del hits
    return ours, floor, total


def time_sort(log: ViewerLog, rules, column: str, rounds: int, threads: int) -> tuple[list[float], list[float], int]:
    field = "timestamp" if column == "time_of_day" else column
    sel = log._selection(rules)
    ours, floor = [], []
    for _ in range(rounds):
        log._orders.clear()
        t0 = time.perf_counter()
        page = log.rows(rules, 0, 100, DEFAULT_COLUMNS, sort=(column, False))
        ours.append(time.perf_counter() - t0)
        t0 = time.perf_counter()
        log.reader.read_columns([field], 0, indices=sel.indices, detail="pairs", num_threads=threads)
        floor.append(time.perf_counter() - t0)
    return ours, floor, page["total"]


def time_find(log: ViewerLog, rules, text: str, sort, rounds: int, rng: random.Random) -> list[float]:
    total = log.count(rules)
    log._order(rules, sort)
    steps = []
    for i in range(rounds):
        start = rng.randrange(total)
        t0 = time.perf_counter()
        log.find(rules, text, start, i % 2 == 0, sort)
        steps.append(time.perf_counter() - t0)
    return steps


def time_graph(log: ViewerLog, rounds: int) -> list[float]:
    busiest = max(log.process_list(), key=lambda p: p["events"])["process_index"]
    samples = []
    for _ in range(rounds):
        log._results.clear()
        t0 = time.perf_counter()
        log.graph(busiest, True)
        samples.append(time.perf_counter() - t0)
    return samples


SLOW = "^(.*.*)*\\d{9}"  # every path runs into the matching engine's limit


def _view_process(path: Path) -> tuple[subprocess.Popen, str, str]:
    env = dict(os.environ, PYTHONPATH=str(ROOT / "src") + os.pathsep + os.environ.get("PYTHONPATH", ""))
    proc = subprocess.Popen([sys.executable, "-m", "tavik", "view", str(path), "--no-browser", "--port", "0"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
    base, query = proc.stdout.readline().split(" at ")[-1].strip().split("/?")
    return proc, base, query


def _slow_request(base: str, query: str, n: int) -> None:
    rules = json.dumps(as_rules([("path", "regex", SLOW + "x" * n)]))
    try:
        with urllib.request.urlopen(f"{base}/api/rows?filter={urllib.parse.quote(rules)}&{query}", timeout=600) as r:
            r.read()
    except OSError:
        pass  # the server's end answers 503 or drops the connection


def time_responsive(path: Path, rng: random.Random) -> dict[str, list[float]]:
    import threading

    proc, base, query = _view_process(path)
    threads = [threading.Thread(target=_slow_request, args=(base, query, n), daemon=True) for n in range(40)]
    for t in threads:
        t.start()
    time.sleep(2)
    samples: dict[str, list[float]] = {"/": [], "/api/info": [], "/api/event/N": []}
    for _ in range(5):
        for name in samples:
            target = name.replace("N", str(rng.randrange(1000)))
            t0 = time.perf_counter()
            with urllib.request.urlopen(f"{base}{target}?{query}", timeout=60) as r:
                r.read()
            samples[name].append(time.perf_counter() - t0)
    proc.terminate()
    proc.wait(60)
    return samples


def time_interrupt(path: Path, rounds: int) -> tuple[list[float], list[float]]:
    """Seconds from SIGINT during a slow filter until the port refuses connections, and until the process ended."""
    import signal
    import socket
    import threading

    stopped, ended = [], []
    for _ in range(rounds):
        proc, base, query = _view_process(path)
        threading.Thread(target=_slow_request, args=(base, query, 0), daemon=True).start()
        time.sleep(1.5)
        host, port = base[len("http://"):].split(":")
        t0 = time.perf_counter()
        proc.send_signal(signal.SIGINT)
        while True:
            try:
                socket.create_connection((host, int(port)), timeout=1).close()
            except OSError:
                break
            time.sleep(0.002)
        stopped.append(time.perf_counter() - t0)
        proc.wait(60)
        ended.append(time.perf_counter() - t0)
    return stopped, ended


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--events", type=int, default=10_000_000)
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--start-rounds", type=int, default=5)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--sort-rounds", type=int, default=3)
    parser.add_argument("--log", type=Path, help="use (or write once and keep) this log")
    args = parser.parse_args()
    rng = random.Random(13)

    tmp = None
    path = args.log
    if path is None:
        tmp = tempfile.TemporaryDirectory(prefix="bench_view_")
        path = Path(tmp.name) / "view.pml"
    if not path.exists():
        t0 = time.perf_counter()
        write_mix_log(path, args.events)
        print(f"wrote {args.events:,} events ({path.stat().st_size / 2**20:.0f} MiB) in {time.perf_counter() - t0:.1f} s")
    print(f"log: {path}; load average {os.getloadavg()[0]:.2f}; {args.threads} scan threads")

    header(f"start to first 100 rows served (over {args.start_rounds} starts)")
    ours, floor = time_start(path, args.start_rounds)
    line("tavik view | open in a new process", ours, floor)

    log = ViewerLog(path, threads=args.threads)
    print(f"\n{log.event_count:,} events")
    header(f"page of 100 rows at random positions ({args.rounds} pages) | read_events_batch")
    ours, floor = time_pages(log, [], args.rounds, rng)
    line("whole log", ours, floor)
    filtered = as_rules(FILTERS["process is explorer.exe"])
    ours, floor = time_pages(log, filtered, args.rounds, rng)
    line("filtered (process is explorer.exe)", ours, floor)

    header(f"filter change to first page ({args.rounds} changes) | one filter_events call")
    for name, rules in FILTERS.items():
        ours, floor, total = time_filter(log, as_rules(rules), args.rounds, args.threads)
        line(f"{name} ({total:,})", ours, floor)

    header("timeline of 120 buckets by class (3 runs) | one scan per class")
    ours, floor = [], []
    for _ in range(3):
        log._results.clear()
        t0 = time.perf_counter()
        log.timeline([], 120)
        ours.append(time.perf_counter() - t0)
        t0 = time.perf_counter()
        for number in range(1, 6):
            log.reader.filter_events(["event_class", "==", number], 0, args.threads)
        floor.append(time.perf_counter() - t0)
    line("whole log", ours, floor)
    print("\nsummaries of the whole log (one run each)")
    for by in ("process", "operation", "result", "path"):
        t0 = time.perf_counter()
        log._results.clear()
        log.summary([], by)
        print(f"  by {by:<31} {(time.perf_counter() - t0) * 1000:8.1f} ms")

    shown = as_rules([("event_class", "is", "Profiling")])
    shown[0]["action"] = "exclude"
    header(f"sort of the shown events (Profiling hidden; {args.sort_rounds} runs) | read the column")
    for column in ("path", "process_name", "pid", "time_of_day", "detail"):
        ours, floor, total = time_sort(log, shown, column, args.sort_rounds, args.threads)
        line(f"by {column} ({total:,})", ours, floor)

    header(f"find, one step ({args.rounds} steps from random rows)")
    for text in ("alice", "kernel32"):
        for sort in (None, ("pid", True)):
            ours = time_find(log, shown, text, sort, args.rounds, rng)
            label = f"'{text}' in {'event order' if sort is None else 'a sorted table'}"
            print(f"  {label:<34} {stats(ours)}")

    header("behaviour graph of the busiest process and its children (3 runs)")
    ours = time_graph(log, 3)
    print(f"  {'graph':<34} {stats(ours)}")

    log.close()
    header("server while 40 slow filters wait (5 requests each) | Ctrl-C during a slow filter")
    for name, samples in time_responsive(path, rng).items():
        print(f"  {name:<34} {stats(samples)}")
    stopped, ended = time_interrupt(path, args.start_rounds)
    print(f"  {'Ctrl-C: server stopped':<34} {stats(stopped)}")
    print(f"  {'Ctrl-C: process ended':<34} {stats(ended)}")

    log = ViewerLog(path, threads=args.threads)
    with running(log) as url:
        header(f"page of 100 rows over HTTP ({args.rounds} pages)")
        samples = time_http_pages(url, [], args.rounds, log.event_count, rng)
        print(f"  {'whole log':<34} {stats(samples)}")
    print(f"\nload average at the end {os.getloadavg()[0]:.2f}")
    if tmp is not None:
        tmp.cleanup()


if __name__ == "__main__":
    main()
