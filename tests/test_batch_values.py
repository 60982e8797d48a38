"""The values read_events_batch returns: their types, the event class,
operation and result names, durations, timestamps, process attributes and
stack traces."""

import struct

import pytest

import _tavik_core
from tavik.testing import EVENT_HEADER_SIZE, PmlWriter
from tavik.testing.details_network import network
from timetext import EPOCH, timestamp_text

Reader = _tavik_core.VeskoReaderCore

FS, NET = 3, 5

ALL_FIELDS = [
    "event_class", "operation", "duration", "timestamp", "result", "tid", "process_index", "process_name", "pid",
    "parent_pid", "image_path", "command_line", "user", "company", "version", "description", "integrity",
    "session", "authentication_id", "virtualized", "is_64_bit", "stacktrace",
]


def one_event(make_log, fields, *, is_64bit=True, process=None, **event):
    """Project `fields` of the single event of a fresh log."""
    w = PmlWriter(is_64bit=is_64bit)
    w.add_process(**(process or {"process_index": 1}))
    event.setdefault("process_index", 1)
    w.add_event(**event)
    [ev] = Reader(str(make_log(w))).read_events_batch([0], fields, 0)
    return ev


# ---------------------------------------------------------------------------
# Every value form


def test_all_fields_of_one_event(make_log):
    proc = dict(process_index=7, pid=4242, parent_pid=4, authentication_id=0x1_0000ABCD, session=3, virtualized=1,
                is_64bit=False, integrity="High", user="NT AUTHORITY\\SYSTEM", process_name="svc.exe",
                image_path="C:\\svc.exe", command_line="svc.exe -k", company="Acme", version="2.0",
                description="Service")
    ev = one_event(make_log, ALL_FIELDS, process=proc, process_index=7, tid=99, event_class=FS, operation=25,
                   duration=15, timestamp=132000000001234567, result=0xC0000022, stack=(0xFFFFF800_00001000, 7),
                   details=bytes([5]) + bytes(7))
    assert ev == {
        "event_index": 0, "event_class": "File System", "operation": "QueryStandardInformationFile",
        "duration": "0.0000015", "timestamp": "2019-04-17T18:40:00.1234567", "result": "ACCESS DENIED",
        "tid": 99, "process_index": 7, "process_name": "svc.exe", "pid": 4242, "parent_pid": 4,
        "image_path": "C:\\svc.exe", "command_line": "svc.exe -k", "user": "NT AUTHORITY\\SYSTEM",
        "company": "Acme", "version": "2.0", "description": "Service", "integrity": "High", "session": 3,
        "authentication_id": "00000001:0000abcd", "virtualized": True, "is_64_bit": False,
        "stacktrace": [0xFFFFF800_00001000, 7],
    }
    assert list(ev) == ["event_index"] + ALL_FIELDS


def test_event_of_a_process_missing_from_the_table(make_log):
    ev = one_event(make_log, ALL_FIELDS, process_index=12345, tid=1)
    assert ev["process_index"] == 12345  # from the event, not the table
    assert {k: ev[k] for k in ("pid", "parent_pid", "session")} == {"pid": 0, "parent_pid": 0, "session": 0}
    texts = ["process_name", "image_path", "command_line", "user", "company", "version", "description",
             "integrity"]
    assert [ev[k] for k in texts] == [""] * len(texts)
    assert ev["authentication_id"] == "00000000:00000000"
    assert ev["virtualized"] is False and ev["is_64_bit"] is False


@pytest.mark.parametrize("stored, value", [(0, False), (1, True), (2, "n/a"), (0xFFFFFFFF, "n/a")])
def test_virtualized(make_log, stored, value):
    ev = one_event(make_log, ["virtualized"], process={"process_index": 1, "virtualized": stored})
    assert ev["virtualized"] == value and type(ev["virtualized"]) is type(value)


@pytest.mark.parametrize(
    "auth_id, text",
    [(0x3E7, "00000000:000003e7"), (0xABCDEF01_23456789, "abcdef01:23456789"), (2**64 - 1, "ffffffff:ffffffff"),
     (0, "00000000:00000000")],
)
def test_authentication_id_text(make_log, auth_id, text):
    proc = {"process_index": 1, "authentication_id": auth_id}
    assert one_event(make_log, ["authentication_id"], process=proc)["authentication_id"] == text


