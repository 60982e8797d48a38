"""The "detail" object of File System events: the block layout, the dispatch by
operation and sub-operation, and every handler's members, value forms,
fallback texts and minimum sizes, in 32- and 64-bit logs."""

import re
import struct
from pathlib import Path

import _tavik_core
import pytest
from conftest import real_captures

from tavik.testing import PmlWriter
from tavik.testing import details_fs as fs
from tavik.testing.details_common import info_and_text

WIDTHS = pytest.mark.parametrize("is_64bit", [False, True], ids=["32bit", "64bit"])

FT_2022 = 133000000000000000  # 6/18/2022 4:26:40 AM UTC
FT_2022_TEXT = "6/18/2022 4:26:40 AM"


@pytest.fixture
def detail(make_log):
    """detail(operation, details, extra=None, *, is_64bit=True, tz=0) -> the decoded dict."""

    def run(operation, details, extra=None, *, is_64bit=True, tz=0):
        w = PmlWriter(is_64bit=is_64bit)
        w.add_process(process_index=1)
        w.add_event(process_index=1, event_class=3, operation=operation, details=details, extra=extra)
        reader = _tavik_core.VeskoReaderCore(str(make_log(w)))
        [ev] = reader.read_events_batch([0], ["detail"], tz)
        return ev["detail"]

    return run


def u32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


def u64(v):
    return struct.pack("<Q", v & 0xFFFFFFFFFFFFFFFF)


def items(d):
    return list(d.items())


# ----------------------------------------------------------------- dispatch


@pytest.mark.parametrize("operation, sub_op", [
    (26, 14),   # SetPositionInformationFile has no handler
    (25, 0),
    (25, 99),
    (30, 2),    # QueryLabelInformationVolume
    (32, 3),
    (18, 0),    # CloseFile
    (99, 1),
])
def test_unhandled_operation_gives_empty_object(detail, operation, sub_op):
    tail = u64(7) * 8
    assert detail(operation, fs.fs_detail(sub_op=sub_op, path="C:\\x", tail=tail), fs.basic_info(1, 1, 1, 1, 1)) == {}


@WIDTHS
@pytest.mark.parametrize("ascii", [False, True], ids=["utf16", "8bit"])
@pytest.mark.parametrize("path", ["", "C:\\dir\\file.txt"])
def test_tail_starts_after_path(detail, is_64bit, ascii, path):
    # SetEndOfFile reads its value at the first byte after the path.
    block = fs.fs_detail(is_64bit, sub_op=20, path=path, ascii=ascii, tail=u64(123456789))
    assert detail(26, block, is_64bit=is_64bit) == {"EndOfFile": "123456789"}


def test_path_count_past_block_leaves_empty_tail(detail):
    # The path claims more characters than the block holds: the tail is empty.
    block = fs.fs_detail(sub_op=13, path="C:\\x", path_count=500, tail=b"\x01")
    assert detail(26, block) == {"Delete": "False"}


def test_block_of_only_sub_op_reads_zeros(detail):
    assert detail(20, bytes([0]), u32(2)) == {
        "Desired Access": "None 0x0",
        "Disposition": "Supersede",
        "Options": "",
        "Attributes": "n/a",
        "ShareMode": "None",
        "AllocationSize": 0,
        "OpenResult": "Created",
    }


# --------------------------------------------------------------- CreateFile


@WIDTHS
def test_create_file_members_in_order(detail, is_64bit):
    io = fs.create_file_io(is_64bit, disposition=2, options=0x21, attributes=0x20, share=3, allocation=4096)
    block = fs.fs_detail(is_64bit, path="C:\\a.txt", io=io, tail=fs.create_file_tail(0x120089))
    assert items(detail(20, block, u32(2), is_64bit=is_64bit)) == [
        ("Desired Access", "Generic Read"),
        ("Disposition", "Create"),
        ("Options", "Directory, Synchronous IO Non-Alert"),
        ("Attributes", "A"),
        ("ShareMode", "Read, Write"),
        ("AllocationSize", 4096),
        ("OpenResult", "Created"),
    ]


@pytest.mark.parametrize("disposition, text, allocation", [
    (0, "Supersede", 77),
    (1, "Open", "n/a"),
    (2, "Create", 77),
    (3, "OpenIf", 77),
    (4, "Overwrite", 77),
    (5, "OverwriteIf", 77),
    (6, "6", 77),
    (255, "255", 77),
])
def test_create_file_disposition_and_allocation(detail, disposition, text, allocation):
    io = fs.create_file_io(True, disposition=disposition, allocation=77)
    d = detail(20, fs.fs_detail(io=io, tail=fs.create_file_tail(0)))
    assert (d["Disposition"], d["AllocationSize"]) == (text, allocation)


@pytest.mark.parametrize("options, text", [
    (0, ""),
    (0x40000, "0x40000"),
    (0xC0000, "0xc0000"),
    (0x40001, "Directory"),
    (0x21, "Directory, Synchronous IO Non-Alert"),
    (0x210000, "Open Reparse Point, Open Requiring Oplock"),
    (0xFFFFFF, "Directory, Write Through, Sequential Access, No Buffering, Synchronous IO Alert, "
               "Synchronous IO Non-Alert, Non-Directory File, Create Tree Connection, "
               "Complete If Oplocked, No EA Knowledge, Open for Recovery, Random Access, "
               "Delete On Close, Open By ID, Open For Backup, No Compression, Reserve OpFilter, "
               "Open Reparse Point, Open No Recall, Open For Free Space Query, "
               "Open Requiring Oplock, Disallow Exclusive"),
])
def test_create_file_options(detail, options, text):
    io = fs.create_file_io(True, options=options)
    assert detail(20, fs.fs_detail(io=io, tail=fs.create_file_tail(0)))["Options"] == text


