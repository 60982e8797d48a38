"""Damaged logs: regressions of fuzzing findings, and opening thousands of
damaged logs without leaving descriptors, mappings or memory behind."""

import os
import random
import time

import pytest

from tavik.testing import PmlWriter, details_fs, details_registry, write_log

_tavik_core = pytest.importorskip("_tavik_core")

ALL_FIELDS = [
    "event_class", "operation", "duration", "timestamp", "result", "tid", "process_index",
    "process_name", "pid", "parent_pid", "image_path", "command_line", "user", "company",
    "version", "description", "integrity", "session", "authentication_id", "virtualized",
    "is_64_bit", "path", "category", "detail", "stacktrace",
]


def small_log(is_64bit=True):
    w = PmlWriter(is_64bit=is_64bit)
    w.add_process(process_index=1, pid=100)
    w.add_process(process_index=2, pid=200)
    w.add_event(process_index=1, event_class=3, operation=20,
                details=details_fs.fs_detail(is_64bit, io=details_fs.create_file_io(is_64bit),
                                             path="C:\\x.txt"))
    w.add_event(process_index=2, event_class=2, operation=0,
                details=details_registry.open_key("HKLM\\Software", 0x20019),
                extra=details_registry.open_result(0x20019, 1))
    return w


def fastest_open(path, tries=3):
    best = float("inf")
    for _ in range(tries):
        start = time.perf_counter()
        r = _tavik_core.VeskoReaderCore(str(path))
        best = min(best, time.perf_counter() - start)
    return r, best


def test_huge_process_count_in_small_table_opens_fast(make_log):
    # Slots past the region read as offset 0: a count of a million made the
    # reader decode the record at offset 0 a million times (~0.1 s per open
    # for a 3 KB file). It is decoded once now, with the same result: one
    # process, whose index is the count itself.
    img = small_log().build()
    img.set_u32(img.layout.process_table, 1_000_000)
    r, seconds = fastest_open(make_log(img))
    assert [p["process_index"] for p in r.processes(0)] == [1_000_000]
    assert seconds < 1.0  # a hang guard only; speed is measured by bench/bench_open.py


def damaged_variants(seed=8):
    """A few dozen damaged copies of small logs: truncations, broken header
    fields and table offsets, event offsets and records pointing anywhere."""
    rng = random.Random(seed)
    out = []
    for is_64bit in (True, False):
        base = small_log(is_64bit).build()
        size = len(base.data)
        for cut in (0, 3, 935, 936, base.layout.offsets_array + 3, base.layout.process_table + 2,
                    base.layout.strings_table + 6, base.layout.hosts_table + 1, size - 1):
            img = small_log(is_64bit).build()
            img.truncate(cut)
            out.append(img)
        for name, value in (("version", 8), ("header_size", 0), ("number_of_events", 0xFFFFFFFF),
                            ("events_offsets_array_offset", size - 4), ("process_table_offset", 1 << 63),
                            ("strings_table_offset", size + 10), ("icon_table_offset", 0),
                            ("hosts_and_ports_tables_offset", size - 2)):
            img = small_log(is_64bit).build()
            img.set_header(name, value)
            out.append(img)
        for value in (-1, size - 51, size - 52, (1 << 33) - 1):
            img = small_log(is_64bit).build()
            img.set_event_offset(0, value)
            out.append(img)
        for _ in range(6):  # random bytes over the events and the tables
            img = small_log(is_64bit).build()
            for _ in range(12):
                pos = rng.randrange(936, size)
                img.set_u8(pos, rng.randrange(256))
            out.append(img)
    return out


def fd_count():
    return len(os.listdir("/proc/self/fd"))


def mappings_of(directory):
    with open("/proc/self/maps") as f:
        return [line for line in f if str(directory) in line]


def rss_kb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def under_asan():
    with open("/proc/self/maps") as f:
        return "asan" in f.read()


def test_ten_thousand_damaged_logs_leave_nothing_behind(tmp_path):
    paths = [write_log(tmp_path / f"d{i}.pml", img) for i, img in enumerate(damaged_variants())]

    def one_round(count):
        opened = 0
        for i in range(count):
            try:
                r = _tavik_core.VeskoReaderCore(str(paths[i % len(paths)]))
            except RuntimeError:
                continue
            opened += 1
            try:
                r.read_events_batch([0], ALL_FIELDS, 0)
            except (IndexError, RuntimeError):
                pass
            r.processes(0)
            if i % 2:
                r.close()  # the other half is released by the garbage collector
        return opened

    one_round(len(paths))  # first-use tables and caches
    fds, rss = fd_count(), rss_kb()
    opened = one_round(10_000)
    grown_kb = rss_kb() - rss
    print(f"\n10,000 damaged logs ({opened} opened): RSS {rss} kB -> {rss + grown_kb} kB")
    assert 0 < opened < 10_000  # both refusals and opens were exercised
    assert fd_count() == fds
    assert mappings_of(tmp_path) == []
    if not under_asan():  # the sanitizer holds freed memory in quarantine
        assert grown_kb < 16 * 1024
