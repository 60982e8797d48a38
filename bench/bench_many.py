"""Many logs at once: `tavik export` of a folder with --jobs, and `tavik.dask.read_pml` on a local cluster.

On --captures synthetic logs of --events events each (the family mix of
`write_mix_log`), this prints, in one run:

1. events per second of today's path (one `tavik export LOG OUT.parquet`
   after another) against `tavik export 'DIR/*.pml' OUT/` with 1 and 2
   jobs, default fields; the speed-up of 2 jobs over 1 (goal: at least 1.7x
   on 2 cores), the CPU time of all processes and the cores it amounts to,
   and the peak private memory (RssAnon) of the busiest process of each run.
2. events per second of `read_pml(...).groupby("operation").size()` on a
   `LocalCluster` of 1 and 2 worker processes (one thread each), the
   speed-up, and the peak private memory of the busiest worker.
3. the peak private memory of an export worker as the logs double
   (--events / 2 against --events): it should stay flat.

Wall times are the best of --rounds; the load average before and after is
printed, since on a machine shared with other work the wall clock also
counts the waits for a core: "cores" (CPU time / wall time) shows how
much of the machine a run actually got, "waited" the seconds its
processes were ready to run but found no free core (summed over
processes, from /proc/PID/schedstat), and a speed-up can only be as
large as the cores the second run got over the first. Needs the dask extra. Run from the repository
root with the package installed, e.g.:

    python bench/bench_many.py [--captures 8] [--events N] [--rounds R] [--parts 1,2,3] [--keep]

N defaults to 1 million (8 logs of about 160 MB); use --events 100000 while
developing. Logs go to a temporary directory, removed unless --keep.
"""

from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path
from typing import Any, Callable

from tavik.testing.filter_logs import write_mix_log

FIELDS = ["event_index", "timestamp", "process_name", "pid", "operation", "path", "result", "detail"]


class PeakMemory:
    """Samples this process's descendants every 20 ms: `peak` is the largest RssAnon of one (MB), `cpu` the
    CPU seconds (user + system) they used, as last seen (each process's last 20 ms may be missed).

    RssAnon leaves out the mapped log's pages (page cache, shared by every
    reader of the file), so it is the memory a process holds of its own.
    Workers of a forkserver are not children whose times the kernel sums
    up for us, hence the sampling.
    """

    def __init__(self) -> None:
        import psutil

        self._me = psutil.Process()
        self.peak = 0.0
        self._ticks: dict[int, int] = {}
        self._waits: dict[int, int] = {}
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    @property
    def cpu(self) -> float:
        return sum(self._ticks.values()) / os.sysconf("SC_CLK_TCK")

    @property
    def waited(self) -> float:
        """Seconds the processes were ready to run but waited for a core (the other work on the machine)."""
        return sum(self._waits.values()) / 1e9

    def _run(self) -> None:
        while not self._stop.is_set():
            for child in self._me.children(recursive=True):
                try:
                    text = Path(f"/proc/{child.pid}/status").read_text()
                    stat = Path(f"/proc/{child.pid}/stat").read_text()
                    schedstat = Path(f"/proc/{child.pid}/schedstat").read_text().split()
                except OSError:
                    continue
                self._waits[child.pid] = int(schedstat[1])
                for line in text.splitlines():
                    if line.startswith("RssAnon:"):
                        self.peak = max(self.peak, int(line.split()[1]) / 1024)
                fields = stat[stat.rindex(")") + 2:].split()
                self._ticks[child.pid] = int(fields[11]) + int(fields[12])  # utime, stime
            self._stop.wait(0.02)

    def __enter__(self) -> PeakMemory:
        self._thread.start()
        return self

    def __exit__(self, *exc: Any) -> None:
        self._stop.set()
        self._thread.join()


def best(fn: Callable[[], None], rounds: int) -> tuple[float, float, float, float]:
    """The best wall time of `rounds` runs of `fn`, the CPU time and wait for a core of that run, and the
    largest peak memory."""
    runs, peaks = [], []
    for _ in range(rounds):
        with PeakMemory() as memory:
            t0 = time.perf_counter()
            fn()
            elapsed = time.perf_counter() - t0
        runs.append((elapsed, memory.cpu, memory.waited))
        peaks.append(memory.peak)
    wall, cpu, waited = min(runs)
    return wall, cpu, waited, max(peaks)


