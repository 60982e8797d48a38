"""The strings and process tables (listings of processes and modules) and the
host and port tables, with their tolerances and limits."""

import os
import struct
import subprocess
import sys
import textwrap

import pytest

import _tavik_core
import tavik
from tavik.testing import Module, PmlWriter
from tavik.testing.details_network import network

Reader = _tavik_core.VeskoReaderCore

EPOCH = 116444736000000000

PROCESS_KEYS = [
    "process_index", "pid", "parent_pid", "parent_process_index", "authentication_id", "session",
    "start_time", "end_time", "virtualized", "is_64_bit", "integrity", "user", "process_name",
    "image_path", "command_line", "company", "version", "description",
]
MODULE_KEYS = ["base_address", "size", "path", "version", "company", "description", "timestamp"]
TEXT_FIELDS = ["integrity", "user", "process_name", "image_path", "command_line", "company", "version",
               "description"]


def open_log(make_log, log):
    return Reader(str(make_log(log)))


def by_index(reader):
    return {p["process_index"]: p for p in reader.processes(0)}


def run_limited(code: str, address_space_mib: int, timeout: int = 120) -> subprocess.CompletedProcess:
    """Run `code` in a child interpreter whose address space may grow by at
    most `address_space_mib` MiB beyond what it uses after start-up."""
    prelude = textwrap.dedent(f"""
        import resource
        import _tavik_core
        with open("/proc/self/status") as f:
            vm = next(int(l.split()[1]) for l in f if l.startswith("VmSize:")) * 1024
        limit = vm + {address_space_mib} * 2**20
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    """)
    return subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=timeout,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})


# ---------------------------------------------------------------------------
# Process listing


def test_process_dict_keys_types_and_values(make_log):
    w = PmlWriter()
    w.add_process(process_index=7, pid=4242, parent_pid=4, parent_process_index=3,
                  authentication_id=0xFFFFFFFF_FFFFFFFF, session=2, start_time=132000000001234567,
                  end_time=0, virtualized=2, is_64bit=False, integrity="Medium", user="DOM\\bob",
                  process_name="x.exe", image_path="C:\\x.exe", command_line="x.exe /q",
                  company="Acme", version="1.0", description="Thing")
    [p] = open_log(make_log, w).processes(0)
    assert list(p) == PROCESS_KEYS
    assert p == {
        "process_index": 7, "pid": 4242, "parent_pid": 4, "parent_process_index": 3,
        "authentication_id": 0xFFFFFFFF_FFFFFFFF, "session": 2,
        "start_time": "2019-04-17T18:40:00.1234567", "end_time": "0",
        "virtualized": 2, "is_64_bit": False, "integrity": "Medium", "user": "DOM\\bob",
        "process_name": "x.exe", "image_path": "C:\\x.exe", "command_line": "x.exe /q",
        "company": "Acme", "version": "1.0", "description": "Thing",
    }
    assert type(p["virtualized"]) is int and type(p["is_64_bit"]) is bool


def test_processes_are_sorted_by_index(make_log):
    w = PmlWriter()
    for index in (5, 2, 9, 0xFFFFFFFF, 0):
        w.add_process(process_index=index, pid=index % 1000)
    r = open_log(make_log, w)
    assert [p["process_index"] for p in r.processes(0)] == [0, 2, 5, 9, 0xFFFFFFFF]


@pytest.mark.parametrize(
    "filetime, tz, text",
    [
        (0, 0, "0"),
        (0, 3600, "0"),
        (EPOCH, 0, "116444736000000000"),
        (EPOCH, -86400, "116444736000000000"),
        (EPOCH + 1, 0, "1970-01-01T00:00:00.0000001"),
        (EPOCH + 1, -3600, "1969-12-31T23:00:00.0000001"),
        (132000000001234567, 0, "2019-04-17T18:40:00.1234567"),
        (132000000001234567, 3600, "2019-04-17T19:40:00.1234567"),
        (132000000001234567, -18000, "2019-04-17T13:40:00.1234567"),
        (132000000009999999, 0, "2019-04-17T18:40:00.9999999"),
        (0xFFFFFFFF_FFFFFFFF, 0, "60056-05-28T05:36:10.9551615"),
    ],
)
def test_process_times_follow_the_timestamp_rule(make_log, filetime, tz, text):
    w = PmlWriter()
    w.add_process(process_index=1, start_time=filetime, end_time=filetime)
    [p] = open_log(make_log, w).processes(tz)
    assert p["start_time"] == text and p["end_time"] == text


