"""Cost of a pattern that backtracks without end.

Writes a log whose events carry 3,000-character paths ("a" * 2999 + "!"), on
which '(a+)+$' can only fail, after exponential backtracking from every
start position: each search runs until the matching engine's limit stops
it. Prints the per-event cost of that scan (one thread) next to the floor, a
scan with the plain pattern '!$' that decodes the same paths, and whether
the call reported the events it could not decide.

    PYTHONPATH=build/NAME:src python3 bench/bench_regex_limit.py [--events N]

Run it with the module of another checkout on PYTHONPATH to compare builds.
"""

from __future__ import annotations

import argparse
import sys
import tempfile
import time
import warnings
from pathlib import Path

import _tavik_core

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "src"))

from tavik.testing import PmlWriter  # noqa: E402
from tavik.testing.details_fs import fs_detail  # noqa: E402

PATH = "a" * 2999 + "!"


def timed_scan(reader, pattern: str, repeat: int) -> tuple[float, int, list[str]]:
    best = float("inf")
    for _ in range(repeat):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            t0 = time.perf_counter()
            out = reader.filter_events(["path", "regex", pattern], 0, 1)
            best = min(best, time.perf_counter() - t0)
    return best, len(out), [str(w.message) for w in caught]


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--events", type=int, default=2000)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()

    w = PmlWriter()
    w.add_process(process_index=1)
    detail = fs_detail(path=PATH, ascii=True)
    for _ in range(args.events):
        w.add_event(process_index=1, details=detail)
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "paths.pml"
        path.write_bytes(w.build().data)
        r = _tavik_core.VeskoReaderCore(str(path))
        r.filter_events(["path", "regex", "!$"], 0, 1)  # warm-up: page faults
        print(f"module: {_tavik_core.__file__}")
        print(f"{args.events} events, paths of {len(PATH)} characters, one thread, best of {args.repeat}")
        for label, pattern in (("floor", "!$"), ("hostile", "(a+)+$"), ("hostile|plain", "(a+)+b|!$")):
            t, n, caught = timed_scan(r, pattern, args.repeat)
            print(f"  {label:14} {pattern!r:14} {t / args.events * 1e6:10.1f} us/event  {n:6} matches")
            for message in caught:
                print(f"  {'':14} warning: {message}")


if __name__ == "__main__":
    main()