@pytest.mark.parametrize("share, text", [
    (0, "None"), (1, "Read"), (7, "Read, Write, Delete"), (4, "Delete"), (8, "0x8"), (0xC, "Delete"),
])
def test_create_file_share_mode(detail, share, text):
    io = fs.create_file_io(True, share=share)
    assert detail(20, fs.fs_detail(io=io, tail=fs.create_file_tail(0)))["ShareMode"] == text


@pytest.mark.parametrize("extra, expected", [
    (u32(0), "Superseded"),
    (u32(1), "Opened"),
    (u32(3), "Overwritten"),
    (u32(4), "Exists"),
    (u32(5), "DoesNotExist"),
    (u32(6) + b"junk", "<unknown>"),
    (b"\x01\x00\x00", None),
    (None, None),
])
def test_create_file_open_result(detail, extra, expected):
    d = detail(20, fs.fs_detail(tail=fs.create_file_tail(0)), extra)
    assert d.get("OpenResult") == expected
    assert list(d)[-1] == ("OpenResult" if expected else "AllocationSize")


@pytest.mark.parametrize("tail, expected", [
    # a SID that fits ends the object with "Impersonating", even with an open result
    (fs.create_file_tail(0, fs.sid_bytes(5, 18)), "NT AUTHORITY\\SYSTEM"),
    # SID length 12, only 10 bytes present: neither member
    (fs.create_file_tail(0, fs.sid_bytes(5, 18)[:10], sid_length=12), None),
    # the SID fits its length byte but not its own sub-authority count: no name
    (fs.create_file_tail(0, fs.sid_bytes(5, 18, 32, sub_count=2)[:12], sid_length=12), None),
])
def test_create_file_impersonation(detail, tail, expected):
    d = detail(20, fs.fs_detail(tail=tail), u32(1))
    assert d.get("Impersonating") == expected
    assert "OpenResult" not in d
    assert list(d)[-1] == ("Impersonating" if expected else "AllocationSize")


# -------------------------------------------------------- CreateFileMapping


@WIDTHS
@pytest.mark.parametrize("sync_type, protection, expected", [
    (0, 0x204, [("SyncType", "SyncTypeOther"), ("PageProtection", "PAGE_READWRITE|PAGE_NOCACHE")]),
    (1, 0x30, [("SyncType", "SyncTypeCreateSection"), ("PageProtection", "PAGE_EXECUTE")]),
    (2, 0x2C0, [("SyncType", "SyncTypeCloseSection"), ("PageProtection", "PAGE_EXECUTE_READWRITE|PAGE_NOCACHE")]),
    (1, 0x80, [("SyncType", "SyncTypeCreateSection"), ("PageProtection", "PAGE_EXECUTE_WRITECOPY")]),
    (1, 0x102, [("SyncType", "SyncTypeCreateSection"), ("PageProtection", "PAGE_READONLY")]),
    (1, 0x3, [("SyncType", "SyncTypeCreateSection"), ("PageProtection", "0x003")]),
    (1, 0x100, [("SyncType", "SyncTypeCreateSection"), ("PageProtection", "0x100")]),
    (1, 0x203, [("SyncType", "SyncTypeCreateSection"), ("PageProtection", "0x203")]),
    (1, 0x400, [("SyncType", "SyncTypeCreateSection")]),
    (7, 0, [("SyncType", "SyncType7")]),
])
def test_create_file_mapping(detail, is_64bit, sync_type, protection, expected):
    io = fs.create_mapping_io(is_64bit, sync_type=sync_type, protection=protection)
    assert items(detail(19, fs.fs_detail(is_64bit, io=io), is_64bit=is_64bit)) == expected


def test_create_file_mapping_short_area_reads_zero(detail):
    # The block ends inside the I/O area, before the synchronization type.
    block = fs.fs_detail(io=fs.create_mapping_io(True, sync_type=2, protection=4))[:4 + 14]
    assert detail(19, block) == {"SyncType": "SyncTypeOther"}


# ------------------------------------------------ QueryOpen / network-open info


NETWORK_OPEN = fs.network_open_info(FT_2022, 0, FT_2022, 0, 4096, 100, 0x21)
NETWORK_OPEN_ITEMS = [
    ("CreationTime", FT_2022_TEXT),
    ("LastAccessTime", "n/a"),
    ("LastWriteTime", FT_2022_TEXT),
    ("ChangeTime", "n/a"),
    ("AllocationSize", "4096"),
    ("EndOfFile", "100"),
    ("FileAttributes", "RA"),
]


@pytest.mark.parametrize("operation, sub_op", [(6, 0), (25, 34)], ids=["QueryOpen", "NetworkOpen"])
def test_network_open_record(detail, operation, sub_op):
    block = fs.fs_detail(sub_op=sub_op, path="C:\\a")
    assert items(detail(operation, block, NETWORK_OPEN[:52])) == NETWORK_OPEN_ITEMS
    assert detail(operation, block, NETWORK_OPEN[:51]) == {}
    assert detail(operation, block, None) == {}


def test_network_open_times_follow_offset(detail):
    d = detail(6, fs.fs_detail(), NETWORK_OPEN, tz=9 * 3600)
    assert d["CreationTime"] == "6/18/2022 1:26:40 PM"
    assert d["LastAccessTime"] == "n/a"


# ---------------------------------------------------------- ReadFile family


@WIDTHS
@pytest.mark.parametrize("operation", [23, 24, 5, 3])
def test_read_write_members(detail, is_64bit, operation):
    io = fs.read_write_io(is_64bit, flags_word=0x60043, length=4096, offset=-1)
    assert items(detail(operation, fs.fs_detail(is_64bit, io=io, path="C:\\a"), is_64bit=is_64bit)) == [
        ("Offset", "-1"),
        ("Length", "4096"),
        ("I/O Flags", "Non-cached, Paging I/O, Synchronous Paging I/O"),
        ("Priority", "Normal"),
    ]