def test_offsets_change_only_the_times(make_log):
    w = PmlWriter()
    w.add_process(process_index=1, start_time=132000000000000000, end_time=132000036000000000)
    r = open_log(make_log, w)
    utc, plus1 = r.processes(0)[0], r.processes(3600)[0]
    assert {k for k in PROCESS_KEYS if utc[k] != plus1[k]} == {"start_time", "end_time"}
    assert (utc["start_time"], plus1["start_time"]) == ("2019-04-17T18:40:00.0000000",
                                                        "2019-04-17T19:40:00.0000000")
    assert plus1["end_time"] == "2019-04-17T20:40:00.0000000"


def test_text_cleanup(make_log):
    w = PmlWriter()
    w.add_process(process_index=1, user="NT\\bob  \r\n", integrity=" High\t", process_name="a.exe \n",
                  image_path="C:\\a.exe\r", command_line=" \t a.exe -x\t", company="Acme \x0b",
                  version="1.0\u00a0", description="\r\n \t",
                  modules=[Module(path="C:\\a.dll  ", version=" 2 ", company="c\t", description="d\r\n")])
    r = open_log(make_log, w)
    [p] = r.processes(0)
    assert (p["user"], p["integrity"], p["process_name"], p["image_path"]) == (
        "NT\\bob", " High", "a.exe", "C:\\a.exe")
    assert p["command_line"] == "a.exe -x"
    # Only space, tab, CR and LF are white space.
    assert (p["company"], p["version"], p["description"]) == ("Acme \x0b", "1.0\u00a0", "")
    [m] = r.process_modules(1)
    assert (m["path"], m["version"], m["company"], m["description"]) == ("C:\\a.dll  ", " 2 ", "c\t", "d\r\n")


def test_duplicate_process_index_keeps_the_later_record(make_log):
    w = PmlWriter()
    w.add_process(process_index=3, pid=1, process_name="first.exe", modules=[Module(path="one.dll")] * 2)
    w.add_process(process_index=4, pid=2, process_name="other.exe")
    w.add_process(process_index=3, pid=3, process_name="second.exe", modules=[Module(path="two.dll")])
    r = open_log(make_log, w)
    procs = by_index(r)
    assert sorted(procs) == [3, 4]
    assert (procs[3]["pid"], procs[3]["process_name"]) == (3, "second.exe")
    assert [m["path"] for m in r.process_modules(3)] == ["two.dll"]


@pytest.mark.parametrize("indices", [
    [0, 1, 2, 7],                # dense: looked up by position
    [5, 70_000, 2**32 - 1],      # sparse, up to the largest index
    [2**31, 2**31 + 1],          # sparse, none small
])
def test_each_event_finds_its_process_by_index(make_log, indices):
    w = PmlWriter()
    for k, index in enumerate(indices):
        w.add_process(process_index=index, pid=1000 + k, process_name=f"p{k}.exe")
    absent = sorted({0, 3, 6, 8, 4095, 4096, 5000, 2**31 - 1, 2**32 - 2} - set(indices))
    asked = indices + absent
    for index in asked:
        w.add_event(process_index=index)
    r = open_log(make_log, w)
    expected = [f"p{indices.index(i)}.exe" if i in indices else "" for i in asked]
    rows = r.read_events_batch(list(range(len(asked))), ["process_name"], 0)
    assert [row["process_name"] for row in rows] == expected
    assert tavik.to_arrow(r, ["process_name"]).column("process_name").to_pylist() == expected
    assert r.filter_events(["process_name", "is", "p0.exe"], 0, 1) == [0]


def test_empty_process_table(make_log):
    r = open_log(make_log, PmlWriter())
    assert r.processes(0) == []
    with pytest.raises(IndexError, match=r"^process_index 0 not found$"):
        r.process_modules(0)


# ---------------------------------------------------------------------------
# Modules


