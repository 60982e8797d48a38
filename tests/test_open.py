"""Opening a log: file errors, header checks, the event offsets array, and
that a failed open leaves no descriptor or mapping behind."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

import _tavik_core
import tavik
from child import child_env
from tavik.testing import EVENT_HEADER_SIZE, HEADER_SIZE, PmlWriter

Reader = _tavik_core.VeskoReaderCore


def small_log(is_64bit=True, events=2) -> PmlWriter:
    w = PmlWriter(is_64bit=is_64bit)
    w.add_process(process_index=1, pid=100, process_name="a.exe")
    for i in range(events):
        w.add_event(process_index=1, tid=10 + i)
    return w


def tids(reader, indices):
    return [ev["tid"] for ev in reader.read_events_batch(list(indices), ["tid"], 0)]


def open_error(path) -> str:
    with pytest.raises(RuntimeError) as e:
        Reader(str(path))
    return str(e.value)


def fds_on(path) -> list:
    """Descriptors of this process that refer to `path`."""
    found = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{fd}") == str(path):
                found.append(fd)
        except OSError:  # the descriptor of the listing itself
            pass
    return found


def mapped(path) -> bool:
    with open("/proc/self/maps") as f:
        return any(line.rstrip("\n").endswith(" " + str(path)) for line in f)


# ---------------------------------------------------------------------------
# File errors


def test_missing_file_names_the_path(tmp_path):
    path = tmp_path / "nope.pml"
    assert open_error(path) == f"Cannot open file: {path}"


def test_empty_file_fails_before_any_header_check(make_log):
    path = make_log(b"")
    assert open_error(path) == f"File is empty: {path}"


def test_directory_cannot_be_mapped(tmp_path):
    size = os.stat(tmp_path).st_size
    expected = "File is empty: " if size == 0 else "Cannot mmap file: "
    assert open_error(tmp_path) == f"{expected}{tmp_path}"


def test_path_with_inner_zero_byte_is_not_cut_short(make_log):
    path = make_log(small_log())  # a valid log lies at the path before the zero byte
    # The message is cut at the zero byte by the exception's C text.
    assert open_error(f"{path}\0.bak") == f"Cannot open file: {path}"


def test_fifo_does_not_wait_for_a_writer(tmp_path):
    # Run in a child: a blocking open would hang the interpreter (the lock is held).
    fifo = tmp_path / "pipe.pml"
    os.mkfifo(fifo)
    code = textwrap.dedent(f"""
        import _tavik_core
        try:
            _tavik_core.VeskoReaderCore({str(fifo)!r})
        except RuntimeError as e:
            print(e)
    """)
    res = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert res.stdout.strip() == f"File is empty: {fifo}"


def test_bytes_path_is_accepted(make_log):
    path = make_log(small_log())
    assert Reader(os.fsencode(path)).event_count == 2
    assert Reader(file_path=str(path)).event_count == 2


# ---------------------------------------------------------------------------
# Header checks


def test_935_bytes_are_too_small(make_log):
    img = small_log().build()
    img.truncate(HEADER_SIZE - 1)
    assert open_error(make_log(img)) == "File too small to contain a valid PML header."


def test_936_byte_file_with_valid_header_passes_the_header_checks(make_log):
    # With no events the offsets array may lie at the very end; the strings
    # table is then the first thing found missing.
    img = small_log(events=0).build()
    img.truncate(HEADER_SIZE)
    img.set_header("events_offsets_array_offset", HEADER_SIZE)
    assert open_error(make_log(img)) == "Invalid strings table region."


@pytest.mark.parametrize("signature", [b"PMX_", b"pml_", b"\0\0\0\0", b"_LMP"])
def test_bad_signature(make_log, signature):
    img = small_log().build()
    img.set_header("signature", signature)
    assert open_error(make_log(img)) == "Not a PML log file (signature missing)."


@pytest.mark.parametrize("version", [0, 8, 10, 0xFFFFFFFF])
def test_unsupported_version(make_log, version):
    img = small_log().build()
    img.set_header("version", version)
    assert open_error(make_log(img)) == f"PML version {version} is not supported (only v9)."


def test_signature_is_checked_before_version(make_log):
    img = small_log().build()
    img.set_header("signature", b"XML_")
    img.set_header("version", 8)
    assert open_error(make_log(img)) == "Not a PML log file (signature missing)."


NOT_CLOSED = "PML was not closed cleanly during capture and is corrupt."
CORRUPT = "PML is corrupt and cannot be opened."


@pytest.mark.parametrize(
    "changes, message",
    [
        ({"events_offset": 0}, NOT_CLOSED),
        ({"events_offsets_array_offset": 0}, NOT_CLOSED),
        ({"process_table_offset": 0}, NOT_CLOSED),
        ({"strings_table_offset": 0}, NOT_CLOSED),
        ({"icon_table_offset": 0}, NOT_CLOSED),
        ({"hosts_and_ports_tables_offset": 0}, CORRUPT),
        ({"header_size": 935}, CORRUPT),
        ({"header_size": 937}, CORRUPT),
        ({"header_size": 0}, CORRUPT),
        ({"header_size": 936 + (1 << 32)}, CORRUPT),
        ({"events_offset": 0, "hosts_and_ports_tables_offset": 0}, NOT_CLOSED),
        ({"icon_table_offset": 0, "header_size": 935}, NOT_CLOSED),
    ],
)
def test_zero_offsets_and_header_size(make_log, changes, message):
    img = small_log().build()
    for name, value in changes.items():
        img.set_header(name, value)
    assert open_error(make_log(img)) == message


def test_header_offsets_are_not_compared_with_the_file_size(make_log):
    # Only the parts that are read are checked: the first event offset and
    # the icon table contents are never looked at.
    img = small_log().build()
    img.set_header("events_offset", 1 << 62)
    r = Reader(str(make_log(img)))
    assert tids(r, [0, 1]) == [10, 11]


# ---------------------------------------------------------------------------
# Event offsets array


def test_offsets_array_past_the_file_is_rejected(make_log):
    img = small_log().build()
    img.set_header("number_of_events", 1 << 31)
    assert open_error(make_log(img)) == "Event offsets array extends beyond file."


@pytest.mark.parametrize("offset", [-1, -(1 << 63), 1 << 62])
def test_offsets_array_at_impossible_offset_is_rejected(make_log, offset):
    img = small_log().build()
    img.set_header("events_offsets_array_offset", offset)
    assert open_error(make_log(img)) == "Event offsets array extends beyond file."


def test_offsets_array_ending_exactly_at_end_of_file_is_accepted(make_log):
    img = small_log().build()
    size = len(img)
    img.set_header("events_offsets_array_offset", size - 2 * 5)
    assert Reader(str(make_log(img))).event_count == 2
    img.set_header("events_offsets_array_offset", size - 2 * 5 + 1)
    assert open_error(make_log(img)) == "Event offsets array extends beyond file."


@pytest.mark.parametrize("where, ok", [("end", True), ("past", False), ("negative", False)])
def test_no_events_needs_only_a_plausible_array_offset(make_log, where, ok):
    img = small_log(events=0).build()
    value = {"end": len(img), "past": len(img) + 1, "negative": -5}[where]
    img.set_header("events_offsets_array_offset", value)
    path = make_log(img)
    if ok:
        r = Reader(str(path))
        assert r.event_count == 0
        assert r.read_events_batch([], ["tid"], 0) == []
    else:
        assert open_error(path) == "Event offsets array extends beyond file."


def test_only_bit_0_of_the_flags_byte_extends_the_offset(make_log):
    img = small_log().build()
    img.set_event_offset(1, img.event_offset(1), flags=0xFE)  # bits 1-7 ignored
    img.set_event_offset(0, img.event_offset(0), flags=0x01)  # bit 32 set: past the file
    r = Reader(str(make_log(img)))
    assert tids(r, [1]) == [11]
    with pytest.raises(RuntimeError, match=r"^event 0 has invalid offset$"):
        r.read_events_batch([0], ["tid"], 0)


def test_event_beyond_4_gib_is_reached_through_bit_32(tmp_path):
    # A sparse file: the record of event 1 is placed 16 bytes past 4 GiB.
    w = small_log()
    img = w.build()
    record = bytes(img.data[img.event_offset(1): img.event_offset(1) + EVENT_HEADER_SIZE])
    high = (1 << 32) + 16
    img.set_event_offset(1, high)
    path = tmp_path / "big.pml"
    try:
        with open(path, "wb") as f:
            f.write(img.data)
            f.seek(high)
            f.write(record)
    except OSError as e:  # pragma: no cover - file system without sparse files
        pytest.skip(f"cannot write a sparse 4 GiB file here: {e}")
    r = Reader(str(path))
    assert tids(r, [0, 1]) == [10, 11]
    r.close()


def test_event_header_must_lie_wholly_inside_the_file(make_log):
    w = small_log()
    img = w.build()
    record = w.encode_event(process_index=1, tid=77)[:EVENT_HEADER_SIZE]
    at = img.append(record)  # the last 52 bytes of the file
    img.set_event_offset(0, at)
    img.set_event_offset(1, at + 1)
    r = Reader(str(make_log(img)))
    assert tids(r, [0]) == [77]
    with pytest.raises(RuntimeError, match=r"^event 1 has invalid offset$"):
        r.read_events_batch([1], ["tid"], 0)


def misplaced_event_log(region: str):
    """Three events: event 1 points into `region`, event 2's record lies after the tables."""
    w = small_log(events=3)
    w.add_host(bytes([10, 0, 0, 7]), "build-server-with-a-long-name.example")
    w.add_port(443, True, "https")
    img = w.build()
    img.set_event_offset(2, img.append(w.encode_event(process_index=1, tid=12)))
    layout = img.layout
    at = {
        "file header": 100,
        "header ending inside the offsets array": layout.offsets_array - EVENT_HEADER_SIZE + 1,
        "offsets array": layout.offsets_array,
        "process table": layout.process_table + 8,
        "strings table": layout.strings_table + 8,
        "icon table": layout.icon_table,
        "hosts table": layout.hosts_table + 4,
        "ports table": layout.ports_table,
    }[region]
    img.set_event_offset(1, at)
    return img