@pytest.mark.parametrize("word, expected", [
    (0, []),
    (0x400000, [("I/O Flags", "Write Through")]),
    (0x400001, [("I/O Flags", "Non-cached, Write Through")]),
    (0x800004, []),                             # inside the flag mask but no row
    (0x100, []),                                # outside the flag mask
    (0x20000, [("Priority", "Very Low")]),
    (0x80000, [("Priority", "High")]),
    (0xA0000, [("Priority", "Critical")]),
    (0xC0000, [("Priority", "0x6")]),
    (0xE0000, [("Priority", "0x7")]),
])
def test_read_write_flags_and_priority(detail, word, expected):
    io = fs.read_write_io(True, flags_word=word, length=1, offset=2)
    assert items(detail(23, fs.fs_detail(io=io)))[2:] == expected


@pytest.mark.parametrize("extra, length", [
    (u32(512), "512"),
    (u32(0xFFFFFFFF) + b"more", "4294967295"),
    (b"\x00\x02\x00", "9"),   # fewer than 4 bytes: the I/O area's length stays
])
def test_read_write_extra_length_replaces_io_length(detail, extra, length):
    io = fs.read_write_io(True, length=9)
    assert detail(24, fs.fs_detail(io=io), extra)["Length"] == length


def test_read_write_offset_position_depends_on_width(detail):
    # A 64-bit log's offset lies at I/O offset 28; what lies at 20 is not it.
    io = fs.io_area(True, {20: u64(111), 28: u64(222)})
    assert detail(23, fs.fs_detail(True, io=io))["Offset"] == "222"
    io = fs.io_area(False, {20: u64(111), 28: u64(222)})
    assert detail(23, fs.fs_detail(False, io=io), is_64bit=False)["Offset"] == "111"


# ---------------------------------------------------------- fast I/O family


@WIDTHS
@pytest.mark.parametrize("operation", [2, 4])
def test_mdl_complete(detail, is_64bit, operation):
    mdl = 0xFFFFA00012345678 if is_64bit else 0x81234567
    block = fs.fs_detail(is_64bit, io=fs.mdl_io(is_64bit, mdl))
    assert items(detail(operation, block, is_64bit=is_64bit)) == [("MDL", hex(mdl))]
    p = 8 if is_64bit else 4
    # The I/O area is cut by the end of the block: one byte short of 12 + P.
    assert detail(operation, block[:4 + 12 + p - 1], is_64bit=is_64bit) == {}
    assert detail(operation, block[:4 + 12 + p], is_64bit=is_64bit) == {"MDL": hex(mdl)}


@WIDTHS
@pytest.mark.parametrize("op_value, op_text", [(1, "Read"), (2, "Write"), (0, "Write")])
def test_check_if_possible(detail, is_64bit, op_value, op_text):
    io = fs.check_if_possible_io(is_64bit, offset=-4096, length=1 << 40, operation=op_value)
    block = fs.fs_detail(is_64bit, io=io)
    assert items(detail(7, block, is_64bit=is_64bit)) == [
        ("Operation", op_text), ("Offset", "-4096"), ("Length", "1099511627776"),
    ]
    assert detail(7, block[:4 + 39], is_64bit=is_64bit) == {}


@pytest.mark.parametrize("tail, expected", [
    (u32(0xFFFFFFFF), {"EndingOffset": "4294967295"}),
    (u32(10) + b"xx", {"EndingOffset": "10"}),
    (b"\x01\x02\x03", {}),
])
def test_acquire_for_mod_write(detail, tail, expected):
    assert detail(17, fs.fs_detail(path="C:\\f", tail=tail)) == expected


# ------------------------------------------------------------ LockUnlockFile


@WIDTHS
def test_lock_file_members(detail, is_64bit):
    io = fs.lock_io(is_64bit, offset=-2, exclusive=True, fail_immediately=False)
    block = fs.fs_detail(is_64bit, sub_op=1, io=io, path="C:\\f", tail=u64(100))
    assert items(detail(37, block, is_64bit=is_64bit)) == [
        ("Exclusive", "True"), ("Offset", "-2"), ("Length", "100"), ("Fail Immediately", "False"),
    ]
    io = fs.lock_io(is_64bit, offset=5, exclusive=False, fail_immediately=True)
    block = fs.fs_detail(is_64bit, sub_op=1, io=io, tail=u64(7))
    assert items(detail(37, block, is_64bit=is_64bit)) == [
        ("Exclusive", "False"), ("Offset", "5"), ("Length", "7"), ("Fail Immediately", "True"),
    ]


@pytest.mark.parametrize("sub_op", [2, 3, 4, 0])
def test_unlock_has_offset_and_length_only(detail, sub_op):
    io = fs.lock_io(True, offset=8, exclusive=True, fail_immediately=True)
    block = fs.fs_detail(sub_op=sub_op, io=io, tail=u64(16))
    assert items(detail(37, block)) == [("Offset", "8"), ("Length", "16")]


def test_lock_short_tail_gives_length_zero(detail):
    block = fs.fs_detail(sub_op=1, io=fs.lock_io(True, offset=3, exclusive=True), tail=b"\x05" * 7)
    assert detail(37, block)["Length"] == "0"


# ------------------------------------------------------------ control codes


@WIDTHS
@pytest.mark.parametrize("operation", [33, 34])
@pytest.mark.parametrize("code, expected", [
    (0x2D1400, [("Control", "0x2d1400 (Device:0x2d Function:1280 Method: 0)")]),
    (0, [("Control", "0x0 (Device:0x0 Function:0 Method: 0)")]),
    (0xFFFFFFFF, [("Control", "0xffffffff (Device:0xffff Function:4095 Method: 3)")]),
    (0x90028, [("Control", "FSCTL_IS_VOLUME_MOUNTED")]),
    (0x4D0014, [("Control", "IOCTL_MOUNTDEV_QUERY_DEVICE_NAME")]),
    (0x9C040, [("Control", "FSCTL_SET_COMPRESSION")]),
    (0x11C017, [("Control", "FSCTL_PIPE_TRANSCEIVE"), ("WriteLength", "12"), ("ReadLength", "4096")]),
])
def test_control_code(detail, is_64bit, operation, code, expected):
    io = fs.ioctl_io(is_64bit, code, write_length=12, read_length=4096)
    assert items(detail(operation, fs.fs_detail(is_64bit, io=io), is_64bit=is_64bit)) == expected


