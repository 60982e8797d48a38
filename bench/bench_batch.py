"""Throughput of read_events_batch on a synthetic log of one million events.

Prints events per second for batches of 1,000 and of 100,000 events, for
(a) six header and process fields and (b) every field except "path",
"category" and "detail", next to the floor: the time Python itself needs to
build the same list of dicts from ready-made values (a dict display per event
over values that already exist, taken from one real batch). The ratio is
projection time / floor time; the goal is at most 2.

The log cycles through five event templates (file system with and without a
sub-operation, registry, network, process; stack depths 0 to 16, mean 8) and
five process indices, one of them absent from the process table. Times are
CPU times of the whole million events, the best of several rounds in which
projection and floor alternate, so that other load on the machine affects
both alike.

Run from the repository root after building the module, e.g.:

    PYTHONPATH=build/NAME:src python3 bench/bench_batch.py [--events N] [--rounds R] [--keep]

The log is written to a temporary directory (never into the repository) and
removed afterwards unless --keep is given.
"""

from __future__ import annotations

import argparse
import gc
import os
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "src"))

import _tavik_core  # noqa: E402
from tavik.testing import EventTemplate, PmlWriter, write_bulk  # noqa: E402
from tavik.testing.details_network import network  # noqa: E402

SIX_FIELDS = ["timestamp", "operation", "result", "tid", "pid", "process_name"]

ALL_FIELDS = [
    "event_class", "operation", "duration", "timestamp", "result", "tid",
    "process_index", "process_name", "pid", "parent_pid", "image_path",
    "command_line", "user", "company", "version", "description", "integrity",
    "session", "authentication_id", "virtualized", "is_64_bit", "stacktrace",
]

STACK = [0xFFFFF80000000000 + 0x1000 * k for k in range(16)]


def templates() -> list[EventTemplate]:
    """A mix of classes, sub-operations, results and stack depths (0-16, mean 8)."""
    return [
        EventTemplate(event_class=3, operation=25, result=0, duration=37,
                      details=bytes([5]) + bytes(31), stack=STACK[:8]),
        EventTemplate(event_class=3, operation=23, result=0xC0000022, duration=120,
                      details=bytes(32), stack=STACK[:16]),
        EventTemplate(event_class=2, operation=5, result=0xC0000034, duration=4,
                      details=bytes(16), stack=()),
        EventTemplate(event_class=5, operation=2, result=0, duration=0,
                      details=network(), stack=STACK[:4]),
        EventTemplate(event_class=1, operation=3, result=0x103, duration=9,
                      details=bytes(8), stack=STACK[:12]),
    ]


def make_log(path: Path, n: int) -> Path:
    w = PmlWriter(is_64bit=True)
    for k in range(4):
        w.add_process(process_index=k + 1, pid=1000 + k, parent_pid=4, session=1,
                      authentication_id=0x3E7 + k, virtualized=k % 3,
                      process_name=f"proc{k}.exe", image_path=f"C:\\Program Files\\App{k}\\proc{k}.exe",
                      command_line=f"\"C:\\Program Files\\App{k}\\proc{k}.exe\" --flag {k}",
                      user="NT AUTHORITY\\SYSTEM", company="Example Corp",
                      version="1.2.3.4", description=f"Process number {k}", integrity="High")
    return write_bulk(path, n, templates(), writer=w, tids=[11, 22, 33, 44, 55, 66, 77],
                      process_indices=[1, 2, 3, 4, 9])  # 9 is not in the table


def projection_run(reader, n: int, batch: int, fields: list[str]):
    batches = [list(range(start, min(n, start + batch))) for start in range(0, n, batch)]

    def run():
        for indices in batches:
            reader.read_events_batch(indices, fields, 3600)
    return run


def floor_run(reader, n: int, batch: int, fields: list[str]):
    """Build the same dicts in Python from values that already exist.

    The values are taken from one real batch (so types and sizes match) and
    reused for every event; only the dict construction and the list are
    timed, with the keys as constants of a generated dict display.
    """
    sample = reader.read_events_batch(list(range(min(n, batch))), fields, 3600)
    rows = [tuple(d.values()) for d in sample]
    keys = list(sample[0].keys())
    src = "lambda r: {" + ", ".join(f"{k!r}: r[{i}]" for i, k in enumerate(keys)) + "}"
    make = eval(src)  # noqa: S307 - a dict display over constant keys

    def run():
        for start in range(0, n, batch):
            count = min(batch, n - start)
            [make(r) for r in (rows if count == len(rows) else rows[:count])]
    return run


def timed(fn) -> float:
    """CPU time of one run (the machine may be shared; waiting is not counted)."""
    gc.collect()
    t0 = time.process_time()
    fn()
    return time.process_time() - t0


def compare(reader, n: int, batch: int, fields: list[str], rounds: int) -> tuple[float, float]:
    """Best times of the projection and of the floor, measured alternately
    so that load from other processes affects both alike."""
    proj, floor = projection_run(reader, n, batch, fields), floor_run(reader, n, batch, fields)
    best_p = best_f = float("inf")
    for _ in range(rounds):
        best_p = min(best_p, timed(proj))
        best_f = min(best_f, timed(floor))
    return best_p, best_f


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--events", type=int, default=1_000_000)
    ap.add_argument("--rounds", type=int, default=5, help="alternating timing rounds (best is kept)")
    ap.add_argument("--keep", action="store_true", help="keep the generated log")
    args = ap.parse_args()

    tmp = Path(tempfile.mkdtemp(prefix="tavik-bench-batch-"))
    path = tmp / f"bulk-{args.events}.pml"
    t0 = time.perf_counter()
    make_log(path, args.events)
    print(f"log: {path} ({os.path.getsize(path) / 1e6:.1f} MB, written in "
          f"{time.perf_counter() - t0:.1f} s)")
    try:
        reader = _tavik_core.VeskoReaderCore(str(path))
        n = reader.event_count
        # Warm the page cache and the name tables.
        reader.read_events_batch(list(range(0, n, max(1, n // 1000))), ALL_FIELDS, 0)
        print(f"{'fields':>10} {'batch':>8} {'events/s':>12} {'floor ev/s':>12} {'ratio':>6}")
        for label, fields in (("6 fields", SIX_FIELDS), (f"{len(ALL_FIELDS)} fields", ALL_FIELDS)):
            for batch in (1_000, 100_000):
                t, f = compare(reader, n, batch, fields, args.rounds)
                print(f"{label:>10} {batch:>8} {n / t:>12,.0f} {n / f:>12,.0f} {t / f:>6.2f}")
        reader.close()
    finally:
        if not args.keep:
            path.unlink(missing_ok=True)
            tmp.rmdir()


if __name__ == "__main__":
    main()