def test_int_fields_cover_32_bits(make_log):
    proc = {"process_index": 0xFFFFFFFF, "pid": 0xFFFFFFFF, "parent_pid": 0xFFFFFFFE, "session": 0xFFFFFFFD}
    ev = one_event(make_log, ["tid", "process_index", "pid", "parent_pid", "session"], process=proc,
                   process_index=0xFFFFFFFF, tid=0xFFFFFFFF)
    assert ev == {"event_index": 0, "tid": 0xFFFFFFFF, "process_index": 0xFFFFFFFF, "pid": 0xFFFFFFFF,
                  "parent_pid": 0xFFFFFFFE, "session": 0xFFFFFFFD}


# ---------------------------------------------------------------------------
# Event class and operation names


@pytest.mark.parametrize(
    "event_class, name",
    [(0, "Unknown"), (1, "Process"), (2, "Registry"), (3, "File System"), (4, "Profiling"), (5, "Network"),
     (6, "6"), (7, "7"), (0xFFFFFFFF, "4294967295")],
)
def test_event_class_names(make_log, event_class, name):
    assert one_event(make_log, ["event_class"], event_class=event_class, operation=0)["event_class"] == name


OPERATIONS = [
    # class, operation, detail block, name
    (1, 0, b"", "Process Defined"), (1, 1, b"", "Process Create"), (1, 5, b"", "Load Image"),
    (1, 9, b"", "System Statistics"), (1, 10, b"", "<Unknown: 10>"),
    (2, 0, b"", "RegOpenKey"), (2, 15, b"", "RegQueryMultipleValueKey"), (2, 18, b"", "Unknown1"),
    (2, 19, b"", "RegRestorekey"), (2, 20, b"", "Unknown3"), (2, 21, b"", "<Unknown: 21>"),
    (3, 0, b"", "VolumeDismount"), (3, 13, b"", "FASTIO_NOTIFY_STREAM_FO_CREATION"),
    (3, 18, b"", "FASTIO_RELEASE_FOR_SECTION_SYNCHRONIZATION"), (3, 20, b"", "CreateFile"),
    (3, 22, b"", "IRP_MJ_CLOSE"), (3, 47, b"", "PlugAndPlay"), (3, 48, b"", "<Unknown: 48>"),
    (3, 65535, b"", "<Unknown: 65535>"),
    (4, 0, b"", "Thread Profiling"), (4, 2, b"", "Debug Output Profiling"), (4, 3, b"", "<Unknown: 3>"),
    (5, 0, b"", "Unknown"), (5, 9, b"", "TCPCopy"), (5, 10, b"", "<Unknown: 10>"),
    (0, 0, b"", "<Unknown: 0>"), (9, 0, b"", "<Unknown: 0>"),
    # File-system sub-operations: the first detail byte.
    (3, 25, bytes([4]), "QueryBasicInformationFile"), (3, 25, bytes([5]), "QueryStandardInformationFile"),
    (3, 25, bytes([43]), "QueryIoPiorityHint"), (3, 25, bytes([73]), "QueryLinkInfomraitonBypassAccessCheck"),
    (3, 25, bytes([75]), "QueryCaseSensitiveInformationForceAccessCheck"),
    (3, 25, bytes([0]), "QueryInformationFile"), (3, 25, bytes([200]), "<Unknown>"),
    (3, 25, bytes([1]), "<Unknown>"),
    (3, 26, bytes([13]), "SetDispositionInformationFile"), (3, 26, bytes([74]), "SetStorageReservedIdInformation"),
    (3, 26, bytes([1]), "<Unknown>"),
    (3, 30, bytes([1]), "QueryInformationVolume"), (3, 30, bytes([8]), "QueryObjectIdInformationVolume"),
    (3, 30, bytes([9]), "<Unknown>"), (3, 31, bytes([2]), "SetLabelInformationVolume"),
    (3, 31, bytes([3]), "<Unknown>"),
    (3, 32, bytes([1]), "QueryDirectory"), (3, 32, bytes([2]), "NotifyChangeDirectory"),
    (3, 32, bytes([3]), "<Unknown>"), (3, 32, bytes([0]), "DirectoryControl"),
    (3, 37, bytes([4]), "UnlockFileByKey"), (3, 37, bytes([5]), "<Unknown>"),
    (3, 47, bytes([0]), "StartDevice"), (3, 47, bytes([14]), "<Unknown>"),
    (3, 47, bytes([24]), "QueryLegacyBusInformation"), (3, 47, bytes([25]), "<Unknown>"),
    # A first byte means nothing for operations without sub-operations...
    (3, 23, bytes([3]), "ReadFile"), (3, 23, bytes([4]), "ReadFile"), (3, 48, bytes([4]), "<Unknown: 48>"),
    # ...nor for other classes.
    (2, 25, bytes([4]), "<Unknown: 25>"), (1, 1, bytes([5]), "Process Create"),
    # Network: protocol from bit 0x4 of the first detail byte, when there are two bytes.
    (5, 2, bytes([4, 0]), "TCP Send"), (5, 2, bytes([0, 0]), "UDP Send"), (5, 3, bytes([0xFF, 0]), "TCP Receive"),
    (5, 3, bytes([0xFB, 0xFF]), "UDP Receive"), (5, 2, bytes([4]), "Send"), (5, 10, bytes([4, 0]), "TCP <Unknown: 10>"),
    (5, 5, network(tcp=True), "TCP Connect"), (5, 6, network(tcp=False), "UDP Disconnect"),
]


