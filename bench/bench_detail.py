"""Resolved-field benchmark: path, category and detail.

Writes two synthetic logs of --events events (default 1 million): a realistic
mix of every event class, and a file-system-heavy mix (creates, reads and
writes, query/set information, directory listings, control codes). On each it
times `read_events_batch` selecting "path", "category" and "detail" (batches
of 10,000 events) and `filter_events` with a path regex and a detail regex on
1 and 2 threads. Figures are events per second, best of --repeat runs.

    PYTHONPATH=build/NAME:src python3 bench/bench_detail.py [--events N] [--repeat N]
"""

from __future__ import annotations

import argparse
import struct
import sys
import tempfile
import time
from pathlib import Path

import _tavik_core

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "src"))

from tavik.testing import EVENT_CLASS_FILE_SYSTEM as FS, EventTemplate, write_bulk  # noqa: E402
from tavik.testing import details_fs as dfs  # noqa: E402
from tavik.testing.filter_logs import mix_writer, write_mix_log  # noqa: E402


def fs_templates(is_64bit: bool = True) -> list[EventTemplate]:
    """File-system events in the proportions of a build or scan workload."""
    w = is_64bit
    files = ["C:\\Users\\alice\\source\\repo\\src\\module%d.cpp" % i for i in range(3)]
    return [
        EventTemplate(event_class=FS, operation=20, duration=90,
                      details=dfs.fs_detail(w, io=dfs.create_file_io(w, disposition=1, options=0x60, share=7),
                                            path=files[0], tail=dfs.create_file_tail(0x120089)),
                      extra=struct.pack("<I", 1)),
        EventTemplate(event_class=FS, operation=23, duration=35,
                      details=dfs.fs_detail(w, io=dfs.read_write_io(w, length=4096, offset=8192), path=files[1])),
        EventTemplate(event_class=FS, operation=24, duration=40,
                      details=dfs.fs_detail(w, io=dfs.read_write_io(w, length=512), path=files[2])),
        EventTemplate(event_class=FS, operation=25,
                      details=dfs.fs_detail(w, sub_op=5, path=files[0]),
                      extra=dfs.standard_info(allocation=8192, end_of_file=5000, links=1)),
        EventTemplate(event_class=FS, operation=26,
                      details=dfs.fs_detail(w, sub_op=4, path=files[1]),
                      extra=dfs.basic_info(132000000000000000, 132000000000000000, 132000000000000000,
                                           132000000000000000, 0x20)),
        EventTemplate(event_class=FS, operation=32,
                      details=dfs.fs_detail(w, sub_op=1, io=dfs.query_directory_io(w, 3),
                                            path="C:\\Users\\alice\\source\\repo\\src",
                                            tail=dfs.search_filter("*")),
                      extra=dfs.dir_listing(3, [".", "..", "module0.cpp", "module1.cpp", "module2.cpp"])),
        EventTemplate(event_class=FS, operation=33,
                      details=dfs.fs_detail(w, io=dfs.ioctl_io(w, 0x000900A8), path=files[2])),
        EventTemplate(event_class=FS, operation=38, details=dfs.fs_detail(w, path=files[0])),
    ]


def best(fn, repeat: int) -> float:
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def run(name: str, path: Path, n: int, repeat: int) -> None:
    r = _tavik_core.VeskoReaderCore(str(path))
    assert r.event_count == n
    print(f"\n{name}: {n:,} events, {path.stat().st_size / 1e6:.0f} MB")
    r.filter_events(None, 0)  # touch the mapping once

    batch = 10_000
    for fields in (["path"], ["category"], ["detail"], ["path", "category", "detail"]):
        def project():
            for start in range(0, n, batch):
                r.read_events_batch(list(range(start, min(n, start + batch))), fields, 0)
        t = best(project, repeat)
        print(f"  read_events_batch {'+'.join(fields):24s} {n / t / 1e6:6.2f} M events/s")

    filters = [
        ("path regex", ["path", "regex", r"\\src\\module[02]\.cpp$"]),
        ("detail regex", ["detail", "regex", r'"Desired Access": "[^"]*Read']),
    ]
    for label, leaf in filters:
        for threads in (1, 2):
            t = best(lambda: r.filter_events(leaf, 0, num_threads=threads), repeat)
            hits = len(r.filter_events(leaf, 0, num_threads=threads))
            print(f"  filter_events {label:13s} threads={threads}  {n / t / 1e6:6.2f} M events/s "
                  f"({n / t / threads / 1e6:.2f} M/s per thread, {hits:,} hits)")
    # The detail is decoded once per event and only when a rule reaches it:
    # four detail leaves should cost about one decode, and a header condition
    # that fails first should spare the decoding.
    one = ["detail", "regex", "no such text"]
    four = {"OR": [one, ["detail", "regex", "nor this"], ["detail", "regex", "nor that"],
                   ["detail", "regex", "neither"]]}
    spared = {"AND": [["pid", "==", 99], one]}
    t1, t4, ts = (best(lambda t=t: r.filter_events(t, 0, num_threads=1), repeat) for t in (one, four, spared))
    print(f"  detail leaves, 1 thread: one {t1:.3f}s, four {t4:.3f}s ({t4 / t1:.2f}x), "
          f"behind a failing pid test {ts:.3f}s ({ts / t1:.2f}x)")
    r.close()


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--events", type=int, default=1_000_000)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="tavik-bench-") as tmp:
        mix = write_mix_log(Path(tmp) / "mix.pml", args.events)
        run("realistic mix", mix, args.events, args.repeat)
        mix.unlink()
        fs = write_bulk(Path(tmp) / "fs.pml", args.events, fs_templates(), writer=mix_writer(),
                        process_indices=[2, 3, 4], tids=[100, 101, 102])
        run("file-system-heavy mix", fs, args.events, args.repeat)


if __name__ == "__main__":
    main()