# ----------------------------------------------------------------- security


@pytest.mark.parametrize("operation", [40, 41])
@pytest.mark.parametrize("word, expected", [
    (0x4, {"Information": "DACL"}),
    (0x7, {"Information": "Owner, Group, DACL"}),
    (0x32101, {"Information": "Owner, Access Filter, Protected DACL, Unprotected DACL, Unprotected SACL"}),
    (0x800, {}),
    (0, {}),
])
def test_security_information(detail, operation, word, expected):
    assert detail(operation, fs.fs_detail(io=fs.security_io(True, word))) == expected


def test_security_needs_sixteen_bytes_of_io_area(detail):
    block = fs.fs_detail(io=fs.security_io(False, 0x4))
    assert detail(41, block[:4 + 15], is_64bit=False) == {}
    assert detail(41, block[:4 + 16], is_64bit=False) == {"Information": "DACL"}


# ------------------------------------------------------ SetInformationFile


BASIC = fs.basic_info(FT_2022, 0, 1, FT_2022, 0x20)


@pytest.mark.parametrize("tz, zero_text", [
    (0, "1/1/1601 12:00:00 AM"),
    (3600, "1/1/1601 1:00:00 AM"),
    (-3600, "12/31/1600 11:00:00 PM"),
])
def test_set_basic_info_shows_zero_times_as_dates(detail, tz, zero_text):
    block = fs.fs_detail(sub_op=4, path="C:\\f", tail=BASIC[:36])
    d = detail(26, block, tz=tz)
    assert list(d) == ["CreationTime", "LastAccessTime", "LastWriteTime", "ChangeTime", "FileAttributes"]
    assert d["LastAccessTime"] == zero_text
    assert d["FileAttributes"] == "A"
    assert detail(26, fs.fs_detail(sub_op=4, tail=BASIC[:35])) == {}


@pytest.mark.parametrize("sub_op, key", [(19, "AllocationSize"), (20, "EndOfFile")])
def test_set_allocation_and_end_of_file(detail, sub_op, key):
    assert detail(26, fs.fs_detail(sub_op=sub_op, tail=u64(-1))) == {key: "-1"}
    assert detail(26, fs.fs_detail(sub_op=sub_op, tail=u64(1 << 62))) == {key: str(1 << 62)}
    assert detail(26, fs.fs_detail(sub_op=sub_op, tail=u64(5)[:7])) == {}


@pytest.mark.parametrize("sub_op, tail, delete", [
    (13, b"\x01", "True"),
    (13, b"\x80\x00", "True"),
    (13, b"\x00\x01", "False"),
    (13, b"", "False"),
    (64, u32(1), "True"),
    (64, u32(0x13), "True"),
    (64, u32(0x12), "False"),
    (64, b"\x01\x00\x00", "False"),   # fewer than 4 bytes
])
def test_set_disposition(detail, sub_op, tail, delete):
    assert detail(26, fs.fs_detail(sub_op=sub_op, path="C:\\f", tail=tail)) == {"Delete": delete}


# ----------------------------------------------------------- rename and link


@WIDTHS
@pytest.mark.parametrize("sub_op", [10, 65, 66, 11])
def test_rename_relative_name_joins_directory_of_path(detail, is_64bit, sub_op):
    tail = fs.rename_tail(is_64bit, "b.txt", replace=True, root=0xDEAD)
    block = fs.fs_detail(is_64bit, sub_op=sub_op, path="C:\\dir\\a.txt", tail=tail)
    assert items(detail(26, block, is_64bit=is_64bit)) == [
        ("ReplaceIfExists", "True"), ("FileName", "C:\\dir\\b.txt"),
    ]


@pytest.mark.parametrize("path, ascii, name, expected", [
    ("C:\\dir\\a.txt", False, "\\??\\D:\\new.txt", "\\??\\D:\\new.txt"),    # absolute: unchanged
    ("C:\\dir\\a.txt", True, "b.txt", "C:\\dir\\b.txt"),                     # 8-bit path
    ("C:\\d\u00e9j\u00e0\\a.txt", True, "b", "C:\\d\u00e9j\u00e0\\b"),       # 8-bit path, Latin-1
    ("a.txt", False, "b.txt", "b.txt"),                                      # path without backslash
    ("", False, "b.txt", "b.txt"),                                           # no path
    ("C:\\dir\\a.txt", False, "\0b.txt", ""),                                # first unit NUL
])
def test_rename_file_name(detail, path, ascii, name, expected):
    block = fs.fs_detail(sub_op=10, path=path, ascii=ascii, tail=fs.rename_tail(True, name))
    assert detail(26, block) == {"ReplaceIfExists": "False", "FileName": expected}


def test_rename_odd_length_drops_last_byte(detail):
    block = fs.fs_detail(sub_op=10, tail=fs.rename_tail(True, "\\ab", name_length=5))
    assert detail(26, block)["FileName"] == "\\a"


@pytest.mark.parametrize("tail", [
    fs.rename_tail(True, "b.txt", name_length=0),
    fs.rename_tail(True, "b.txt", name_length=12),            # one byte past the block
    fs.rename_tail(True, "b.txt", name_length=0xFFFFFFFF),
    fs.rename_tail(True, "")[:19],                             # length field cut short
    b"\x00",
])
def test_rename_without_usable_name_gives_replace_only(detail, tail):
    assert detail(26, fs.fs_detail(sub_op=10, path="C:\\x\\a", tail=tail)) == {"ReplaceIfExists": "False"}


def test_rename_with_empty_tail_gives_empty_object(detail):
    assert detail(26, fs.fs_detail(sub_op=10, path="C:\\x\\a")) == {}


# ------------------------------------------------------ QueryInformationFile


