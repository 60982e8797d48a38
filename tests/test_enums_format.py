"""Display texts of event header values and of access masks, attributes and
SIDs, as a batch shows them; and the field names a batch accepts."""

import struct

import _tavik_core
import pytest

from tavik.testing import PmlWriter, write_log

FILETIME_UNIX_EPOCH = 116444736000000000


def read_one(tmp_path, fields, tz_offset=0, *, process=None, **event):
    """Writes a log with one event (and one process, index 1) and projects it."""
    w = PmlWriter()
    w.add_process(process_index=1, **(process or {}))
    w.add_event(**{"process_index": 1, **event})
    path = write_log(tmp_path / "one.pml", w)
    [ev] = _tavik_core.VeskoReaderCore(str(path)).read_events_batch([0], fields, tz_offset)
    return ev


def sid_bytes(authority, *subs, claimed=None):
    count = len(subs) if claimed is None else claimed
    return (bytes([1, count]) + authority.to_bytes(6, "big")
            + b"".join(struct.pack("<I", s) for s in subs))


def create_file_details(access=0, attributes=0, sid=b""):
    """CreateFile detail block of a 64-bit log with an empty path: sub-op and 3
    reserved bytes, the 60-byte I/O area (attributes at 28), the path word and 2
    reserved bytes, then desired access, SID length, 3 reserved bytes, SID."""
    io = bytearray(60)
    struct.pack_into("<H", io, 28, attributes)
    return (bytes(4) + bytes(io) + bytes(4)
            + struct.pack("<IB3x", access, len(sid)) + sid)


def reg_open_details(access):
    return struct.pack("<HHI", 0, 0, access)


# ---------------------------------------------------------------- operation

@pytest.mark.parametrize("event_class, operation, details, expected", [
    # a known sub-operation replaces the operation name
    (3, 25, bytes([4]), "QueryBasicInformationFile"),
    (3, 25, bytes([0]), "QueryInformationFile"),
    (3, 25, bytes([200]), "<Unknown>"),
    (3, 25, b"", "QueryInformationFile"),
    (3, 32, bytes([1]), "QueryDirectory"),
    # 0 is a real PlugAndPlay sub-operation; 14 is a gap in its table
    (3, 47, bytes([0]), "StartDevice"),
    (3, 47, bytes([14]), "<Unknown>"),
    (3, 47, bytes([24]), "QueryLegacyBusInformation"),
    # operations without sub-operations ignore the first byte
    (3, 23, bytes([3]), "ReadFile"),
    (3, 23, bytes([4]), "ReadFile"),
    (3, 48, bytes([0]), "<Unknown: 48>"),
    # network: protocol from bit 0x4 of the first byte, only with 2+ bytes
    (5, 2, bytes([4, 0]), "TCP Send"),
    (5, 2, bytes([0, 0]), "UDP Send"),
    (5, 2, bytes([4]), "Send"),
    (5, 10, bytes([4, 0]), "TCP <Unknown: 10>"),
    # last name of each class list, and the first unknown after it
    (1, 9, b"", "System Statistics"),
    (2, 19, b"", "RegRestorekey"),
    (2, 21, b"", "<Unknown: 21>"),
    (4, 2, b"", "Debug Output Profiling"),
    (5, 9, bytes([0, 0]), "UDP TCPCopy"),
    (9, 0, b"", "<Unknown: 0>"),
    # only file-system events read a sub-operation byte
    (2, 25, bytes([4]), "<Unknown: 25>"),
])
def test_operation_names(tmp_path, event_class, operation, details, expected):
    ev = read_one(tmp_path, ["operation"], event_class=event_class,
                  operation=operation, details=details)
    assert ev["operation"] == expected


@pytest.mark.parametrize("event_class, expected", [
    (0, "Unknown"), (1, "Process"), (2, "Registry"), (3, "File System"),
    (4, "Profiling"), (5, "Network"), (9, "9"), (0xFFFFFFFF, "4294967295"),
])
def test_event_class_names(tmp_path, event_class, expected):
    ev = read_one(tmp_path, ["event_class"], event_class=event_class, operation=0)
    assert ev["event_class"] == expected


# ------------------------------------------------------- result and duration