MISPLACED = ["file header", "header ending inside the offsets array", "offsets array", "process table",
             "strings table", "icon table", "hosts table", "ports table"]


@pytest.mark.parametrize("region", MISPLACED)
def test_an_event_in_the_header_or_a_table_is_unreadable(make_log, region):
    path = make_log(misplaced_event_log(region))
    r = Reader(str(path))
    assert tids(r, [0, 2]) == [10, 12]  # the record after the tables is an event like any other
    with pytest.raises(_tavik_core.UnreadableEventError, match=r"^event 1 has invalid offset$"):
        r.read_events_batch([1], ["tid"], 0)
    assert r.filter_events({"NOT": ["pid", "==", 12345]}, 0) == [0, 2]
    skipped = []
    table = tavik.to_arrow(r, ["tid", "timestamp"], on_unreadable=skipped.append)
    assert table.column("tid").to_pylist() == [10, 12]
    assert [(e.index, e.message) for e in skipped] == [(1, "event 1 has invalid offset")]
    r.close()
    proc = subprocess.run([sys.executable, "-m", "tavik", "events", str(path), "--format", "jsonl",
                           "-f", "event_index,tid"], capture_output=True, text=True, env=child_env(), timeout=120)
    assert [json.loads(line) for line in proc.stdout.splitlines()] == [
        {"event_index": 0, "tid": 10}, {"event_index": 2, "tid": 12}]
    assert proc.stderr == "tavik: warning: skipped 1 unreadable event(s) (first: event 1 has invalid offset)\n"