def test_query_basic_info(detail):
    block = fs.fs_detail(sub_op=4, path="C:\\f")
    assert items(detail(25, block, BASIC)) == [
        ("CreationTime", FT_2022_TEXT),
        ("LastAccessTime", "n/a"),
        ("LastWriteTime", "1/1/1601 12:00:00 AM"),
        ("ChangeTime", FT_2022_TEXT),
        ("FileAttributes", "A"),
    ]
    assert detail(25, block, bytes(36)) == {
        "CreationTime": "n/a", "LastAccessTime": "n/a", "LastWriteTime": "n/a",
        "ChangeTime": "n/a", "FileAttributes": "n/a",
    }
    assert detail(25, block, bytes(35)) == {}


@pytest.mark.parametrize("size, links, delete_pending, directory", [
    (24, "1", "True", "True"),
    (22, "1", "True", "True"),
    (21, "1", "True", "False"),
    (20, "1", "False", "False"),
    # the links field does not fit: the flag bytes are read from 16 and 17
    (19, "0", "True", "False"),
    (18, "0", "True", "False"),
])
def test_query_standard_info(detail, size, links, delete_pending, directory):
    record = fs.standard_info(8192, 5000, 1, 1, 1)
    assert items(detail(25, fs.fs_detail(sub_op=5), record[:size])) == [
        ("AllocationSize", "8192"),
        ("EndOfFile", "5000"),
        ("NumberOfLinks", links),
        ("DeletePending", delete_pending),
        ("Directory", directory),
    ]


def test_query_standard_info_minimum(detail):
    assert detail(25, fs.fs_detail(sub_op=5), bytes(17)) == {}


@pytest.mark.parametrize("extra, expected", [
    (fs.internal_info(0xB000000049247), {"IndexNumber": "0xb000000049247"}),
    (fs.internal_info(0), {"IndexNumber": "0x0"}),
    (fs.internal_info(1)[:7], {}),
])
def test_query_internal_info(detail, extra, expected):
    assert detail(25, fs.fs_detail(sub_op=6), extra) == expected


@pytest.mark.parametrize("extra, expected", [
    (fs.name_info("\\dir\\file.txt"), {"Name": "\\dir\\file.txt"}),
    (fs.name_info("0123456789", name_length=100), {"Name": "0123456789"}),      # length beyond the block
    (fs.name_info("0123456789", name_length=7), {"Name": "012"}),              # odd length
    (fs.name_info("ab", name_length=0xFFFFFFFF), {"Name": "ab"}),
    (fs.name_info("\0ab"), {"Name": ""}),
    (fs.name_info("0123", name_length=100)[:5], {}),                           # one byte present
    (fs.name_info("ab", name_length=1), {}),
    (fs.name_info("ab", name_length=0), {}),
    (fs.name_info(""), {}),                                                    # no bytes present
    (fs.name_info("")[:3], {}),
])
def test_query_name_info(detail, extra, expected):
    assert detail(25, fs.fs_detail(sub_op=9), extra) == expected


def test_query_all_info(detail):
    record = fs.all_info(FT_2022, 0, 0, FT_2022, 0x2021, 4096, 100)
    block = fs.fs_detail(sub_op=18, path="C:\\f")
    assert items(detail(25, block, record[:56])) == [
        ("CreationTime", FT_2022_TEXT),
        ("LastAccessTime", "n/a"),
        ("LastWriteTime", "n/a"),
        ("ChangeTime", FT_2022_TEXT),
        ("FileAttributes", "RANCI"),
        ("AllocationSize", "4096"),
        ("EndOfFile", "100"),
    ]
    assert detail(25, block, record[:55]) == {}


ALL_INFO_DIRECTORY = fs.all_info(FT_2022, 0, 0, FT_2022, 0x10, 163840, 163840, links=1, directory=1,
                                 index=0x200000001E7C5, ea_size=0, access=0x20088, position=0, mode=0,
                                 alignment=1, name="\\Users")
# (member, its text, the first byte after it)
ALL_INFO_TAIL = [
    ("NumberOfLinks", "1", 60),
    ("DeletePending", "False", 61),
    ("Directory", "True", 62),
    ("IndexNumber", "0x200000001e7c5", 72),
    ("EaSize", "0", 76),
    ("Access", "Read EA, Read Attributes, Read Control", 80),
    ("Position", "0", 88),
    ("Mode", "", 92),
    ("AlignmentRequirement", "Word", 96),
]


@pytest.mark.parametrize("size", sorted({56, 57, 59, 60, 61, 62, 63, 64, 71, 72, 75, 76, 79, 80, 87, 88, 91, 92, 95,
                                         96, len(ALL_INFO_DIRECTORY)}))
def test_query_all_info_members_end_where_the_block_ends(detail, size):
    block = fs.fs_detail(sub_op=18, path="C:\\Users")
    got = items(detail(25, block, ALL_INFO_DIRECTORY[:size]))
    assert got[:7] == [
        ("CreationTime", FT_2022_TEXT), ("LastAccessTime", "n/a"), ("LastWriteTime", "n/a"),
        ("ChangeTime", FT_2022_TEXT), ("FileAttributes", "D"), ("AllocationSize", "163840"),
        ("EndOfFile", "163840"),
    ]
    assert got[7:] == [(key, text) for key, text, end in ALL_INFO_TAIL if end <= size]