@pytest.mark.parametrize("event_class, operation, details, name", OPERATIONS)
def test_operation_names(make_log, event_class, operation, details, name):
    ev = one_event(make_log, ["operation"], event_class=event_class, operation=operation, details=details)
    assert ev["operation"] == name


@pytest.mark.parametrize("is_64bit", [False, True])
@pytest.mark.parametrize("event_class, operation, details, name", [
    (FS, 25, bytes([5]), "QueryStandardInformationFile"),
    (NET, 3, bytes([0, 0]), "UDP Receive"),
])
def test_first_detail_byte_follows_the_stack(make_log, is_64bit, event_class, operation, details, name):
    # The detail block starts after depth x pointer-width bytes of stack; the
    # frames hold bytes that would give other names if read instead.
    ev = one_event(make_log, ["operation"], is_64bit=is_64bit, event_class=event_class, operation=operation,
                   stack=(0x0000_0004, 0x0000_0004, 0x0000_0004), details=details)
    assert ev["operation"] == name


@pytest.mark.parametrize(
    "event, name",
    [(dict(event_class=FS, operation=25, details_size=1), "QueryInformationFile"),
     (dict(event_class=NET, operation=2, details=bytes([4]), details_size=2), "Send")],
)
def test_first_detail_bytes_outside_the_file(make_log, event, name):
    # The last event of the file announces a detail block that is not (or
    # only partly) there: no sub-operation, no protocol.
    w = PmlWriter()
    w.add_process(process_index=1)
    w.add_event()
    img = w.build()
    record = w.encode_event(**event)
    at = img.append(record[:EVENT_HEADER_SIZE + len(event.get("details", b""))])
    img.set_event_offset(0, at)
    assert Reader(str(make_log(img))).read_events_batch([0], ["operation"], 0)[0]["operation"] == name


def test_sub_operation_is_read_even_when_the_block_runs_past_the_file(make_log):
    w = PmlWriter()
    w.add_process(process_index=1)
    w.add_event()
    img = w.build()
    at = img.append(w.encode_event(event_class=FS, operation=25, details=bytes([4]), details_size=1000))
    img.set_event_offset(0, at)
    assert Reader(str(make_log(img))).read_events_batch([0], ["operation"], 0)[0]["operation"] == \
        "QueryBasicInformationFile"


# ---------------------------------------------------------------------------
# Result names and durations