@pytest.mark.parametrize("is_64bit", [False, True])
def test_module_layout_follows_the_log_pointer_width(make_log, is_64bit):
    base = 0xFFFFF801_23456789 if is_64bit else 0x7FFE1234
    w = PmlWriter(is_64bit=is_64bit)
    mods = [Module(base_address=base, size=0x1000, path="C:\\Windows\\System32\\ntdll.dll", version="10.0",
                   company="Example", description="NT layer", timestamp=0xFFFFFFFF),
            Module(base_address=0x400000, size=0, path="C:\\a.exe", timestamp=1)]
    # The process's own flag does not change the layout, only the log's does.
    w.add_process(process_index=1, is_64bit=not is_64bit, modules=mods)
    r = open_log(make_log, w)
    got = r.process_modules(1)
    assert [list(m) for m in got] == [MODULE_KEYS, MODULE_KEYS]
    assert got == [
        {"base_address": base, "size": 0x1000, "path": "C:\\Windows\\System32\\ntdll.dll", "version": "10.0",
         "company": "Example", "description": "NT layer", "timestamp": 0xFFFFFFFF},
        {"base_address": 0x400000, "size": 0, "path": "C:\\a.exe", "version": "", "company": "",
         "description": "", "timestamp": 1},
    ]
    assert r.processes(0)[0]["is_64_bit"] is (not is_64bit)


def test_module_count_limit(make_log):
    # The module records are zero bytes of a big enough record: every module
    # is base 0, size 0 and string 0 (empty) throughout.
    w = PmlWriter()
    for index, count in ((1, 100_000), (2, 100_001)):
        record = bytearray(w.encode_process(process_index=index, num_modules=count))
        record += bytes(64 * count)
        w.add_raw_process(bytes(record))
    r = open_log(make_log, w)
    mods = r.process_modules(1)
    assert len(mods) == 100_000
    assert mods[-1] == {"base_address": 0, "size": 0, "path": "", "version": "", "company": "",
                        "description": "", "timestamp": 0}
    assert r.process_modules(2) == []


def test_module_cut_by_the_region_end_reads_zero_fields(make_log):
    w = PmlWriter(strings=("zero",))
    w.add_process(process_index=1, modules=[Module(path="big.dll")] * 3)  # room in the region
    full = w.encode_process(process_index=2, modules=[Module(base_address=0x10000, size=0x20, path="m1.dll",
                                                             timestamp=5),
                                                      Module(base_address=0x20000, size=0x30, path="m2.dll",
                                                             timestamp=6)])
    # Keep module 2 up to its size field (64-bit log: record 108 + 64 + 20).
    w.add_raw_process(full[: 108 + 64 + 20])
    r = open_log(make_log, w)
    m1, m2 = r.process_modules(2)
    assert (m1["base_address"], m1["size"], m1["path"], m1["timestamp"]) == (0x10000, 0x20, "m1.dll", 5)
    assert (m2["base_address"], m2["size"], m2["timestamp"]) == (0x20000, 0x30, 0)
    assert (m2["path"], m2["version"], m2["company"], m2["description"]) == ("zero",) * 4


def test_module_count_outside_the_region_gives_no_modules(make_log):
    w = PmlWriter()
    full = w.encode_process(process_index=1, modules=[Module(path="x.dll")])
    w.add_raw_process(full[: 104 + 2])  # the count at 104 is cut
    assert open_log(make_log, w).process_modules(1) == []


@pytest.mark.parametrize("count", [5, 50_000, 100_000])
@pytest.mark.parametrize("is_64bit", [True, False])
def test_module_count_larger_than_the_region_keeps_the_modules_in_it(make_log, count, is_64bit):
    # The last record's count claims far more modules than the region holds:
    # the ones that lie in the region stay, and reading stops at its end.
    w = PmlWriter(is_64bit=is_64bit)
    w.add_process(process_index=1, modules=[Module(path=f"m{i}.dll") for i in range(4)])
    record = w.encode_process(process_index=2, modules=[Module(base_address=0x7000, size=0x100, path="kept.dll")])
    count_at = 96 + w.pvoid_size
    w.add_raw_process(record[:count_at] + count.to_bytes(4, "little") + record[count_at + 4:])
    r = open_log(make_log, w)
    assert [m["path"] for m in r.process_modules(1)] == ["m0.dll", "m1.dll", "m2.dll", "m3.dll"]
    mods = r.process_modules(2)
    assert (mods[0]["base_address"], mods[0]["size"], mods[0]["path"]) == (0x7000, 0x100, "kept.dll")
    assert len(mods) == 1  # the record ends the region: nothing past it is read as a module


@pytest.mark.parametrize("arg, error", [(-1, TypeError), (1 << 32, TypeError), (1.0, TypeError),
                                        (12345, IndexError), (0, IndexError)])
