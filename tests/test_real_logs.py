"""The real captures in ../shared/data/real (relative to the repository): each
opens, and what the reader returns agrees with the file's own bytes, decoded
here independently with struct."""

import re
import struct
from pathlib import Path

import pytest

import _tavik_core
from conftest import real_captures
from timetext import EPOCH, timestamp_text

Reader = _tavik_core.VeskoReaderCore


FIELDS = [
    "event_class", "operation", "duration", "timestamp", "result", "tid", "process_index", "process_name", "pid",
    "parent_pid", "image_path", "command_line", "user", "company", "version", "description", "integrity",
    "session", "authentication_id", "virtualized", "is_64_bit", "stacktrace",
]
CLASS_NAMES = {0: "Unknown", 1: "Process", 2: "Registry", 3: "File System", 4: "Profiling", 5: "Network"}
WS = " \t\r\n"


# ---------------------------------------------------------------------------
# An independent reading of the file


def utf16(raw: bytes) -> str:
    return raw[: len(raw) & ~1].decode("utf-16-le", "surrogatepass").split("\0", 1)[0]


class Capture:
    def __init__(self, path: Path):
        self.path = path
        d = self.data = path.read_bytes()
        u32 = lambda p: struct.unpack_from("<I", d, p)[0]  # noqa: E731
        u64 = lambda p: struct.unpack_from("<Q", d, p)[0]  # noqa: E731
        self.u32, self.u64 = u32, u64
        assert d[:4] == b"PML_" and u32(4) == 9
        self.is_64bit = u32(8) != 0
        self.pv = 8 if self.is_64bit else 4
        self.computer_name = utf16(d[12:44])
        self.system_root = utf16(d[44:564])
        self.n_events = u32(564)
        self.offsets_array = u64(584)
        self.process_table, self.strings_table, self.icon_table = u64(592), u64(600), u64(608)
        self.major, self.minor, self.build, self.build_after = struct.unpack_from("<4I", d, 628)
        self.service_pack = utf16(d[644:694])
        self.processors = u32(908)
        self.ram = u64(912)

    def strings(self):
        st, d = self.strings_table, self.data
        out = []
        for i in range(self.u32(st)):
            off = st + self.u32(st + 4 + 4 * i)
            out.append(utf16(d[off + 4: off + 4 + self.u32(off)]))
        return out

    def processes(self):
        pt, pv, s = self.process_table, self.pv, self.strings()
        u32, u64 = self.u32, self.u64
        n = u32(pt)
        procs = {}
        for i in range(n):
            rec = pt + u32(pt + 4 + 4 * n + 4 * i)
            texts = [s[u32(rec + 56 + 4 * k)] for k in range(8)]
            modules = []
            base = rec + 100 + pv
            for m in range(u32(rec + 96 + pv)):
                mo = base + m * (48 + 2 * pv)
                modules.append({
                    "base_address": u64(mo + pv) if pv == 8 else u32(mo + pv),
                    "size": u32(mo + 2 * pv),
                    "path": s[u32(mo + 2 * pv + 4)], "version": s[u32(mo + 2 * pv + 8)],
                    "company": s[u32(mo + 2 * pv + 12)], "description": s[u32(mo + 2 * pv + 16)],
                    "timestamp": u32(mo + 2 * pv + 20),
                })
            procs[u32(rec)] = {
                "process_index": u32(rec), "pid": u32(rec + 4), "parent_pid": u32(rec + 8),
                "parent_process_index": u32(rec + 12), "authentication_id": u64(rec + 16),
                "session": u32(rec + 24), "start_time": u64(rec + 32), "end_time": u64(rec + 40),
                "virtualized": u32(rec + 48), "is_64_bit": u32(rec + 52) != 0,
                "integrity": texts[0].rstrip(WS), "user": texts[1].rstrip(WS), "process_name": texts[2].rstrip(WS),
                "image_path": texts[3].rstrip(WS), "command_line": texts[4].strip(WS),
                "company": texts[5].rstrip(WS), "version": texts[6].rstrip(WS), "description": texts[7].rstrip(WS),
                "modules": modules,
            }
        return procs

    def events(self):
        d, a = self.data, self.offsets_array
        for i in range(self.n_events):
            low, flags = struct.unpack_from("<IB", d, a + 5 * i)
            off = low | (flags & 1) << 32
            (proc, tid, cls, op, duration, date, result, depth, details_size,
             extra) = struct.unpack_from("<IIIH6xQQIH2xII", d, off)
            fmt = "<%d%s" % (depth, "Q" if self.pv == 8 else "I")
            stack = list(struct.unpack_from(fmt, d, off + 52))
            yield dict(index=i, off=off, process_index=proc, tid=tid, event_class=cls, operation=op,
                       duration=duration, date=date, result=result, stack=stack, details_size=details_size)