@pytest.mark.parametrize("fields, expected", [
    (dict(links=3, delete_pending=1, index=0xB000000049247, ea_size=12, access=0x80000000, position=4096,
          mode=0x20, alignment=0),
     [("NumberOfLinks", "3"), ("DeletePending", "True"), ("Directory", "False"), ("IndexNumber", "0xb000000049247"),
      ("EaSize", "12"), ("Access", "Generic Read"), ("Position", "4096"), ("Mode", "Synchronous IO Non-Alert"),
      ("AlignmentRequirement", "Byte")]),
    (dict(links=0xFFFFFFFF, position=(1 << 64) - 1, alignment=3), [("NumberOfLinks", "4294967295"),
     ("Position", "18446744073709551615"), ("AlignmentRequirement", "Long")]),
    (dict(alignment=7), [("AlignmentRequirement", "Quad")]),
    (dict(alignment=15), [("AlignmentRequirement", "Octa")]),
    (dict(alignment=31), [("AlignmentRequirement", "32-byte")]),
    (dict(alignment=63), [("AlignmentRequirement", "64-byte")]),
    (dict(alignment=127), [("AlignmentRequirement", "128-byte")]),
    (dict(alignment=255), [("AlignmentRequirement", "256-byte")]),
    (dict(alignment=511), [("AlignmentRequirement", "512-byte")]),
    (dict(alignment=2), [("AlignmentRequirement", "0x2")]),
    (dict(alignment=0xFFFFFFFF), [("AlignmentRequirement", "0xffffffff")]),
])
def test_query_all_info_member_texts(detail, fields, expected):
    got = dict(items(detail(25, fs.fs_detail(sub_op=18), fs.all_info(**fields))))
    assert [(key, got[key]) for key, _ in expected] == expected


@pytest.mark.parametrize("extra, expected", [
    (fs.attribute_tag_info(0x420, 0x9000401A), {"Attributes": "ARP", "ReparseTag": "0x9000401a"}),
    (fs.attribute_tag_info(0, 0), {"Attributes": "n/a", "ReparseTag": "0x0"}),
    (fs.attribute_tag_info(1, 1)[:7], {}),
])
def test_query_attribute_tag(detail, extra, expected):
    assert items(detail(25, fs.fs_detail(sub_op=35), extra)) == list(expected.items())


# --------------------------------------------------- QueryVolumeInformation


@pytest.mark.parametrize("record, label", [
    (fs.volume_info(FT_2022, 0x1234ABCD, "Data", supports_objects=1), "Data"),
    (fs.volume_info(FT_2022, 0x1234ABCD, "abcd", label_length=7), "abc"),             # odd length
    (fs.volume_info(FT_2022, 0x1234ABCD, "abc", label_length=6)[:18 + 5], "ab"),      # 5 bytes present
    (fs.volume_info(FT_2022, 0x1234ABCD, "abc", label_length=0x80000000), ""),
    (fs.volume_info(FT_2022, 0x1234ABCD, "abc", label_length=0), ""),
    (fs.volume_info(FT_2022, 0x1234ABCD, "abc", label_length=0x7FFFFFFF), "abc"),
    (fs.volume_info(FT_2022, 0x1234ABCD, "abc")[:18 + 1], ""),                         # one byte present
    (fs.volume_info(FT_2022, 0x1234ABCD, "")[:17], ""),                                # no label bytes
])
def test_volume_info_label(detail, record, label):
    d = detail(30, fs.fs_detail(sub_op=1), record)
    assert list(d) == ["VolumeCreationTime", "VolumeSerialNumber", "SupportsObjects", "VolumeLabel"]
    assert d["VolumeCreationTime"] == FT_2022_TEXT
    assert d["VolumeSerialNumber"] == "1234-ABCD"
    assert d["VolumeLabel"] == label


def test_volume_info_values(detail):
    d = detail(30, fs.fs_detail(sub_op=1), fs.volume_info(0, 0xAB, "", supports_objects=2), tz=-3600)
    assert d == {
        "VolumeCreationTime": "12/31/1600 11:00:00 PM",
        "VolumeSerialNumber": "0000-00AB",
        "SupportsObjects": "True",
        "VolumeLabel": "",
    }
    assert detail(30, fs.fs_detail(sub_op=1), fs.volume_info(0, 1)[:16]) == {}


def test_volume_size(detail):
    record = fs.volume_size_info(1 << 40, 12345, 8, 512)
    assert items(detail(30, fs.fs_detail(sub_op=3), record)) == [
        ("TotalAllocationUnits", str(1 << 40)),
        ("AvailableAllocationUnits", "12345"),
        ("SectorsPerAllocationUnit", "8"),
        ("BytesPerSector", "512"),
    ]
    assert detail(30, fs.fs_detail(sub_op=3), record[:23]) == {}


def test_volume_full_size(detail):
    record = fs.full_size_info(1000, 900, 800, 8, 4096)
    assert items(detail(30, fs.fs_detail(sub_op=7), record)) == [
        ("TotalAllocationUnits", "1000"),
        ("CallerAvailableAllocationUnits", "900"),
        ("ActualAvailableAllocationUnits", "800"),
        ("SectorsPerAllocationUnit", "8"),
        ("BytesPerSector", "4096"),
    ]
    assert detail(30, fs.fs_detail(sub_op=7), record[:31]) == {}


@pytest.mark.parametrize("device_type, characteristics, expected", [
    (7, 0x20, [("DeviceType", "Disk"), ("Characteristics", "Mounted")]),
    (1, 0x91, [("DeviceType", "Beep"), ("Characteristics", "Removable, Remote, Secure Open")]),
    (34, 0, [("DeviceType", "Unknown")]),
    (45, 0x100, [("DeviceType", "ACPI")]),
    (46, 0, [("DeviceType", "0x2e")]),
    (0, 0, [("DeviceType", "0x0")]),
])
def test_volume_device_info(detail, device_type, characteristics, expected):
    record = fs.device_info(device_type, characteristics)
    assert items(detail(30, fs.fs_detail(sub_op=4), record)) == expected
    assert detail(30, fs.fs_detail(sub_op=4), record[:7]) == {}


@pytest.mark.parametrize("attributes, text", [
    (0x3, "Case Preserved, Case Sensitive"),
    (0x100003, "Case Preserved, Case Sensitive, 0x100000"),
    (0x800, "0x800"),
    (0, "n/a"),
    (0x270000, "Named Streams, EFS, Object IDs, Transactions"),
    (0x800000E0, "Reparse Points, Sparse Files, Quotas, 0x80000000"),
])
def test_volume_attributes_text(detail, attributes, text):
    d = detail(30, fs.fs_detail(sub_op=5), fs.fs_attribute_info(attributes, 255, "NTFS"))
    assert items(d) == [
        ("FileSystemAttributes", text), ("MaximumComponentNameLength", "255"), ("FileSystemName", "NTFS"),
    ]