RESULTS = [
    (0x00000000, "SUCCESS"), (0x00000103, ""), (0x00000104, "REPARSE"), (0x0000012A, "FILE LOCKED WITH ONLY READERS"),
    (0x40000016, "PREDEFINED HANDLE"), (0x80000005, "BUFFER OVERFLOW"), (0x8000001A, "NO MORE ENTRIES"),
    (0xC0000021, "ALREADY COMMITED"), (0xC0000022, "ACCESS DENIED"), (0xC0000034, "NAME NOT FOUND"),
    (0xC00000BE, "BAD NETWORK PATH"), (0xC00000C1, "BAD NETWORK PATH"), (0xC00000CC, "BAD NETWORK NAME"),
    (0xC00000D4, "BAD NETWORK NAME"), (0xC000A2A1, "STATUS_OFFLOAD_READ_FLT_NOT_SUPPORTED"),
    (0xC000A2A2, "STATUS_OFFLOAD_WRITE_FLT_NOT_SUPPORTED"), (0xC000A2A3, "OFFLOAD READ FILE NOT SUPPORTED"),
    (0xC000A2A4, "OFFLOAD READ FILE NOT SUPPORTED"), (0xC0190003, "TRANSACTION_NOT_ACTIVE"),
    (0xC0190040, "TRANSACTED MAPPING UNSUPPORTED REMOTE"), (0xC01C0004, "FAST IO DISALLOWED"),
    (0xC0000909, "CANNOT BREAK OPLOCK"), (0xC0000103, "NOT A DIRECTORY"),
    # Codes without a name: "0x%X".
    (0x00000001, "0x1"), (0x00000102, "0x102"), (0xDEADBEEF, "0xDEADBEEF"), (0xC0000007, "0xC0000007"),
    (0xFFFFFFFF, "0xFFFFFFFF"), (0x0000ABCD, "0xABCD"),
]


@pytest.mark.parametrize("code, text", RESULTS)
def test_result_names(make_log, code, text):
    assert one_event(make_log, ["result"], result=code)["result"] == text


@pytest.mark.parametrize(
    "duration, result, text",
    [
        (15, 0, "0.0000015"),
        (0, 0xC0000022, "0.0000000"),
        (10**7, 0, "1.0000000"),
        (123456789012, 0, "12345.6789012"),
        (5, 0xDEADBEEF, "0.0000005"),      # a code without a name still has a duration
        (999, 0x103, ""),                  # pending: no duration
        (2**64 - 1, 0, "%.7f" % ((2**64 - 1) / 1e7)),
    ],
)
def test_duration_text(make_log, duration, result, text):
    assert one_event(make_log, ["duration"], duration=duration, result=result)["duration"] == text


# ---------------------------------------------------------------------------
# Timestamps


TIMES = [
    132000000001234567, 132000000001234568, 132000000009999999, 132000000010000000, 132000000000000000,
    131999999999999999, 132000000001234567, EPOCH + 1, EPOCH, EPOCH - 1, 0, EPOCH + 10**7, 2**64 - 1,
    2**64 - 10**7, 132000000001234567,
]


@pytest.mark.parametrize("tz", [0, 3600, -3600, -18000, 19800, 86400 * 365, 2**31 - 1, -(2**31)])
def test_timestamps_in_one_batch(make_log, tz):
    # Neighbouring events share or change their second, go back in time and
    # cross the epoch; every text must be the one computed on its own.
    w = PmlWriter()
    w.add_process(process_index=1)
    for ft in TIMES:
        w.add_event(timestamp=ft)
    r = Reader(str(make_log(w)))
    got = [e["timestamp"] for e in r.read_events_batch(list(range(len(TIMES))), ["timestamp"], tz)]
    assert got == [timestamp_text(ft, tz) for ft in TIMES]


@pytest.mark.parametrize(
    "ft, tz, text",
    [
        (EPOCH + 1, 0, "1970-01-01T00:00:00.0000001"),
        (EPOCH + 1, 3600, "1970-01-01T01:00:00.0000001"),
        (EPOCH + 1, -1, "1969-12-31T23:59:59.0000001"),
        (132000000001234567, 3600, "2019-04-17T19:40:00.1234567"),
        (132000000001234567, -18000, "2019-04-17T13:40:00.1234567"),
        (EPOCH, 3600, "116444736000000000"),
        (0, 0, "0"),
        (2**64 - 1, 0, "60056-05-28T05:36:10.9551615"),
    ],
)
def test_timestamp_examples(make_log, ft, tz, text):
    w = PmlWriter()
    w.add_process(process_index=1)
    w.add_event(timestamp=ft)
    assert Reader(str(make_log(w))).read_events_batch([0], ["timestamp"], tz)[0]["timestamp"] == text


