"""Column projection (tavik.to_arrow) and exports against today's row path.

On one synthetic log (the realistic family mix of `write_mix_log`: registry,
file system with and without sub-operations, network, process and profiling
events over seven processes) this prints, in one run:

1. events per second of `read_events_batch` in batches of 2,048 (the row
   path every command used) against `tavik.to_arrow` on 1 and 2 threads,
   for (a) the header and process fields, (b) those plus path and category,
   (c) every field with detail and stack trace. The goals: (a) at least 15x
   the row path, (c) at least 5x, 2 threads at least 1.7x one.
2. end-to-end events per second of the command line: today's row writers
   (`iter_event_batches` and the csv/jsonl writers of `tavik.cli.output`,
   which `tavik events` used before) against `tavik events` and
   `tavik export` to csv, jsonl and parquet, default fields, each in its own
   process, with that process's CPU time and peak private memory. Goal: csv export of
   the default fields at least 1 million events per second.
3. the exporter's peak private memory (the mapped log's pages left out) on
   a log of half the events next to the full log: it should stay flat as
   the log doubles.
4. peak private memory on logs whose event offsets all point at one event
   with a 65,535-frame stack (half a megabyte per event as a column, from
   a file of a few hundred kilobytes), of --heavy-events events and twice
   as many: `tavik.to_arrow(["stacktrace"])` against the table's size, and
   `tavik export --fields all` to each format and to a dataset, which
   should stay flat.

Times are wall-clock times (threads are part of what is measured), the best
of --rounds, with the CPU time next to them: on a machine shared with other
work the wall clock also counts the waits for a core. Run from the repository root with the package installed, e.g.:

    python bench/bench_columns.py [--events N] [--rounds R] [--keep] [--parts 1234] [--heavy-events H]

N defaults to 5 million (about 800 MB of log); use --events 200000 while
developing. Logs go to a temporary directory, removed unless --keep.
"""

from __future__ import annotations

import argparse
import gc
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import tavik
from tavik.testing.filter_logs import write_mix_log
from tavik.testing.heavy_logs import MAX_STACK_DEPTH, write_shared_event_log

HEADER_AND_PROCESS = [
    "event_class", "operation", "duration", "timestamp", "result", "tid", "process_index", "process_name",
    "pid", "parent_pid", "image_path", "command_line", "user", "company", "version", "description",
    "integrity", "session", "authentication_id", "virtualized", "is_64_bit",
]
SETS = {
    "(a) header+process": HEADER_AND_PROCESS,
    "(b) +path,category": HEADER_AND_PROCESS + ["path", "category"],
    "(c) all with detail": HEADER_AND_PROCESS + ["path", "category", "detail", "stacktrace"],
}
ROW_BATCH = 2048

# Today's `tavik events --format F -o OUT`: row batches through the row writers.
ROWS_SCRIPT = """
import sys, tavik
from tavik.cli.output import DEFAULT_FIELDS, make_writer
log, fmt, out = sys.argv[1:4]
reader = tavik.open_log(log)
with open(out, "w", encoding="utf-8", errors="backslashreplace", newline="") as f:
    writer = make_writer(fmt, f, DEFAULT_FIELDS)
    for batch in tavik.iter_event_batches(reader, DEFAULT_FIELDS):
        writer.write(batch)
    writer.close()
"""


def best(fn, rounds: int) -> tuple[float, float]:
    """Best wall-clock time of `rounds` runs, and the process CPU time of that run.

    On a machine shared with other work the wall clock counts the waits for
    a core too; the CPU time (summed over threads) does not. When the CPU
    time with two threads is about that with one, two free cores give twice
    the speed.
    """
    runs = []
    for _ in range(rounds):
        gc.collect()
        t0, c0 = time.perf_counter(), time.process_time()
        fn()
        runs.append((time.perf_counter() - t0, time.process_time() - c0))
    return min(runs)


def rows_run(reader, fields):
    n = reader.event_count

    def run():
        for start in range(0, n, ROW_BATCH):
            reader.read_events_batch(list(range(start, min(n, start + ROW_BATCH))), fields, 0)
    return run