def tavik_cli(*args: object) -> None:
    proc = subprocess.run([sys.executable, "-m", "tavik", *map(str, args)], capture_output=True, text=True)
    if proc.returncode != 0:
        raise SystemExit(f"tavik {' '.join(map(str, args))} failed ({proc.returncode}): {proc.stderr}")


def line(label: str, events: int, run: tuple[float, float, float, float], base: float | None = None) -> str:
    """Wall time, events per second, CPU time and the cores it amounts to (CPU / wall), the time the processes
    waited for a core, peak memory, speed-up."""
    seconds, cpu, waited, memory = run
    rate = events / seconds / 1e6
    speedup = f"  {base / seconds:4.2f}x" if base else ""
    return (f"  {label:<36} {seconds:6.2f} s {rate:5.2f} M events/s   cpu {cpu:6.2f} s = {cpu / seconds:4.2f} cores"
            f"   waited {waited:6.2f} s   peak {memory:4.0f} MB{speedup}")


def export_part(logs: list[Path], work: Path, events: int, rounds: int) -> None:
    print(f"\n1. export to Parquet, {len(logs)} logs, {events:,} events")

    def today() -> None:
        for log in logs:
            tavik_cli("export", log, work / f"{log.stem}.parquet")

    def jobs(n: int) -> Callable[[], None]:
        def run() -> None:
            shutil.rmtree(work / "out", ignore_errors=True)
            tavik_cli("export", work / "logs" / "*.pml", work / "out", "--jobs", n)
        return run

    print(line("one `tavik export LOG` after another", events, best(today, rounds)))
    one = best(jobs(1), rounds)
    print(line("--jobs 1", events, one))
    print(line("--jobs 2", events, best(jobs(2), rounds), one[0]))


def dask_part(logs: list[Path], events: int, rounds: int) -> None:
    from dask.distributed import Client, LocalCluster

    import tavik.dask

    print(f"\n2. Dask: read_pml(...).groupby('operation').size(), {len(logs)} logs, {events:,} events")
    base = None
    for workers in (1, 2):
        with LocalCluster(n_workers=workers, processes=True, threads_per_worker=1, dashboard_address=None) as cluster:
            with Client(cluster):
                def run() -> None:
                    df = tavik.dask.read_pml([str(p) for p in logs], FIELDS)
                    counts = df.groupby("operation").size().compute()
                    assert int(counts.sum()) == events, counts

                result = best(run, rounds)
        print(line(f"{workers} worker(s)", events, result, base))
        base = base or result[0]


def memory_part(work: Path, captures: int, n: int) -> None:
    print(f"\n3. peak private memory of an export worker as the logs double ({captures} logs, --jobs 2)")
    for size in (n // 2, n):
        folder = work / f"grow-{size}"
        folder.mkdir()
        for i in range(captures):
            write_mix_log(folder / f"log{i}.pml", size)
        with PeakMemory() as memory:
            tavik_cli("export", folder / "*.pml", folder / "out", "--jobs", 2)
        print(f"  {size:>10,} events per log   peak {memory.peak:6.0f} MB")
        shutil.rmtree(folder)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--captures", type=int, default=8)
    ap.add_argument("--events", type=int, default=1_000_000, help="events per log")
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--parts", default="1,2,3")
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()
    parts = {int(p) for p in args.parts.split(",")}

    work = Path(tempfile.mkdtemp(prefix="tavik-bench-many-"))
    try:
        (work / "logs").mkdir()
        logs = [write_mix_log(work / "logs" / f"log{i}.pml", args.events, is_64bit=i % 2 == 0)
                for i in range(args.captures)]
        total = args.captures * args.events
        print(f"{args.captures} logs of {args.events:,} events in {work}; {os.cpu_count()} cores; "
              f"load average {os.getloadavg()[0]:.2f}")
        if 1 in parts:
            export_part(logs, work, total, args.rounds)
        if 2 in parts:
            dask_part(logs, total, args.rounds)
        if 3 in parts:
            memory_part(work, 2, args.events)
        print(f"\nload average at the end {os.getloadavg()[0]:.2f}")
    finally:
        if args.keep:
            print(f"kept {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