def test_process_modules_argument(make_log, arg, error):
    w = PmlWriter()
    w.add_process(process_index=1)
    r = open_log(make_log, w)
    with pytest.raises(error) as e:
        r.process_modules(arg)
    if error is IndexError:
        assert str(e.value) == f"process_index {arg} not found"
    assert r.process_modules(process_index=1) == []


# ---------------------------------------------------------------------------
# Process table region and records


def test_process_region_of_4_bytes_is_rejected(make_log):
    img = PmlWriter().build()
    img.set_header("strings_table_offset", img.layout.process_table + 4)
    with pytest.raises(RuntimeError, match=r"^Invalid process table region\.$"):
        open_log(make_log, img)


@pytest.mark.parametrize("start", [-1, -(1 << 63), 1 << 63 | 5])
def test_process_region_with_negative_start_is_rejected(make_log, start):
    img = PmlWriter().build()
    img.set_header("process_table_offset", start)
    with pytest.raises(RuntimeError, match=r"^Invalid process table region\.$"):
        open_log(make_log, img)


@pytest.mark.parametrize("count, ok", [(1_000_000, True), (1_000_001, False), (0xFFFFFFFF, False)])
def test_process_count_limit(make_log, count, ok):
    w = PmlWriter()
    w.add_process(process_index=1)
    img = w.build(num_processes=count)
    if ok:
        open_log(make_log, img).processes(0)
    else:
        with pytest.raises(RuntimeError, match=r"^Corrupt PML: process count too large$"):
            open_log(make_log, img)


def test_record_offset_outside_the_region_is_skipped(make_log):
    w = PmlWriter()
    w.add_process(process_index=1)
    w.add_process(process_index=2)
    img = w.build()
    region = img.layout.strings_table - img.layout.process_table
    img.set_u32(img.layout.process_offset_slots[0], region)
    assert [p["process_index"] for p in open_log(make_log, img).processes(0)] == [2]


def test_record_cut_after_session_reads_zeros_and_string_0(make_log):
    w = PmlWriter(strings=("zero \t",))
    w.add_process(process_index=1, pid=5)
    full = w.encode_process(process_index=9, pid=99, parent_pid=98, parent_process_index=97,
                            authentication_id=96, session=95, start_time=EPOCH + 10, end_time=EPOCH + 20,
                            virtualized=1, user="someone", modules=[Module(path="m.dll")])
    w.add_raw_process(full[:28])  # the last record: the region ends after session_number
    r = open_log(make_log, w)
    p = by_index(r)[9]
    assert (p["pid"], p["parent_pid"], p["parent_process_index"], p["authentication_id"], p["session"]) == (
        99, 98, 97, 96, 95)
    assert (p["start_time"], p["end_time"], p["virtualized"], p["is_64_bit"]) == ("0", "0", 0, False)
    assert [p[k] for k in TEXT_FIELDS] == ["zero"] * 8
    assert r.process_modules(9) == []


def with_process_region(w: PmlWriter, region: bytes):
    """Build `w` with `region` as the whole process table region."""
    w.add_raw_process(bytes(len(region) - 12))  # count + index + offset + record
    img = w.build()
    assert img.layout.strings_table - img.layout.process_table == len(region)
    img.patch(img.layout.process_table, region)
    return img


def test_slots_past_the_region_read_the_record_at_offset_0(make_log):
    # A count of 100 with room for two offsets only. The records lie in the
    # (unread) first array; the 98 missing offsets read as 0, where the count
    # starts a "record" whose process index is the count itself.
    w = PmlWriter()
    rec1 = w.encode_process(process_index=1, pid=11)
    rec2 = w.encode_process(process_index=2, pid=22)
    first = (rec1 + rec2).ljust(400, b"\0")
    region = struct.pack("<I", 100) + first + struct.pack("<II", 4, 4 + len(rec1))
    procs = by_index(open_log(make_log, with_process_region(w, region)))
    assert sorted(procs) == [1, 2, 100]
    assert (procs[1]["pid"], procs[2]["pid"], procs[100]["pid"]) == (11, 22, 1)


# ---------------------------------------------------------------------------
# Strings table


