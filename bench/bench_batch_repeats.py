"""Batches that name a field many times.

Projects 512 events with "pid" named 100,000 times and "detail" named 20,000
times, each next to the same call naming the field once (the floor), and
prints the time and the growth of the peak resident size. Each case runs in
a fresh interpreter, so that the peak is its own.

    PYTHONPATH=build/NAME:src python3 bench/bench_batch_repeats.py

Run it with the module of another checkout on PYTHONPATH to compare builds.
"""

from __future__ import annotations

import subprocess
import sys
import tempfile
from pathlib import Path

import _tavik_core

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "src"))

from tavik.testing import PmlWriter  # noqa: E402

CASE = """
import resource, sys, time, _tavik_core
r = _tavik_core.VeskoReaderCore(sys.argv[1])
fields = [sys.argv[2]] * int(sys.argv[3])
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
t = time.perf_counter()
r.read_events_batch(list(range(512)), fields, 0)
t = time.perf_counter() - t
grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
print(f"{t * 1e3:10.1f} ms {grown / 1024:10.1f} MB")
"""


def main() -> None:
    w = PmlWriter()
    w.add_process(process_index=1)
    for i in range(512):
        w.add_event(tid=i)
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "small.pml"
        path.write_bytes(w.build().data)
        print(f"module: {_tavik_core.__file__}")
        print("512 events; time of the call, growth of the peak resident size")
        for field, times in (("pid", 100_000), ("detail", 20_000)):
            for n in (1, times):
                out = subprocess.run([sys.executable, "-c", CASE, str(path), field, str(n)],
                                     capture_output=True, text=True, check=True).stdout.strip()
                print(f"  [{field!r}] * {n:<7} {out}")


if __name__ == "__main__":
    main()