# ---------------------------------------------------------------------------
# A failed open leaves nothing open


def _damage(img, how):
    if how == "truncated header":
        img.truncate(100)
    elif how == "signature":
        img.set_header("signature", b"XXXX")
    elif how == "version":
        img.set_header("version", 8)
    elif how == "not closed":
        img.set_header("process_table_offset", 0)
    elif how == "header size":
        img.set_header("header_size", 935)
    elif how == "offsets array":
        img.set_header("number_of_events", 1 << 31)
    elif how == "strings region":
        img.set_header("icon_table_offset", img.layout.strings_table + 4)
    elif how == "process region":
        img.set_header("process_table_offset", -1)
    elif how == "process count":
        img.set_u32(img.layout.process_table, 1_000_001)
    return img


@pytest.mark.parametrize(
    "how",
    ["truncated header", "signature", "version", "not closed", "header size", "offsets array",
     "strings region", "process region", "process count", "empty"],
)
def test_failed_open_leaves_no_descriptor_or_mapping(make_log, how):
    path = make_log(b"" if how == "empty" else _damage(small_log().build(), how))
    with pytest.raises(RuntimeError):
        Reader(str(path))
    assert fds_on(path) == []
    assert not mapped(path)


def test_open_reader_holds_one_descriptor_and_one_mapping(make_log):
    path = make_log(small_log())
    r = Reader(str(path))
    assert len(fds_on(path)) == 1
    assert mapped(path)
    r.close()
    assert fds_on(path) == []
    assert not mapped(path)
