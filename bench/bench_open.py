"""Cost of opening a log: time, and memory the reader holds besides the mapping.

For synthetic logs of 1 and 10 million events this prints:
  - the time to construct VeskoReaderCore (best of several opens, file in the
    page cache), the time to open the same log without events (header and
    tables only), and the difference per event: the cost of the event offsets
    array, the only part of an open that grows with the number of events;
  - as a reference, the time numpy needs to decode the same offsets array
    once (5-byte entries to 64-bit offsets);
  - the anonymous memory one open adds (RSS not backed by the file, from
    /proc/self/smaps_rollup, measured in a fresh interpreter so that memory
    freed by earlier opens is not reused), in bytes per event. Pages of the
    mapped file that the reader touched are file-backed and are shown apart.

Goal: opening costs little more than decoding the offsets array once, and
the reader holds at most 10 bytes per event besides the mapping.

Run from the repository root after building the module, e.g.:

    PYTHONPATH=build/NAME:src python3 bench/bench_open.py [--events 1000000 10000000] [--repeat 5] [--keep]

The logs are written to a temporary directory (never into the repository)
and removed afterwards unless --keep is given.
"""

from __future__ import annotations

import argparse
import gc
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "src"))

import _tavik_core  # noqa: E402
from tavik.testing import HEADER_FIELDS, OFFSET_ENTRY_SIZE, EventTemplate, PmlWriter, write_bulk  # noqa: E402

try:
    import numpy as np
except ImportError:  # pragma: no cover - the reference needs numpy
    np = None


def make_log(path: Path, n: int) -> Path:
    w = PmlWriter(is_64bit=True)
    for k in range(8):
        w.add_process(process_index=k + 1, pid=1000 + k, process_name=f"proc{k}.exe",
                      image_path=f"C:\\bin\\proc{k}.exe", command_line=f"proc{k}.exe --run")
    templates = [
        EventTemplate(event_class=3, operation=25, details=bytes([5]) + bytes(15), stack=(0x1000, 0x2000)),
        EventTemplate(event_class=2, operation=5, details=bytes(12)),
        EventTemplate(event_class=1, operation=3, details=bytes(8), stack=(0x3000,)),
    ]
    return write_bulk(path, n, templates, writer=w, process_indices=list(range(1, 9)))


def smaps_kib() -> dict[str, int]:
    """The process's memory totals in KiB (Rss, Anonymous, ...)."""
    out = {}
    with open("/proc/self/smaps_rollup") as f:
        for line in f:
            parts = line.split()
            if len(parts) == 3 and parts[2] == "kB":
                out[parts[0].rstrip(":")] = int(parts[1])
    return out


def header_u64(path: Path, name: str) -> int:
    field = HEADER_FIELDS[name]
    with open(path, "rb") as f:
        f.seek(field.offset)
        return int.from_bytes(f.read(field.size), "little")


def numpy_decode_offsets(path: Path, n: int) -> float:
    """Best time to decode the offsets array once with numpy (file in cache)."""
    if np is None:
        return float("nan")
    start = header_u64(path, "events_offsets_array_offset")
    mm = np.memmap(path, dtype=np.uint8, mode="r", offset=start, shape=(n * OFFSET_ENTRY_SIZE,))
    best = float("inf")
    for _ in range(3):
        t0 = time.perf_counter()
        e = mm.reshape(n, OFFSET_ENTRY_SIZE)
        low = e[:, :4].copy().view("<u4").reshape(n).astype(np.int64)
        offsets = low | ((e[:, 4] & 1).astype(np.int64) << 32)
        best = min(best, time.perf_counter() - t0)
        del e, low, offsets
    del mm
    return best


MEMORY_PROBE = """
import sys, _tavik_core
sys.path.insert(0, sys.argv[2])
from bench_open import smaps_kib
before = smaps_kib()
r = _tavik_core.VeskoReaderCore(sys.argv[1])
after = smaps_kib()
print(after["Anonymous"] - before["Anonymous"],
      (after["Rss"] - after["Anonymous"]) - (before["Rss"] - before["Anonymous"]))
"""


def reader_memory(path: Path) -> tuple[int, int]:
    """(anonymous bytes, touched file-backed bytes) added by one open, measured
    in a fresh interpreter so that no memory freed by earlier opens is reused."""
    res = subprocess.run([sys.executable, "-c", MEMORY_PROBE, str(path), str(Path(__file__).parent)],
                         check=True, capture_output=True, text=True, env=os.environ)
    anon_kib, file_kib = map(int, res.stdout.split())
    return anon_kib * 1024, file_kib * 1024


def open_time(path: Path, repeat: int) -> float:
    """Best time of `repeat` constructions of the reader (file in the page cache)."""
    best = float("inf")
    for _ in range(repeat):
        gc.collect()
        t0 = time.perf_counter()
        r = _tavik_core.VeskoReaderCore(str(path))
        best = min(best, time.perf_counter() - t0)
        r.close()
        del r
    return best


def measure(path: Path, empty: Path, n: int, repeat: int) -> None:
    t = open_time(path, repeat)
    t0 = open_time(empty, repeat)
    ref = numpy_decode_offsets(path, n)
    anon, file_backed = reader_memory(path)
    size_mb = os.path.getsize(path) / 1e6
    print(f"{n:>11,} events ({size_mb:,.0f} MB)")
    print(f"    open: {t * 1e3:.1f} ms; the same log without events: {t0 * 1e3:.2f} ms; "
          f"per event {(t - t0) / n * 1e9:.2f} ns")
    print(f"    decoding the offsets array once with numpy: {ref * 1e3:.1f} ms "
          f"(open / decode = {t / ref:.2f})")
    print(f"    reader memory besides the mapping: {anon / n:.2f} B/event ({anon / 2**20:.1f} MiB); "
          f"file pages touched: {file_backed / 2**20:.1f} MiB")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--events", type=int, nargs="+", default=[1_000_000, 10_000_000])
    ap.add_argument("--repeat", type=int, default=5, help="opens timed per log (best is kept)")
    ap.add_argument("--keep", action="store_true", help="keep the generated logs")
    args = ap.parse_args()

    tmp = Path(tempfile.mkdtemp(prefix="tavik-bench-open-"))
    try:
        for n in args.events:
            path = tmp / f"bulk-{n}.pml"
            t0 = time.perf_counter()
            make_log(path, n)
            print(f"wrote {path} in {time.perf_counter() - t0:.1f} s")
            empty = make_log(tmp / "empty.pml", 0)
            measure(path, empty, n, args.repeat)
            empty.unlink()
            if not args.keep:
                path.unlink()
    finally:
        if not args.keep and not any(tmp.iterdir()):
            tmp.rmdir()


if __name__ == "__main__":
    main()