def test_strings_region_of_4_bytes_is_rejected_and_5_bytes_accepted(make_log):
    w = PmlWriter()
    w.add_process(process_index=1, process_name="a.exe")
    img = w.build()
    img.set_header("icon_table_offset", img.layout.strings_table + 4)
    with pytest.raises(RuntimeError, match=r"^Invalid strings table region\.$"):
        open_log(make_log, img)
    img.set_u32(img.layout.strings_table, 0)
    img.set_header("icon_table_offset", img.layout.strings_table + 5)
    [p] = open_log(make_log, img).processes(0)
    assert [p[k] for k in TEXT_FIELDS] == [""] * 8


@pytest.mark.parametrize(
    "field, value",
    [("strings_table_offset", -8), ("strings_table_offset", -(1 << 63)), ("icon_table_offset", "size + 1"),
     ("icon_table_offset", -1), ("icon_table_offset", 1 << 63)],
)
def test_strings_region_outside_the_file_is_rejected(make_log, field, value):
    img = PmlWriter().build()
    img.set_header(field, len(img) + 1 if value == "size + 1" else value)
    with pytest.raises(RuntimeError, match=r"^Invalid strings table region\.$"):
        open_log(make_log, img)


def test_strings_region_may_end_at_end_of_file(make_log):
    w = PmlWriter()
    w.add_process(process_index=1, process_name="a.exe")
    img = w.build()
    img.set_header("icon_table_offset", len(img))
    assert open_log(make_log, img).processes(0)[0]["process_name"] == "a.exe"


def test_string_lengths_and_indices(make_log):
    w = PmlWriter()
    last = w.add_string("last")
    w.add_process(process_index=1, integrity=b"", user=b"A\0B\0C", process_name=b"Z\0\0\0Y\0",
                  image_path=last, command_line=12345)
    img = w.build()
    count = img.u32(img.layout.strings_table)
    [p] = open_log(make_log, img).processes(0)
    assert p["integrity"] == ""          # byte length 0
    assert p["user"] == "AB"             # byte length 5: two units, the odd byte dropped
    assert p["process_name"] == "Z"      # stops at the first zero unit
    assert p["image_path"] == "last"
    assert p["command_line"] == ""       # index past the table
    img.set_u32(img.layout.process_records[0] + 68, count - 1)  # image_path: the last string
    img.set_u32(img.layout.process_records[0] + 72, count)      # command_line: one past it
    last_text = w.strings[count - 1].decode("utf-16-le").split("\0", 1)[0]
    [p] = open_log(make_log, img).processes(0)
    assert (p["image_path"], p["command_line"]) == (last_text, "")
    assert last_text == "Z"


def test_string_running_past_the_region_is_empty(make_log):
    w = PmlWriter()
    w.add_process(process_index=1, process_name="name.exe", user="user")
    img = w.build()
    pos = next(s for s in img.layout.string_records
               if img.data[s + 4: s + 4 + 16] == "name.exe".encode("utf-16-le"))
    # A length that runs to the end of the region still reads (the text stops
    # at its zero unit); one byte more and the string is empty.
    img.set_u32(pos, img.layout.icon_table - (pos + 4))
    assert open_log(make_log, img).processes(0)[0]["process_name"] == "name.exe"
    img.set_u32(pos, img.layout.icon_table - (pos + 4) + 1)
    p = open_log(make_log, img).processes(0)[0]
    assert (p["process_name"], p["user"]) == ("", "user")


def test_string_offset_pointing_past_the_region_is_empty(make_log):
    w = PmlWriter()
    w.add_process(process_index=1, process_name="name.exe")
    img = w.build()
    index = img.u32(img.layout.process_records[0] + 64)
    region = img.layout.icon_table - img.layout.strings_table
    img.set_u32(img.layout.string_offset_slots[index], region - 3)  # its length would not fit
    assert open_log(make_log, img).processes(0)[0]["process_name"] == ""


def test_strings_past_the_last_slot_read_the_text_at_offset_0(make_log):
    # The count is stored at offset 0, so "the string at offset 0" has the
    # count as its byte length and the offsets array as its text. With a
    # count larger than the slots that fit, every string past them reads it.
    w = PmlWriter()
    s1, s2 = w.add_string("s1"), w.add_string("s2")
    w.add_process(process_index=1, process_name=s1, user=s2)
    img = w.build()
    st = img.layout.strings_table
    region = img.layout.icon_table - st
    slots = (region - 4) // 4
    count = slots + 10
    assert count + 4 <= region  # the text at offset 0 fits in the region
    img.set_u32(st, count)
    w2_text = bytes(img.data[st + 4: st + 4 + count - count % 2]).decode("utf-16-le", "surrogatepass")
    expected = w2_text.split("\0", 1)[0].rstrip(" \t\r\n")
    # Point three text fields of the process at strings past the slots.
    rec = img.layout.process_records[0]
    for field_off, idx in ((68, slots + 1), (76, count - 1), (80, count)):
        img.set_u32(rec + field_off, idx)
    [p] = open_log(make_log, img).processes(0)
    assert (p["process_name"], p["user"]) == ("s1", "s2")
    assert p["image_path"] == expected and p["company"] == expected
    assert p["version"] == ""  # index == count: no such string