def test_offset_applies_per_call(make_log):
    w = PmlWriter()
    w.add_process(process_index=1)
    w.add_event(timestamp=132000000001234567)
    w.add_event(timestamp=132000000001234568)
    r = Reader(str(make_log(w)))
    for tz in (0, 3600, 0, -3600):
        got = [e["timestamp"] for e in r.read_events_batch([0, 1], ["timestamp"], tz)]
        assert got == [timestamp_text(132000000001234567, tz), timestamp_text(132000000001234568, tz)]


# ---------------------------------------------------------------------------
# Stack traces


@pytest.mark.parametrize(
    "is_64bit, frames",
    [(True, [0xFFFFF800_12345678, 0, 2**64 - 1]), (False, [0x7FFE0000, 0, 0xFFFFFFFF]), (True, []),
     (False, [])],
)
def test_stack_trace(make_log, is_64bit, frames):
    ev = one_event(make_log, ["stacktrace"], is_64bit=is_64bit, stack=frames)
    assert ev["stacktrace"] == frames
    assert type(ev["stacktrace"]) is list


@pytest.mark.parametrize("is_64bit", [False, True])
@pytest.mark.parametrize("present_bytes", [0, 3, 4, 8, 12])
def test_frames_past_the_file_read_as_zero(make_log, is_64bit, present_bytes):
    # The last event of the file claims 4 frames; `present_bytes` bytes of
    # stack follow its header before the file ends.
    pv = 8 if is_64bit else 4
    w = PmlWriter(is_64bit=is_64bit)
    w.add_process(process_index=1)
    w.add_event()
    img = w.build()
    values = [0x1111111111111111, 0x2222222222222222, 0x3333333333333333, 0x4444444444444444]
    values = [v & ((1 << 8 * pv) - 1) for v in values]
    stack = b"".join(v.to_bytes(pv, "little") for v in values)
    at = img.append(w.encode_event(stack_depth=4)[:EVENT_HEADER_SIZE] + stack[:present_bytes])
    img.set_event_offset(0, at)
    [ev] = Reader(str(make_log(img))).read_events_batch([0], ["stacktrace"], 0)
    whole = present_bytes // pv
    assert ev["stacktrace"] == values[:whole] + [0] * (4 - whole)


def test_deepest_stack_at_end_of_file(make_log):
    w = PmlWriter()
    w.add_process(process_index=1)
    w.add_event()
    img = w.build()
    at = img.append(w.encode_event(stack_depth=0xFFFF)[:EVENT_HEADER_SIZE] + struct.pack("<Q", 42))
    img.set_event_offset(0, at)
    [ev] = Reader(str(make_log(img))).read_events_batch([0], ["stacktrace"], 0)
    assert len(ev["stacktrace"]) == 0xFFFF
    assert ev["stacktrace"][0] == 42 and not any(ev["stacktrace"][1:])


# ---------------------------------------------------------------------------
# Many distinct and repeated texts in one batch


def test_many_processes_in_one_batch(make_log):
    # More distinct texts than any table of reusable values could hold, in a
    # pattern that repeats some and not others; every value must be its own.
    n = 3000
    w = PmlWriter()
    for k in range(n):
        w.add_process(process_index=k, pid=k, process_name=f"proc{k:05d}.exe", image_path=f"C:\\p\\proc{k:05d}.exe",
                      user=f"user{k % 7}", authentication_id=k * 0x10001)
    order = [(i * 7919) % n if i % 3 else i % 5 for i in range(2 * n)]
    for k in order:
        w.add_event(process_index=k, result=[0, 0xC0000022, 0x103, 0xDEAD0000 + k][k % 4])
    r = Reader(str(make_log(w)))
    got = r.read_events_batch(list(range(len(order))), ["process_name", "image_path", "user", "pid",
                                                        "authentication_id", "result"], 0)
    for ev, k in zip(got, order):
        assert ev == {"event_index": ev["event_index"], "process_name": f"proc{k:05d}.exe",
                      "image_path": f"C:\\p\\proc{k:05d}.exe", "user": f"user{k % 7}", "pid": k,
                      "authentication_id": "%08x:%08x" % ((k * 0x10001) >> 32, (k * 0x10001) & 0xFFFFFFFF),
                      "result": ["SUCCESS", "ACCESS DENIED", "", "0x%X" % (0xDEAD0000 + k)][k % 4]}
