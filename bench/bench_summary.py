"""Summaries: `tavik.summary.summarize` against a Python loop over the projected events.

Writes a synthetic log of N events (default 300,000) and prints, per summary
kind, the time of `summarize` (Arrow table + DuckDB; the table comes from the
columnar path when the package has `tavik.to_arrow`, else from batches) next
to a plain Python loop that counts the same figures from `iter_events`.

    python bench/bench_summary.py [N]
"""

from __future__ import annotations

import sys
import tempfile
import time
from collections import Counter, defaultdict
from pathlib import Path

import tavik
from tavik.summary import summarize
from tavik.testing.filter_logs import write_mix_log

KLASS = {"files": "File System", "registry": "Registry", "network": "Network"}


def python_loop(log, kind):
    if kind == "processes":
        counts: Counter[int] = Counter()
        for e in tavik.iter_events(log, ["process_index", "event_class", "path"]):
            counts[e["process_index"]] += 1
        return len(counts)
    groups: dict[str, list[int]] = defaultdict(lambda: [0, 0])
    tree = ["event_class", "==", KLASS[kind]]
    for e in tavik.iter_events(log, ["path", "operation", "detail", "duration"], tree):
        g = groups[e["path"]]
        g[0] += 1
        if isinstance(e["detail"], dict):
            g[1] += int(e["detail"].get("Length", 0) or 0)
    return len(groups)


def main(argv: list[str]) -> None:
    n = int(argv[0]) if argv else 300_000
    with tempfile.TemporaryDirectory() as tmp:
        path = write_mix_log(Path(tmp) / "bench.pml", n)
        log = tavik.open_log(path)
        source = "to_arrow" if hasattr(tavik, "to_arrow") else "batches (fallback)"
        print(f"{n} events; table from {source}")
        for kind in ("files", "registry", "network", "processes"):
            t0 = time.perf_counter()
            rows = summarize(log, kind)
            t_sum = time.perf_counter() - t0
            t0 = time.perf_counter()
            groups = python_loop(log, kind)
            t_loop = time.perf_counter() - t0
            print(f"  {kind:<10} summarize {t_sum:6.2f} s ({len(rows)} rows)   python loop {t_loop:6.2f} s "
                  f"({groups} groups)")
        log.close()


if __name__ == "__main__":
    main(sys.argv[1:])
