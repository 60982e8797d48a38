"""The columns of the capture tool's CSV layout read from the log, against CSV readers reading that CSV.

On one synthetic log (the realistic family mix of `write_mix_log`), this
writes the same events in the Windows layout (`tavik events LOG --format
viewer-csv`: Time of Day, Process Name, PID, Operation, Path, Result,
Detail) and times, in one run:

1. `tavik.to_arrow` of timestamp, process_name, pid, operation, path,
   result and detail_text (the Detail column as the tool shows it), with
   and without the detail, on 1 and 2 threads;
2. pandas (its C parser and its pyarrow engine), polars and DuckDB reading
   the whole CSV into a table (DuckDB's result materialised as Arrow).
   Goals: to_arrow with the detail at least 3x faster than the fastest
   reader, without it at least 6x; 2 threads at least 1.8x one;
3. `tavik events LOG -o FILE` (the event table) and the viewer-csv
   export, each in its own process. Goal: the table at least 200,000
   events per second.

Times are the best of --rounds, wall clock with the process's CPU time
(all threads) beside it: the machine may be shared, and the wall clock
then counts the waits for a core too. The load average is printed.

    python bench/bench_detail_csv.py [--events N] [--rounds R] [--keep]

N defaults to 2 million. pandas comes with the `bench` extra
(pip install '.[bench]').
"""

from __future__ import annotations

import argparse
import gc
import os
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import tavik
from tavik.testing.filter_logs import write_mix_log

WITH_DETAIL = ["timestamp", "process_name", "pid", "operation", "path", "result", "detail_text"]
WITHOUT_DETAIL = WITH_DETAIL[:-1]


def best(fn, rounds: int) -> tuple[float, float]:
    """Best wall time of `rounds` runs and the CPU time (all threads) of that run."""
    runs = []
    for _ in range(rounds):
        gc.collect()
        t0, c0 = time.perf_counter(), time.process_time()
        result = fn()
        runs.append((time.perf_counter() - t0, time.process_time() - c0))
        del result
    return min(runs)


def child(args: list[str]) -> tuple[float, float]:
    """Wall and CPU time (user + system) of one child process."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.perf_counter()
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL)
    wall = time.perf_counter() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def line(name: str, n: int, wall: float, cpu: float, ref: float | None = None) -> None:
    ratio = f"   {ref / wall:6.2f}x" if ref is not None else ""
    print(f"  {name:<44} {wall:7.2f} s  {n / wall / 1e6:6.2f} M/s  CPU {cpu:6.2f} s{ratio}", flush=True)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--events", type=int, default=2_000_000)
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--keep", action="store_true", help="keep the log and the CSV")
    args = ap.parse_args()

    work = Path(tempfile.mkdtemp(prefix="bench_detail_csv_"))
    log, csv_path, table_path = work / "mix.pml", work / "mix.csv", work / "mix.txt"
    try:
        t0 = time.perf_counter()
        write_mix_log(log, args.events)
        print(f"log: {args.events:,} events, {log.stat().st_size / 2**20:.0f} MiB, written in "
              f"{time.perf_counter() - t0:.1f} s; load average {os.getloadavg()[0]:.2f}")
        tavik_cmd = [sys.executable, "-m", "tavik"]
        csv_times = child([*tavik_cmd, "events", str(log), "--format", "viewer-csv", "-o", str(csv_path)])
        print(f"CSV in the Windows layout: {csv_path.stat().st_size / 2**20:.0f} MiB")
        n = args.events

        print("\n1. to_arrow of the layout's columns (Detail: detail_text)     wall    events/s      CPU")
        reader = tavik.open_log(log)
        results = {}
        for label, fields in (("with detail", WITH_DETAIL), ("without detail", WITHOUT_DETAIL)):
            for threads in (1, 2):
                results[label, threads] = best(lambda: tavik.to_arrow(reader, fields, num_threads=threads),
                                               args.rounds)
                line(f"{label}, {threads} thread{'s' if threads > 1 else ''}", n, *results[label, threads])
        for label in ("with detail", "without detail"):
            gain = results[label, 1][0] / results[label, 2][0]
            cpu_gain = results[label, 1][1] / max(results[label, 2][1], 1e-9)
            print(f"  {label}: 2 threads {gain:.2f}x over 1 (CPU time 1 thread / 2 threads: {cpu_gain:.2f})")

        print("\n2. reading the CSV into a table                               wall    events/s      CPU")
        readers = {}
        try:
            import pandas as pd

            readers["pandas (C parser)"] = lambda: pd.read_csv(csv_path, encoding="utf-8-sig")
            readers["pandas (pyarrow engine)"] = lambda: pd.read_csv(csv_path, encoding="utf-8-sig",
                                                                     engine="pyarrow")
        except ImportError:
            print("  pandas: not installed (pip install '.[bench]')")
        try:
            import polars as pl

            readers["polars"] = lambda: pl.read_csv(csv_path)
        except ImportError:
            print("  polars: not installed")
        import duckdb

        readers["DuckDB (as Arrow)"] = lambda: duckdb.sql(
            f"SELECT * FROM read_csv('{csv_path}', header = true)").to_arrow_table()
        timed = {}
        for name, read in readers.items():
            timed[name] = best(read, args.rounds)
            line(name, n, *timed[name])
        fastest = min(timed, key=lambda k: timed[k][0])
        ref = timed[fastest][0]
        print(f"\n  against the fastest reader ({fastest}, {ref:.2f} s):")
        for label in ("with detail", "without detail"):
            wall = min(results[label, 1][0], results[label, 2][0])
            goal = 3 if label == "with detail" else 6
            print(f"  to_arrow {label}: {ref / wall:.2f}x (goal {goal}x)")

        print("\n3. the command line, each in its own process                  wall    events/s      CPU")
        line("tavik events LOG -o FILE (the table)", n,
             *min(child([*tavik_cmd, "events", str(log), "-o", str(table_path)]) for _ in range(args.rounds)))
        line("tavik events LOG --format viewer-csv -o FILE", n, *csv_times)
        print(f"\nload average at the end: {os.getloadavg()[0]:.2f}")
    finally:
        if args.keep:
            print(f"kept {work}")
        else:
            for p in (log, csv_path, table_path):
                p.unlink(missing_ok=True)
            work.rmdir()


if __name__ == "__main__":
    main()
