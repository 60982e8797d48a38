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


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--events", type=int, default=10_000_000)
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--start-rounds", type=int, default=5)
    parser.add_argument("--threads", type=int, default=2)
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

    log.close()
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
