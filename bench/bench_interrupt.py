"""Delay from SIGINT to KeyboardInterrupt during long calls.

Writes a log of --events file-system events (default 1,000,000), then for a
filter scan that decodes every detail block (1 and 2 threads) and for a
batch of the first --batch-events (default 200,000) with "path" and
"detail", times the call once
uninterrupted and then has another process send SIGINT --after seconds
into the call; prints the delay from the signal to the KeyboardInterrupt
(several rounds: the median and the largest) next to the call's full
length.

    PYTHONPATH=build/NAME:src python3 bench/bench_interrupt.py [--events N] [--rounds N]

Run it with the module of another checkout on PYTHONPATH to compare builds.
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import _tavik_core

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "src"))

from tavik.testing import EventTemplate, write_bulk  # noqa: E402
from tavik.testing.details_fs import fs_detail  # noqa: E402

SENDER = (
    "import os, signal, sys, time; time.sleep(float(sys.argv[2])); print(time.time(), flush=True); "
    "os.kill(int(sys.argv[1]), signal.SIGINT)"
)


def interrupt_delay(call, after: float) -> float | None:
    """Seconds from SIGINT to KeyboardInterrupt; None when the call ended first."""
    sender = subprocess.Popen([sys.executable, "-c", SENDER, str(os.getpid()), str(after)],
                              stdout=subprocess.PIPE, text=True)
    try:
        call()
        caught = None
    except KeyboardInterrupt:
        caught = time.time()
    sent = float(sender.stdout.read())
    sender.wait()
    if caught is None:
        try:  # the signal may land after the call: take it here
            time.sleep(0.05)
        except KeyboardInterrupt:
            pass
        return None
    return caught - sent


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--events", type=int, default=1_000_000)
    ap.add_argument("--batch-events", type=int, default=200_000)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--after", type=float, default=0.3)
    args = ap.parse_args()

    template = EventTemplate(details=fs_detail(path="C:\\Windows\\System32\\kernel32.dll"))
    with tempfile.TemporaryDirectory() as tmp:
        path = write_bulk(Path(tmp) / "long.pml", args.events, [template])
        r = _tavik_core.VeskoReaderCore(str(path))
        batch = list(range(min(args.batch_events, args.events)))
        calls = [
            ("scan, 1 thread", lambda: r.filter_events(["detail", "regex", "no such text"], 0, 1)),
            ("scan, 2 threads", lambda: r.filter_events(["detail", "regex", "no such text"], 0, 2)),
            ("batch", lambda: r.read_events_batch(batch, ["path", "detail"], 0)),
        ]
        print(f"module: {_tavik_core.__file__}")
        print(f"{args.events} events (batch: {len(batch)}); SIGINT {args.after} s into the call; {args.rounds} rounds")
        for label, call in calls:
            t0 = time.perf_counter()
            call()
            full = time.perf_counter() - t0
            delays = [interrupt_delay(call, args.after) for _ in range(args.rounds)]
            got = [d for d in delays if d is not None]
            if got:
                figures = f"median {statistics.median(got) * 1e3:8.1f} ms, largest {max(got) * 1e3:8.1f} ms"
            else:
                figures = "never interrupted"
            missed = len(delays) - len(got)
            note = f" ({missed} rounds ended before the signal)" if missed else ""
            print(f"  {label:16} whole call {full:6.2f} s; SIGINT to KeyboardInterrupt: {figures}{note}")


if __name__ == "__main__":
    main()