@pytest.mark.parametrize("record, expected", [
    (fs.fs_attribute_info(0, -1, ""), {"FileSystemAttributes": "n/a", "MaximumComponentNameLength": "-1"}),
    (fs.fs_attribute_info(0, 5, "NTFS", name_length=9),                     # one byte past the block
     {"FileSystemAttributes": "n/a", "MaximumComponentNameLength": "5"}),
    (fs.fs_attribute_info(0, 5, "NTFS", name_length=0xFFFFFFFF),
     {"FileSystemAttributes": "n/a", "MaximumComponentNameLength": "5"}),
    (fs.fs_attribute_info(0, 5, "NTFS", name_length=3),
     {"FileSystemAttributes": "n/a", "MaximumComponentNameLength": "5", "FileSystemName": "N"}),
    (fs.fs_attribute_info(0, 5)[:11], {}),
])
def test_volume_attributes_name(detail, record, expected):
    assert detail(30, fs.fs_detail(sub_op=5), record) == expected


# ------------------------------------------------------------ directory control


@WIDTHS
@pytest.mark.parametrize("flt, text", [
    (0x3, "FILE_NOTIFY_CHANGE_FILE_NAME, FILE_NOTIFY_CHANGE_DIR_NAME"),
    (0x880, "FILE_NOTIFY_CHANGE_STREAM_WRITE"),
    (0x80, "0x80"),
    (0, "0x0"),
])
def test_notify_change_directory(detail, is_64bit, flt, text):
    block = fs.fs_detail(is_64bit, sub_op=2, io=fs.notify_io(is_64bit, flt), path="C:\\d")
    assert detail(32, block, is_64bit=is_64bit) == {"Filter": text}


@WIDTHS
@pytest.mark.parametrize("info_class, expected", [
    (1, "FileDirectoryInformation"),
    (2, "FileFullDirectoryInformation"),
    (3, "FileBothDirectoryInformation"),
    (12, "FileNamesInformation"),
    (37, "FileIdBothDirectoryInformation"),
    (38, "FileIdFullDirectoryInformation"),
    (7, 7),
    (0, 0),
])
def test_query_directory_information_class(detail, is_64bit, info_class, expected):
    block = fs.fs_detail(is_64bit, sub_op=1, io=fs.query_directory_io(is_64bit, info_class), path="C:\\d")
    listing = fs.dir_listing(info_class, ["a", "b"]) if info_class in fs.DIR_INFO_NAME_FIELDS else b"x" * 80
    d = detail(32, block, listing, is_64bit=is_64bit)
    assert d["FileInformationClass"] == expected
    assert list(d)[1:] == (["1", "2"] if isinstance(expected, str) else [])


def qdir(info_class, filter_tail=b"", *, is_64bit=True):
    return fs.fs_detail(is_64bit, sub_op=1, io=fs.query_directory_io(is_64bit, info_class),
                        path="C:\\d", tail=filter_tail)


@pytest.mark.parametrize("info_class", sorted(fs.DIR_INFO_NAME_FIELDS))
def test_query_directory_names_at_class_position(detail, info_class):
    d = detail(32, qdir(info_class), fs.dir_listing(info_class, ["one.txt", "two.txt", "x"]))
    assert items(d)[1:] == [("1", "one.txt"), ("2", "two.txt"), ("3", "x")]


@pytest.mark.parametrize("filter_tail, expected", [
    (info_and_text("*.txt"), "*.txt"),
    (info_and_text("*", ascii=True), "*"),
    (info_and_text("a\0", ascii=True), "a"),
    (info_and_text("", count=0), None),
    (info_and_text("\0\0"), None),                      # empty after dropping NULs
    (info_and_text("*.txt", count=6), None),            # runs past the block
    (b"\x05", None),                                    # not even a whole word
])
def test_query_directory_filter(detail, filter_tail, expected):
    d = detail(32, qdir(1, filter_tail), fs.dir_listing(1, ["a"]))
    assert d.get("Filter") == expected
    assert list(d)[-1] == ("2" if expected else "1")


def test_query_directory_stops_after_six_names(detail):
    listing = fs.dir_listing(12, [f"n{i}" for i in range(8)])
    d = detail(32, qdir(12, info_and_text("*", ascii=True)), listing)
    assert items(d) == [("FileInformationClass", "FileNamesInformation"), ("Filter", "*")] + [
        (str(i + 2), f"n{i}") for i in range(6)
    ]
    assert list(detail(32, qdir(12), listing))[1:] == ["1", "2", "3", "4", "5", "6"]


def test_query_directory_entries_without_name_use_a_number(detail):
    # Empty name, a name that starts with NUL, and a zero name length.
    expected = [("FileInformationClass", "FileIdBothDirectoryInformation"), ("1", "a"), ("3", "c")]
    assert items(detail(32, qdir(37), fs.dir_listing(37, ["a", "", "c", "\0d"]))) == expected
    listing = fs.dir_listing(37, ["a", "bb", "c"], name_lengths=[None, 0, None])
    assert items(detail(32, qdir(37), listing)) == expected


def test_query_directory_unnamed_entries_do_not_count_towards_limit(detail):
    names = ["a", "", "b", "", "c", "d", "e", "f", "g"]
    d = detail(32, qdir(1), fs.dir_listing(1, names))
    assert list(d)[1:] == ["1", "3", "5", "6", "7", "8"]


def test_query_directory_walk_follows_next_entry_offsets(detail):
    # Entry 1 skips 200 bytes, over a hole, to entry 2, whose offset is 0.
    first = fs.dir_entry(12, "first", next_offset=200, pad_to=200)
    second = fs.dir_entry(12, "second")
    assert list(detail(32, qdir(12), first + second).values())[1:] == ["first", "second"]