def columns_run(reader, fields, threads):
    def run():
        tavik.to_arrow(reader, fields, num_threads=threads)
    return run


def _tree_rss_anon(pid: int) -> int:
    """RssAnon (kB) of process `pid` and its descendants; 0 for one that has ended."""
    total = 0
    try:
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith("RssAnon:"):
                total += int(line.split()[1])
        for task in Path(f"/proc/{pid}/task").iterdir():
            for kid in (task / "children").read_text().split():
                total += _tree_rss_anon(int(kid))
    except OSError:
        pass
    return total


def child(args: list[str]) -> tuple[float, float, float]:
    """Wall time, CPU time (user + system, all threads) and peak private memory (MB) of one child process.

    The memory is the child's RssAnon, sampled every 10 ms: its own heap,
    without the resident pages of the mapped log (page cache, shared, grows
    with any reader of the whole file), summed with that of the processes
    it started (an export's workers). ru_maxrss would also count the
    benchmark's own memory, which the child has until it runs Python anew.
    """
    t0 = time.perf_counter()
    proc = subprocess.Popen(args, stdout=subprocess.DEVNULL)
    peak = 0
    while True:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid:
            break
        peak = max(peak, _tree_rss_anon(proc.pid))
        time.sleep(0.01)
    elapsed = time.perf_counter() - t0
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise SystemExit(f"failed ({proc.returncode}): {' '.join(args)}")
    return elapsed, usage.ru_utime + usage.ru_stime, peak / 1024


