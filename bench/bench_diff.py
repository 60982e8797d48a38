"""`tavik.diff` on two large logs against reading their key columns with `to_arrow`.

Writes two runs of the same activity (`tavik.testing.diff_logs`: other PIDs,
times, users, temporary names and ports, plus three changes of behaviour),
N events each (default 2,000,000) over a few thousand distinct files, then
prints:

- the time `to_arrow` takes to read the four columns process_name,
  operation, path and result of both logs, wall clock and CPU (all
  threads), each the best of --repeat runs;
- the same for `tavik.diff` on the same logs (with detail members, and
  with details=False), and the ratios to the read;
- the peak anonymous memory of a process that runs only the diff, for N/4
  and N events (the mapped logs are not counted; it should barely grow:
  memory follows distinct keys).

    python bench/bench_diff.py [--events N] [--files F] [--repeat R]
"""

from __future__ import annotations

import argparse
import os
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pyarrow as pa
import pyarrow.compute as pc

import tavik
from tavik.logdiff import DETAIL_MEMBERS
from tavik.testing.diff_logs import CHANGES, RUN_A, RUN_B, write_activity_log

FOUR = ["process_name", "operation", "path", "result"]


def cpu_time() -> float:
    """CPU seconds of this process so far, all threads (on a shared machine, steadier than the wall clock)."""
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def best(repeat: int, work) -> tuple[float, float, object]:
    """The least wall time and the least CPU time of `repeat` runs of `work`, and its result."""
    walls, cpus, result = [], [], None
    for _ in range(repeat):
        c0, t0 = cpu_time(), time.perf_counter()
        result = work()
        walls.append(time.perf_counter() - t0)
        cpus.append(cpu_time() - c0)
    return min(walls), min(cpus), result


def write_pair(folder: Path, events: int, files: int) -> tuple[Path, Path]:
    a = write_activity_log(folder / "a.pml", RUN_A, files=files, events=events)
    b = write_activity_log(folder / "b.pml", RUN_B, CHANGES, files=files, events=events)
    return a, b


_PEAK = """
import re, sys, threading, tavik
# The logs are mapped: their pages count in the resident size but are the file's, not
# the process's. Anonymous memory (RssAnon) is what the diff holds; it is sampled.
peak = 0
done = threading.Event()
def sample():
    global peak
    while not done.wait(0.005):
        with open("/proc/self/status") as f:
            peak = max(peak, int(re.search(r"RssAnon:\\s+(\\d+) kB", f.read()).group(1)))
threading.Thread(target=sample, daemon=True).start()
tavik.diff(sys.argv[1], sys.argv[2])
done.set()
print(peak)
"""


def peak_memory(a: Path, b: Path) -> float:
    """Peak anonymous memory (MiB) of a process that runs only the diff of a and b (Linux; sampled)."""
    out = subprocess.run([sys.executable, "-c", _PEAK, str(a), str(b)], check=True, capture_output=True, text=True)
    return int(out.stdout.split()[-1]) / 1024


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--events", type=int, default=2_000_000)
    parser.add_argument("--files", type=int, default=2000, help="distinct data files (3 keys each)")
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        t0 = time.perf_counter()
        a, b = write_pair(folder, args.events, args.files)
        print(f"wrote 2 logs of {args.events:,} events ({args.files} data files) in {time.perf_counter() - t0:.1f} s")

        t_read, c_read, tables = best(args.repeat, lambda: [tavik.to_arrow(p, FOUR) for p in (a, b)])
        operations = pc.cast(tables[0].column("operation"), pa.string())
        share = pc.mean(pc.cast(pc.is_in(operations, value_set=pa.array(list(DETAIL_MEMBERS))), pa.int8())).as_py()
        del tables, operations
        print(f"load average {os.getloadavg()[0]:.1f}; {share:.0%} of the events keep detail members")
        print(f"  {'':<34} {'wall':>8} {'':>7} {'CPU':>8}")
        print(f"  {'to_arrow, 4 columns of both logs':<34} {t_read:7.2f} s {'':>7} {c_read:7.2f} s")
        for label, options in (("diff", {}), ("diff, details=False", {"details": False})):
            t_diff, c_diff, result = best(args.repeat, lambda: tavik.diff(a, b, **options))
            print(f"  {label:<34} {t_diff:7.2f} s {t_diff / t_read:5.2f}x {c_diff:7.2f} s {c_diff / c_read:5.2f}x  "
                  f"({result.keys[0]:,} and {result.keys[1]:,} keys, {len(result.rows)} differ)")

        (folder / "small").mkdir()
        small = write_pair(folder / "small", args.events // 4, args.files)
        print(f"  peak memory of a diff: {peak_memory(*small):.0f} MiB at {args.events // 4:,} events, "
              f"{peak_memory(a, b):.0f} MiB at {args.events:,} events")


if __name__ == "__main__":
    main()