@pytest.mark.parametrize("listing, names", [
    # next offset beyond the block ends the walk
    (fs.dir_entry(12, "a", next_offset=0xFFFFFFFF, pad_to=64) + fs.dir_entry(12, "b"), ["a"]),
    (fs.dir_entry(12, "a", next_offset=64, pad_to=64), ["a"]),
    # the next entry has fewer than 8 bytes
    (fs.dir_entry(12, "a", next_offset=64, pad_to=64) + bytes(7), ["a"]),
    # a FileNames entry needs its first 12 bytes; the name itself must fit
    (fs.dir_entry(12, "a", next_offset=16, pad_to=16) + fs.dir_entry(12, "bc")[:12], ["a"]),
    (fs.dir_entry(12, "a", next_offset=16, pad_to=16) + fs.dir_entry(12, "bc")[:15], ["a"]),
    (fs.dir_entry(12, "a", next_offset=16, pad_to=16) + fs.dir_entry(12, "bc")[:16], ["a", "bc"]),
    (fs.dir_entry(12, "ab", name_length=0xFFFFFFFF), []),
])
def test_query_directory_walk_limits(detail, listing, names):
    d = detail(32, qdir(12), listing)
    assert list(d.values())[1:] == names


def test_query_directory_other_classes_need_64_bytes_per_entry(detail):
    # A 63-byte FileDirectoryInformation entry is not read at all.
    entry = fs.dir_entry(1, "abc", next_offset=0)
    assert detail(32, qdir(1), entry[:63]) == {"FileInformationClass": "FileDirectoryInformation"}
    # A FileNames listing of 12 bytes plus the name is enough.
    assert list(detail(32, qdir(12), fs.dir_entry(12, "abc")).values())[1:] == ["abc"]


def test_query_directory_no_listing_without_extra_or_known_class(detail):
    assert detail(32, qdir(1), None) == {"FileInformationClass": "FileDirectoryInformation"}
    assert detail(32, qdir(9), fs.dir_listing(1, ["a"])) == {"FileInformationClass": 9}


# ---------------------------------------------------------------- damage


HANDLED = [
    (30, 7), (30, 4), (30, 3), (30, 5), (30, 1), (32, 1), (32, 2), (26, 4), (26, 19), (26, 20),
    (26, 10), (26, 65), (26, 66), (26, 11), (26, 13), (26, 64), (25, 4), (25, 18), (25, 5),
    (25, 6), (25, 34), (25, 9), (25, 35), (23, 0), (24, 0), (5, 0), (3, 0), (20, 0), (19, 0),
    (6, 0), (2, 0), (4, 0), (7, 0), (17, 0), (33, 0), (34, 0), (37, 1), (40, 0), (41, 0),
]


@WIDTHS
@pytest.mark.parametrize("fill", [0x00, 0xFF, 0x41])
def test_cut_and_garbled_blocks_decode(make_log, is_64bit, fill):
    # Every handled pair, with blocks and extra blocks cut at every length and
    # filled with one byte value (huge counts and offsets when 0xFF).
    w = PmlWriter(is_64bit=is_64bit)
    w.add_process(process_index=1)
    garbage = bytes([fill]) * 200
    for operation, sub_op in HANDLED:
        full = fs.fs_detail(is_64bit, sub_op=sub_op, io=garbage[:fs.io_size(is_64bit)],
                            path="C:\\a", tail=garbage[:60])
        for n in range(1, len(full) + 1):
            block = full[:n] if n % 2 else bytes([sub_op]) + garbage[:n - 1]
            extra = garbage[:(n * 7) % 130] or None
            w.add_event(process_index=1, event_class=3, operation=operation, details=block, extra=extra)
    reader = _tavik_core.VeskoReaderCore(str(make_log(w)))
    events = reader.read_events_batch(list(range(reader.event_count)), ["detail"], 0)
    assert all(isinstance(ev["detail"], dict) for ev in events)


# ------------------------------------------------------------ real captures



HANDLER_KEYS = {
    "Desired Access", "Disposition", "Options", "Attributes", "ShareMode", "AllocationSize",
    "Impersonating", "OpenResult", "SyncType", "PageProtection", "CreationTime",
    "LastAccessTime", "LastWriteTime", "ChangeTime", "EndOfFile", "FileAttributes", "Offset",
    "Length", "I/O Flags", "Priority", "MDL", "Operation", "EndingOffset", "Exclusive",
    "Fail Immediately", "Control", "WriteLength", "ReadLength", "Information", "Delete",
    "ReplaceIfExists", "FileName", "NumberOfLinks", "DeletePending", "Directory", "IndexNumber",
    "Name", "ReparseTag", "VolumeCreationTime", "VolumeSerialNumber", "SupportsObjects",
    "VolumeLabel", "TotalAllocationUnits", "AvailableAllocationUnits",
    "SectorsPerAllocationUnit", "BytesPerSector", "CallerAvailableAllocationUnits",
    "ActualAvailableAllocationUnits", "DeviceType", "Characteristics", "FileSystemAttributes",
    "MaximumComponentNameLength", "FileSystemName", "Filter", "FileInformationClass",
}


@pytest.mark.parametrize("path", real_captures())
@pytest.mark.parametrize("tz", [0, -5 * 3600])
def test_real_capture_file_system_details(path, tz):
    reader = _tavik_core.VeskoReaderCore(str(path))
    events = reader.read_events_batch(list(range(reader.event_count)), ["event_class", "detail"], tz)
    fs_events = [ev for ev in events if ev["event_class"] == "File System"]
    assert fs_events, path.name
    for ev in fs_events:
        assert isinstance(ev["detail"], dict)
        unknown = {k for k in ev["detail"] if k not in HANDLER_KEYS and not re.fullmatch(r"[1-9][0-9]*", k)}
        assert not unknown, (path.name, ev["event_index"], ev["detail"])