@pytest.mark.parametrize("code, result, duration", [
    (0x00000000, "SUCCESS", "0.0000015"),
    (0xC0000022, "ACCESS DENIED", "0.0000015"),
    (0xC0000034, "NAME NOT FOUND", "0.0000015"),
    (0xC000A2A4, "OFFLOAD READ FILE NOT SUPPORTED", "0.0000015"),
    (0xC0190003, "TRANSACTION_NOT_ACTIVE", "0.0000015"),
    # pending: empty result text, and no duration either
    (0x00000103, "", ""),
    # no entry: upper-case hex without leading zeros; duration still shown
    (0x00000001, "0x1", "0.0000015"),
    (0xDEADBEEF, "0xDEADBEEF", "0.0000015"),
])
def test_result_and_duration(tmp_path, code, result, duration):
    ev = read_one(tmp_path, ["result", "duration"], event_class=3, operation=23,
                  result=code, duration=15)
    assert (ev["result"], ev["duration"]) == (result, duration)


@pytest.mark.parametrize("duration, expected", [
    (0, "0.0000000"),
    (12345678, "1.2345678"),
    (2**64 - 1, "1844674407370.9550781"),
])
def test_duration_is_seconds_with_seven_decimals(tmp_path, duration, expected):
    ev = read_one(tmp_path, ["duration"], event_class=3, operation=23, duration=duration)
    assert ev["duration"] == expected


# ---------------------------------------------------------------- timestamp

@pytest.mark.parametrize("filetime, offset, expected", [
    (132000000001234567, 0, "2019-04-17T18:40:00.1234567"),
    (132000000001234567, 3600, "2019-04-17T19:40:00.1234567"),
    (132000000001234567, -86400, "2019-04-16T18:40:00.1234567"),
    # up to and including the Unix epoch: the raw number
    (0, 0, "0"),
    (FILETIME_UNIX_EPOCH, 3600, "116444736000000000"),
    (FILETIME_UNIX_EPOCH + 1, 0, "1970-01-01T00:00:00.0000001"),
    (FILETIME_UNIX_EPOCH + 1, -1, "1969-12-31T23:59:59.0000001"),
    # extremes stay well-formed
    (FILETIME_UNIX_EPOCH + 1, -2**31, "1901-12-13T20:45:52.0000001"),
    (2**64 - 1, 0, "60056-05-28T05:36:10.9551615"),
    (2**64 - 1, 2**31 - 1, "60124-06-16T08:50:17.9551615"),
])
def test_timestamp_text(tmp_path, filetime, offset, expected):
    ev = read_one(tmp_path, ["timestamp"], offset, event_class=3, operation=23,
                  timestamp=filetime)
    assert ev["timestamp"] == expected


# -------------------------------------------------------- authentication id

@pytest.mark.parametrize("auth_id, process_index, expected", [
    (0x3E7, 1, "00000000:000003e7"),
    (0x0123456789ABCDEF, 1, "01234567:89abcdef"),
    (2**64 - 1, 1, "ffffffff:ffffffff"),
    (0x3E7, 7, "00000000:00000000"),  # no such process
])
def test_authentication_id_text(tmp_path, auth_id, process_index, expected):
    ev = read_one(tmp_path, ["authentication_id"], event_class=3, operation=23,
                  process_index=process_index, process={"authentication_id": auth_id})
    assert ev["authentication_id"] == expected


# -------------------------------------------------------------- field names

@pytest.mark.parametrize("name, canonical", [
    ("  Thread ID\t", "tid"),
    ("THREAD_ID", "tid"),
    ("Date And Time", "timestamp"),
    ("date_filetime", "timestamp"),
    ("\r\nArchitecture\n", "is_64_bit"),
    ("details", "detail"),
    ("Event Class", "event_class"),
    ("stack trace", "stacktrace"),
    ("PROCESS_INDEX", "process_index"),
])
def test_field_aliases_give_canonical_keys(tmp_path, name, canonical):
    ev = read_one(tmp_path, [name], event_class=3, operation=23)
    assert list(ev) == ["event_index", canonical]


@pytest.mark.parametrize("name", ["thread  id", "thread-id", "", " \t ", "\vtid", "date time"])
def test_unknown_field_names_are_rejected(tmp_path, name):
    with pytest.raises(ValueError) as exc:
        read_one(tmp_path, [name], event_class=3, operation=23)
    assert str(exc.value) == f"Unknown field: '{name}'"