def heavy_part(tmp: Path, out: Path, events: int) -> None:
    """Part 4: peak private memory (MB) on logs of `events` and 2 * `events` offsets at one heavy event."""
    py = sys.executable
    logs = [write_shared_event_log(tmp / f"heavy-{n}.pml", n) for n in (events, 2 * events)]
    print(f"\n4. peak private memory (RssAnon, MB) on logs whose offsets all point at one event with a "
          f"{MAX_STACK_DEPTH:,}-frame stack ({os.path.getsize(logs[0]) / 1e3:.0f} and "
          f"{os.path.getsize(logs[1]) / 1e3:.0f} kB)")
    print(f"{'':<42}{f'{events:,} events':>16}{f'{2 * events:,} events':>16}")
    table_mb = [n * (8 * MAX_STACK_DEPTH + 24) / 2**20 for n in (events, 2 * events)]
    print(f"{'size of the stacktrace table':<42}{table_mb[0]:>16.0f}{table_mb[1]:>16.0f}")
    runs = [("to_arrow(['stacktrace'])",
             lambda log: [py, "-c", "import sys, tavik; tavik.to_arrow(sys.argv[1], ['stacktrace'])", str(log)])]
    for fmt in ("parquet", "csv", "jsonl", "timesketch"):
        runs.append((f"export --fields all, {fmt}",
                     lambda log, fmt=fmt: [py, "-m", "tavik", "export", str(log), f"{out}.{fmt}", "--format", fmt,
                                           "--fields", "all"]))
    runs.append(("export --fields all, dataset --jobs 1",
                 lambda log: [py, "-m", "tavik", "export", str(log), f"{out}-dataset/", "--fields", "all",
                              "--jobs", "1", "--overwrite"]))
    for label, command in runs:
        peaks = [child(command(log))[2] for log in logs]
        print(f"{label:<42}{peaks[0]:>16.0f}{peaks[1]:>16.0f}")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--events", type=int, default=5_000_000)
    ap.add_argument("--rounds", type=int, default=2, help="timing rounds (best is kept)")
    ap.add_argument("--keep", action="store_true", help="keep the generated logs")
    ap.add_argument("--parts", default="1234", help="which parts to run (digits of 1, 2, 3, 4)")
    ap.add_argument("--heavy-events", type=int, default=500, help="events of the smaller log of part 4")
    args = ap.parse_args()

    tmp = Path(tempfile.mkdtemp(prefix="tavik-bench-columns-"))
    n = args.events
    path = tmp / f"mix-{n}.pml"
    half = tmp / f"mix-{n // 2}.pml"
    mix_parts = set(args.parts) & set("123")
    t0 = time.perf_counter()
    if mix_parts:
        write_mix_log(path, n)
        write_mix_log(half, n // 2)
        print(f"log: {path} ({os.path.getsize(path) / 1e6:.0f} MB, {n:,} events; written in "
              f"{time.perf_counter() - t0:.0f} s)")
    try:
        py = sys.executable
        out = tmp / "out"
        print(f"load average: {' '.join(f'{x:.1f}' for x in os.getloadavg())} on {os.cpu_count()} cores")
        if mix_parts:
            reader = tavik.open_log(path)
            tavik.to_arrow(reader, ["pid"])  # warm the page cache

        if "1" in args.parts:
            print("\n1. projection, events/s: wall clock (CPU time of all threads in brackets)")
            print(f"{'fields':<22}{'rows (today)':>22}{'columns 1t':>24}{'columns 2t':>24}{'1t/rows':>9}"
                  f"{'2t/rows':>9}{'2t/1t':>7}")
            for label, fields in SETS.items():
                r, rc = best(rows_run(reader, fields), 1)  # the slow path: one round is enough
                c1, cc1 = best(columns_run(reader, fields, 1), args.rounds)
                c2, cc2 = best(columns_run(reader, fields, 2), args.rounds)
                cells = [f"{n / w:,.0f} ({n / c:,.0f})" for w, c in ((r, rc), (c1, cc1), (c2, cc2))]
                print(f"{label:<22}{cells[0]:>22}{cells[1]:>24}{cells[2]:>24}{r / c1:>8.1f}x{r / c2:>8.1f}x"
                      f"{c1 / c2:>6.2f}x")
        if mix_parts:
            reader.close()

        if "2" in args.parts:
            print("\n2. command line, default fields, end to end")
            print(f"{'command':<42}{'events/s':>12}{'seconds':>9}{'CPU s':>8}{'peak MB':>9}")
            runs = [
                ("rows: events --format csv (today)", [py, "-c", ROWS_SCRIPT, str(path), "csv", f"{out}.csv"]),
                ("rows: events --format jsonl (today)",
                 [py, "-c", ROWS_SCRIPT, str(path), "jsonl", f"{out}.jsonl"]),
                ("tavik events --format csv",
                 [py, "-m", "tavik", "events", str(path), "--format", "csv", "-o", f"{out}.csv"]),
                ("tavik events --format jsonl",
                 [py, "-m", "tavik", "events", str(path), "--format", "jsonl", "-o", f"{out}.jsonl"]),
                ("tavik export csv", [py, "-m", "tavik", "export", str(path), f"{out}.csv"]),
                ("tavik export jsonl", [py, "-m", "tavik", "export", str(path), f"{out}.jsonl"]),
                ("tavik export parquet", [py, "-m", "tavik", "export", str(path), f"{out}.parquet"]),
            ]
            for label, cmd in runs:
                elapsed, cpu, rss = min(child(cmd) for _ in range(1 if label.startswith("rows") else args.rounds))
                print(f"{label:<42}{n / elapsed:>12,.0f}{elapsed:>9.1f}{cpu:>8.1f}{rss:>9.0f}")

        if "3" in args.parts:
            print("\n3. exporter's peak private memory (RssAnon, MB, as in part 2) as the log doubles")
            print(f"{'format':<10}{f'{n // 2:,} events':>18}{f'{n:,} events':>18}")
            for fmt in ("csv", "jsonl", "parquet"):
                sizes = [child([py, "-m", "tavik", "export", str(log), f"{out}.{fmt}"])[2] for log in (half, path)]
                print(f"{fmt:<10}{sizes[0]:>18.0f}{sizes[1]:>18.0f}")

        if "4" in args.parts:
            heavy_part(tmp, out, args.heavy_events)
    finally:
        if not args.keep:
            shutil.rmtree(tmp)


if __name__ == "__main__":
    main()