def test_huge_string_count_does_not_allocate_per_count(make_log):
    w = PmlWriter()
    w.add_process(process_index=1, process_name="a.exe", user=0xFFFFFFF0)
    img = w.build(num_strings=0xFFFFFFFF)
    path = make_log(img)
    res = run_limited(f"""
        r = _tavik_core.VeskoReaderCore({str(path)!r})
        p = r.processes(0)[0]
        print(p["process_name"], repr(p["user"]))
    """, address_space_mib=512)
    assert res.returncode == 0, res.stderr
    assert res.stdout.split() == ["a.exe", "''"]


def test_strings_convert_at_most_the_region_size_in_total(make_log):
    # Every slot points at the same long text: a well-formed table holds each
    # text once, so converting it again and again is damage. The first slots
    # get it; once the region's size of text has been converted, the rest are
    # empty.
    text = "x" * 5000
    w = PmlWriter()
    idx = w.add_string(text)
    for i in range(8):
        w.add_string(f"filler{i}")
    w.add_process(process_index=1, integrity=idx, user=idx + 1, process_name=idx + 2, image_path=idx + 3,
                  command_line=idx + 4, company=idx + 5, version=idx + 6, description=idx + 7)
    img = w.build()
    target = img.u32(img.layout.string_offset_slots[idx])
    for k in range(1, 9):
        img.set_u32(img.layout.string_offset_slots[idx + k], target)
    region = img.layout.icon_table - img.layout.strings_table
    [p] = open_log(make_log, img).processes(0)
    got = [p[k] for k in TEXT_FIELDS]
    full = (region // (2 * len(text)))  # conversions of 2 * 5000 bytes that fit the budget
    assert got == [text] * full + [""] * (8 - full)
    assert 1 <= full < 8


# ---------------------------------------------------------------------------
# Damaged tables cost bounded time and memory


def test_many_slots_sharing_one_record_with_huge_module_list_and_texts(make_log):
    # One record, named by a million slots, with 100,000 modules and all its
    # texts pointing at one long string: read naively that is 10^11 modules
    # and terabytes of text.
    w = PmlWriter()
    big = w.add_string("y" * 200_000)
    mod = Module(base_address=0x1000, size=1, path=big, version=big, company=big, description=big)
    rec = w.encode_process(process_index=5, integrity=big, user=big, process_name=big, image_path=big,
                           command_line=big, company=big, version=big, description=big, modules=[mod] * 100_000)
    n = 1_000_000
    region = struct.pack("<I", n) + bytes(4 * n) + struct.pack("<I", 4 + 8 * n) * n + rec
    img = with_process_region(w, region)
    path = make_log(img)
    res = run_limited(f"""
        import time
        t0 = time.perf_counter()
        r = _tavik_core.VeskoReaderCore({str(path)!r})
        mods = r.process_modules(5)
        p = r.processes(0)
        print(len(p), len(mods) <= 100000, round(time.perf_counter() - t0))
    """, address_space_mib=2048, timeout=300)
    assert res.returncode == 0, res.stderr
    count, bounded, seconds = res.stdout.split()
    assert (count, bounded) == ("1", "True")
    assert int(seconds) < 60


def test_process_texts_are_capped_in_total(make_log):
    # 100 processes whose eight texts all name one text of 100,000 characters:
    # copies are made until 16 x file size + 64 MiB bytes have been copied,
    # later texts are empty.
    n_chars = 100_000
    w = PmlWriter()
    big = w.add_string("z" * n_chars)
    for i in range(100):
        w.add_process(process_index=i, **{k: big for k in TEXT_FIELDS})
    img = w.build()
    cap = 16 * len(img) + 64 * 2**20
    copies = cap // n_chars
    assert copies < 800
    procs = open_log(make_log, img).processes(0)
    texts = [p[k] for p in procs for k in TEXT_FIELDS]
    assert texts == ["z" * n_chars] * copies + [""] * (800 - copies)


# ---------------------------------------------------------------------------
# Host and port tables, seen through the endpoints of network events


def net_log(hosts=(), ports=(), events=((True,),)):
    w = PmlWriter()
    w.add_process(process_index=1)
    for addr, name in hosts:
        w.add_host(addr, name)
    for port, tcp, name in ports:
        w.add_port(port, tcp, name)
    for (tcp,) in events:
        w.add_event(event_class=5, operation=2, details=network("10.0.0.5", 49152, "10.0.0.9", 443, tcp=tcp))
    return w


def paths(reader):
    return [e["path"] for e in reader.read_events_batch(list(range(reader.event_count)), ["path"], 0)]


def test_host_and_port_names_replace_numbers(make_log):
    w = net_log(hosts=[(bytes([10, 0, 0, 9]), "server"), (bytes([10, 0, 0, 5]), "client")],
                ports=[(443, True, "https"), (443, False, "udp443"), (49152, True, "eph")],
                events=[(True,), (False,)])
    assert paths(open_log(make_log, w)) == ["client:eph -> server:https", "client:49152 -> server:udp443"]


def test_duplicate_host_keeps_the_later_name(make_log):
    w = net_log(hosts=[(bytes([10, 0, 0, 9]), "old"), (bytes([10, 0, 0, 9]), "new")])
    assert paths(open_log(make_log, w)) == ["10.0.0.5:49152 -> new:443"]


@pytest.mark.parametrize("count_field, value", [("hosts", 1_000_001), ("ports", 0), ("ports", 1_000_001)])
def test_table_count_limits(make_log, count_field, value):
    w = net_log(hosts=[(bytes([10, 0, 0, 9]), "server")], ports=[(443, True, "https")])
    img = w.build(num_hostnames=value) if count_field == "hosts" else w.build(num_ports=value)
    got = paths(open_log(make_log, img))
    if count_field == "hosts":  # nothing stored at all
        assert got == ["10.0.0.5:49152 -> 10.0.0.9:443"]
    else:
        assert got == ["10.0.0.5:49152 -> server:443"]


def test_host_name_past_the_end_reads_the_port_count_at_its_name(make_log):
    img = net_log().build()
    img.truncate(img.layout.hosts_table)
    port = struct.pack("<HHI", 443, 1, 10) + "https".encode("utf-16-le")
    img.append(struct.pack("<I", 1) + bytes([10, 0, 0, 9]) + bytes(12) + struct.pack("<I", 1000)
               + struct.pack("<I", 1) + port)
    assert paths(open_log(make_log, img)) == ["10.0.0.5:49152 -> 10.0.0.9:https"]


def test_cut_host_entry_reads_the_port_count_at_its_start(make_log):
    # The second host entry has fewer than 16 bytes: they are the port table.
    img = net_log().build()
    img.truncate(img.layout.hosts_table)
    name = "server".encode("utf-16-le")
    img.append(struct.pack("<I", 2) + bytes([10, 0, 0, 9]) + bytes(12) + struct.pack("<I", len(name)) + name
               + struct.pack("<I", 1) + struct.pack("<HHI", 443, 1, 2) + "s".encode("utf-16-le"))
    assert paths(open_log(make_log, img)) == ["10.0.0.5:49152 -> server:s"]


@pytest.mark.parametrize("offset", ["past", "negative", "at end", "4 bytes"])
def test_missing_host_table_is_tolerated(make_log, offset):
    w = net_log(hosts=[(bytes([10, 0, 0, 9]), "server")])
    img = w.build()
    if offset == "4 bytes":
        img.truncate(img.layout.hosts_table + 4)
    value = {"past": len(img) + 1, "negative": -1, "at end": len(img),
             "4 bytes": img.layout.hosts_table}[offset]
    img.set_header("hosts_and_ports_tables_offset", value)
    assert paths(open_log(make_log, img)) == ["10.0.0.5:49152 -> 10.0.0.9:443"]


def test_ipv6_host_name(make_log):
    import ipaddress

    a = ipaddress.ip_address("2001:db8::1").packed
    w = PmlWriter()
    w.add_process(process_index=1)
    w.add_host(a, "v6host")
    w.add_event(event_class=5, operation=5, details=network("2001:db8::2", 1, "2001:db8::1", 2, tcp=True))
    assert paths(open_log(make_log, w))[0].endswith(" -> v6host:2")