def os_text(c: Capture) -> str:
    names = {(6, 0): "Windows Vista", (6, 1): "Windows 7", (6, 2): "Windows 8", (6, 3): "Windows 8.1"}
    if (c.major, c.minor) == (10, 0):
        name = "Windows 11" if c.build >= 22000 else "Windows 10"
    else:
        name = names.get((c.major, c.minor), f"Windows {c.major}.{c.minor}")
    if c.service_pack:
        name += ", " + c.service_pack
    return f"{name} (build {c.build}.{c.build_after})"


def memory_text(ram: int) -> str:
    import math

    gb = math.trunc(float(ram) * 2**-30 * 100) / 100
    return "%.2g GB" % gb


@pytest.fixture(scope="module", params=real_captures())
def capture(request):
    c = Capture(request.param)
    r = Reader(str(request.param))
    yield c, r
    r.close()


# ---------------------------------------------------------------------------


def test_event_count(capture):
    c, r = capture
    assert r.event_count == c.n_events > 0


def test_system_details(capture):
    c, r = capture
    assert r.system_details() == {
        "Computer Name": c.computer_name,
        "Operating System": os_text(c),
        "System Root": c.system_root,
        "Logical Processors": str(c.processors),
        "Memory (RAM)": memory_text(c.ram),
        "System Type": "64-bit" if c.is_64bit else "32-bit",
    }


@pytest.mark.parametrize("tz", [0, 3600, -18000])
def test_processes(capture, tz):
    c, r = capture
    expected = []
    for index, p in sorted(c.processes().items()):
        p = {k: v for k, v in p.items() if k != "modules"}
        p["start_time"] = timestamp_text(p["start_time"], tz)
        p["end_time"] = timestamp_text(p["end_time"], tz)
        expected.append(p)
    assert r.processes(tz) == expected


def test_modules(capture):
    c, r = capture
    for index, p in c.processes().items():
        assert r.process_modules(index) == p["modules"]


def test_every_event_projects_every_field(capture):
    c, r = capture
    procs = c.processes()
    events = list(c.events())
    got = r.read_events_batch([e["index"] for e in events], FIELDS, 3600)
    assert len(got) == len(events)
    for ev, raw in zip(got, events):
        assert list(ev) == ["event_index"] + FIELDS
        assert ev["event_index"] == raw["index"]
        assert ev["event_class"] == CLASS_NAMES.get(raw["event_class"], str(raw["event_class"]))
        assert isinstance(ev["operation"], str) and ev["operation"]
        assert "<Unknown" not in ev["operation"], (raw["event_class"], raw["operation"])
        assert re.fullmatch(r"[A-Z0-9_ ]*|0x[0-9A-F]+", ev["result"])
        pending = raw["result"] == 0x103
        assert ev["duration"] == ("" if pending else "%.7f" % (raw["duration"] / 1e7))
        assert ev["timestamp"] == timestamp_text(raw["date"], 3600)
        assert (ev["tid"], ev["process_index"], ev["stacktrace"]) == (raw["tid"], raw["process_index"],
                                                                      raw["stack"])
        p = procs.get(raw["process_index"])
        assert p is not None
        for key in ("process_name", "pid", "parent_pid", "image_path", "command_line", "user", "company",
                    "version", "description", "integrity", "session", "is_64_bit"):
            assert ev[key] == p[key], key
        assert ev["authentication_id"] == "%08x:%08x" % (p["authentication_id"] >> 32,
                                                         p["authentication_id"] & 0xFFFFFFFF)
        assert ev["virtualized"] == {0: False, 1: True}.get(p["virtualized"], "n/a")


def test_events_in_batches_agree_with_one_batch(capture):
    c, r = capture
    n = r.event_count
    whole = r.read_events_batch(list(range(n)), FIELDS, 0)
    pieces = []
    for start in range(0, n, 7):
        pieces += r.read_events_batch(list(range(start, min(n, start + 7))), FIELDS, 0)
    assert pieces == whole
    backwards = r.read_events_batch(list(range(n - 1, -1, -1)), FIELDS, 0)
    assert backwards == whole[::-1]


ALL_INFO_KEYS = [
    "CreationTime", "LastAccessTime", "LastWriteTime", "ChangeTime", "FileAttributes", "AllocationSize", "EndOfFile",
    "NumberOfLinks", "DeletePending", "Directory", "IndexNumber", "EaSize", "Access", "Position", "Mode",
    "AlignmentRequirement",
]


@pytest.mark.parametrize("path", real_captures())
def test_query_all_information_members_in_order(path):
    r = Reader(str(path))
    hits = r.filter_events(["operation", "regex", "^QueryAllInformationFile$"], 0)
    if not hits:
        pytest.skip(f"{path.name} has no QueryAllInformationFile event")
    for e in r.read_events_batch(hits, ["detail"], 0):
        keys = list(e["detail"])
        assert keys == ALL_INFO_KEYS[: len(keys)] and len(keys) in (0, *range(7, 17)), e