# -------------------------------------------- access masks, attributes, SIDs

@pytest.mark.parametrize("mask, expected", [
    (0x1F01FF, "All Access"),            # exact value before the walk
    (0x120089, "Generic Read"),
    (0x12019F, "Generic Read/Write"),
    (0x120189, "Generic Read, Write Attributes"),
    (0x100080, "Read Attributes, Synchronize"),
    (0x80000200, "Generic Read"),        # bit 9 has no row and is dropped
    (0xA0000001, "Generic Read/Execute, Read Data/List Directory"),
    (0x021F01FF, "Generic Read/Write, Maximum Allowed, Execute/Traverse, "
                 "Delete Child, Delete, Write DAC, Write Owner"),
    (0, "None 0x0"),
    (0x200, "None 0x200"),
])
def test_file_desired_access(tmp_path, mask, expected):
    ev = read_one(tmp_path, ["detail"], event_class=3, operation=20,
                  details=create_file_details(access=mask))
    assert ev["detail"]["Desired Access"] == expected


@pytest.mark.parametrize("mask, expected", [
    (0x20019, "Read"),
    (0x80000000, "Read"),          # generic rights are expanded first
    (0x40000000, "Write"),
    (0xC0000000, "Read/Write"),
    (0x10000000, "All Access"),
    (0xF003F, "All Access"),
    (0x2001F, "Read/Write"),
    (0x300, "WOW64_Res"),
    (0x100, "WOW64_64Key"),
    (0x20006 | 0x100, "Write, WOW64_64Key"),
    (0x2000000, "Maximum Allowed"),
    (0, "None 0x0"),
    (0x400, "None 0x400"),
])
def test_registry_desired_access(tmp_path, mask, expected):
    ev = read_one(tmp_path, ["detail"], event_class=2, operation=0,
                  details=reg_open_details(mask))
    assert ev["detail"]["Desired Access"] == expected


@pytest.mark.parametrize("attributes, expected", [
    (0, "n/a"),
    (0x80, "N"),
    (0x20, "A"),
    (0x2020, "ANCI"),
    (0x2021, "RANCI"),
    (0x410, "DRP"),
    (0x7FFF, "RHSDATCOENNCISFRP"),
    (0x121, "RA"),                 # 0x100 has no letter
    (0x8, "0x8"),
    (0x100, "0x100"),
    (0x8000, "0x8000"),
])
def test_file_attributes(tmp_path, attributes, expected):
    ev = read_one(tmp_path, ["detail"], event_class=3, operation=20,
                  details=create_file_details(attributes=attributes))
    assert ev["detail"]["Attributes"] == expected


@pytest.mark.parametrize("sid, expected", [
    (sid_bytes(5, 18), "NT AUTHORITY\\SYSTEM"),
    (sid_bytes(5, 11), "NT AUTHORITY\\Authenticated Users"),
    (sid_bytes(5, 32, 544), "BUILTIN\\Administrators"),
    (sid_bytes(16, 0x2000), "Mandatory Label\\Low Mandatory Level"),
    (sid_bytes(16, 0x3000), "Mandatory Label\\Medium Mandatory Level"),
    # values missing from the name lists, and other shapes: string form
    (sid_bytes(5, 32, 553), "S-1-5-32-553"),
    (sid_bytes(5, 5), "S-1-5-5"),
    (sid_bytes(5, 18, 0), "S-1-5-18-0"),
    (sid_bytes(5), "S-1-5"),
    (sid_bytes(5, 21, 7, 8, 9, 500), "S-1-5-21-7-8-9-500"),
    (sid_bytes(5, *range(1, 10)), "S-1-5-1-2-3-4-5-6-7-8-9"),
    (sid_bytes(2**48 - 1, 2**32 - 1), "S-1-281474976710655-4294967295"),
    # too short for its own sub-authority count: no name at all
    (sid_bytes(5, 32, claimed=2), None),
    (sid_bytes(5)[:7], None),
])
def test_sid_names(tmp_path, sid, expected):
    ev = read_one(tmp_path, ["detail"], event_class=3, operation=20,
                  details=create_file_details(access=0x120089, sid=sid))
    assert ev["detail"].get("Impersonating") == expected
