"""The "detail" object of Registry events: open/create, key and value queries
and enumerations, value data of every type, set value, set information, load
and rename."""

import struct
from pathlib import Path

import _tavik_core
import pytest
from conftest import real_captures

from tavik.testing import EVENT_CLASS_REGISTRY, PmlWriter
from tavik.testing.details_registry import (
    OP_REG_CLOSE_KEY, OP_REG_CREATE_KEY, OP_REG_DELETE_KEY, OP_REG_DELETE_VALUE, OP_REG_ENUM_KEY,
    OP_REG_ENUM_VALUE, OP_REG_LOAD_KEY, OP_REG_OPEN_KEY, OP_REG_QUERY_KEY, OP_REG_QUERY_VALUE,
    OP_REG_RENAME_KEY, OP_REG_SET_INFO_KEY, OP_REG_SET_VALUE,
    REG_BINARY, REG_DWORD, REG_DWORD_BIG_ENDIAN, REG_EXPAND_SZ, REG_FULL_RESOURCE_DESCRIPTOR,
    REG_LINK, REG_MULTI_SZ, REG_NONE, REG_QWORD, REG_RESOURCE_LIST, REG_RESOURCE_REQUIREMENTS_LIST,
    REG_SZ,
    enum_key, enum_value, key_basic_info, key_cached_info, key_flags_info, key_full_info,
    key_handle_tags_info, key_name_info, key_node_info, load_key, open_disposition, open_key,
    open_result, query_key, query_value, reg_detail, reg_dword, reg_multi_sz, reg_qword, reg_sz,
    rename_key, set_info_key, set_value, value_basic_info, value_full_info, value_partial_info,
)

KEY = "HKLM\\Software\\Tavik"

TYPE_NAMES = {
    REG_NONE: "REG_NONE", REG_SZ: "REG_SZ", REG_EXPAND_SZ: "REG_EXPAND_SZ",
    REG_BINARY: "REG_BINARY", REG_DWORD: "REG_DWORD", REG_DWORD_BIG_ENDIAN: "REG_DWORD_BIG_ENDIAN",
    REG_LINK: "REG_LINK", REG_MULTI_SZ: "REG_MULTI_SZ", REG_RESOURCE_LIST: "REG_RESOURCE_LIST",
    REG_FULL_RESOURCE_DESCRIPTOR: "REG_FULL_RESOURCE_DESCRIPTOR",
    REG_RESOURCE_REQUIREMENTS_LIST: "REG_RESOURCE_REQUIREMENTS_LIST", REG_QWORD: "REG_QWORD",
}


def registry_log(operation, details, extra=None, **event):
    w = PmlWriter()
    w.add_process(process_index=1, pid=100)
    w.add_event(process_index=1, event_class=EVENT_CLASS_REGISTRY, operation=operation,
                details=details, extra=extra, **event)
    return w


def project(path, fields=("detail",), index=0):
    [ev] = _tavik_core.VeskoReaderCore(str(path)).read_events_batch([index], list(fields), 0)
    return ev


def members(make_log, operation, details, extra=None, **event):
    """The detail members of a one-event log, in order."""
    detail = project(make_log(registry_log(operation, details, extra, **event)))["detail"]
    assert isinstance(detail, dict), detail
    return list(detail.items())


def utf16_units(n, odd=False):
    """n UTF-16 'x' units, plus one stray byte when `odd`."""
    return ("x" * n).encode("utf-16-le") + (b"y" if odd else b"")


# ---------------------------------------------------------------- open / create

@pytest.mark.parametrize("operation, desired, extra, expected", [
    (OP_REG_OPEN_KEY, 0x2000000, open_result(0x20019, 2),
     [("Desired Access", "Maximum Allowed"), ("Granted Access", "Read"),
      ("Disposition", "REG_OPENED_EXISTING_KEY")]),
    # granted access only when maximum allowed was asked for and something else was granted
    (OP_REG_OPEN_KEY, 0x20019, open_result(0x20019, 2),
     [("Desired Access", "Read"), ("Disposition", "REG_OPENED_EXISTING_KEY")]),
    (OP_REG_OPEN_KEY, 0x2000000, open_result(0x2000000, 2),
     [("Desired Access", "Maximum Allowed"), ("Disposition", "REG_OPENED_EXISTING_KEY")]),
    (OP_REG_CREATE_KEY, 0x2000000, open_result(0xF003F, 1) + b"\x01\x02",
     [("Desired Access", "Maximum Allowed"), ("Granted Access", "All Access"),
      ("Disposition", "REG_CREATED_NEW_KEY")]),
    # 4 to 7 bytes hold the disposition alone
    (OP_REG_CREATE_KEY, 0x2000000, open_disposition(1),
     [("Desired Access", "Maximum Allowed"), ("Disposition", "REG_CREATED_NEW_KEY")]),
    (OP_REG_CREATE_KEY, 0x20019, open_disposition(2) + b"\xff\xff\xff",
     [("Desired Access", "Read"), ("Disposition", "REG_OPENED_EXISTING_KEY")]),
    # an unknown disposition, a 3-byte block and no block add nothing
    (OP_REG_OPEN_KEY, 0x20019, open_result(0x20019, 3), [("Desired Access", "Read")]),
    (OP_REG_OPEN_KEY, 0x20019, b"\x02\x00\x00", [("Desired Access", "Read")]),
    (OP_REG_OPEN_KEY, 0x20019, None, [("Desired Access", "Read")]),
])
def test_open_create(make_log, operation, desired, extra, expected):
    assert members(make_log, operation, open_key(KEY, desired), extra) == expected


def test_open_key_short_block_reads_access_as_zero(make_log):
    assert members(make_log, OP_REG_OPEN_KEY, reg_detail("", b"\x00\x00\x19")) == [
        ("Desired Access", "None 0x0")]


# ---------------------------------------------------------------- key query / enumeration

@pytest.mark.parametrize("info_class, extra, expected", [
    # no extra block: the length, for classes 0-7 only; above 9 nothing at all
    (2, None, [("Query", "Full"), ("Length", "7")]),
    (7, None, [("Query", "HandleTags"), ("Length", "7")]),
    (8, None, [("Query", "Trust")]),
    (9, None, [("Query", "Layer")]),
    (10, None, []),
    (12, key_full_info(1, 2), []),
    (0, key_basic_info("Sub"), [("Query", "Basic"), ("Name", "Sub")]),
    (1, key_node_info("Node", "cls"), [("Query", "Node"), ("Name", "Node")]),
    # a name longer than the record, an empty name and a record of 15 bytes show no name
    (0, key_basic_info("Sub", name_length=8), [("Query", "Basic")]),
    (0, key_basic_info(""), [("Query", "Basic")]),
    (0, key_basic_info("Sub")[:15], [("Query", "Basic")]),
    (1, key_node_info("Node")[:23], [("Query", "Node")]),
    (2, key_full_info(3, 4), [("Query", "Full"), ("SubKeys", 3), ("Values", 4)]),
    (2, key_full_info(3, 4)[:35], [("Query", "Full"), ("SubKeys", 3), ("Values", 0)]),
    (2, key_full_info(3, 4)[:27], [("Query", "Full")]),
    (4, key_cached_info(5, 6), [("Query", "Cached"), ("SubKeys", 5), ("Values", 6)]),
    (4, key_cached_info(5, 6)[:23], [("Query", "Cached"), ("SubKeys", 5), ("Values", 0)]),
    (4, key_cached_info(5, 6)[:19], [("Query", "Cached")]),
    (5, key_flags_info(0xAB), [("Query", "Flags"), ("UserFlags", "0xab")]),
    (5, b"\xab\x00", [("Query", "Flags"), ("UserFlags", "0x0")]),
    (7, key_handle_tags_info(0x400), [("Query", "HandleTags"), ("HandleTags", "0x400")]),
    (3, key_name_info("Name"), [("Query", "Name")]),
    (6, key_flags_info(1), [("Query", "Virtualization")]),
])
def test_query_key(make_log, info_class, extra, expected):
    assert members(make_log, OP_REG_QUERY_KEY, query_key(KEY, info_class, 7), extra) == expected


@pytest.mark.parametrize("info_class, extra, expected", [
    (0, None, [("Index", "3"), ("Length", "9")]),
    (0, key_basic_info("Basic"), [("Index", "3"), ("Name", "Basic")]),
    (1, key_node_info("Node", "c"), [("Index", "3"), ("Name", "Node")]),
    (3, key_name_info("Short"), [("Index", "3"), ("Name", "Short")]),
    (3, key_name_info("Short")[:3], [("Index", "3")]),
    (0, key_basic_info("Basic", name_length=0), [("Index", "3")]),
    # other classes show the length
    (2, key_full_info(1, 1), [("Index", "3"), ("Length", "9")]),
    (4, key_cached_info(1, 1), [("Index", "3"), ("Length", "9")]),
])
def test_enum_key(make_log, info_class, extra, expected):
    assert members(make_log, OP_REG_ENUM_KEY, enum_key(KEY, 3, info_class, 9), extra) == expected


# ---------------------------------------------------------------- values: partial and other records

@pytest.mark.parametrize("operation, info_class, extra, expected", [
    (OP_REG_QUERY_VALUE, 2, None, [("Length", "300")]),
    (OP_REG_ENUM_VALUE, 1, None, [("Index", "5"), ("Length", "300")]),
    # records of 1 to 11 bytes show nothing more
    (OP_REG_QUERY_VALUE, 2, bytes(11), []),
    (OP_REG_ENUM_VALUE, 1, bytes(11), [("Index", "5")]),
    # a full record of 12 to 19 bytes also stops
    (OP_REG_ENUM_VALUE, 1, bytes(19), [("Index", "5")]),
    # partial data above 192 bytes that does not reach the end of the record is hidden ...
    (OP_REG_QUERY_VALUE, 2, value_partial_info(REG_SZ, utf16_units(150), trailer=b"zz"),
     [("Type", "REG_SZ"), ("Length", "300"), ("Data", "")]),
    # ... but shown when it reaches the end, when it is REG_MULTI_SZ or at most 192 bytes
    (OP_REG_QUERY_VALUE, 2, value_partial_info(REG_SZ, utf16_units(150)),
     [("Type", "REG_SZ"), ("Length", "300"), ("Data", "x" * 150)]),
    (OP_REG_QUERY_VALUE, 2, value_partial_info(REG_MULTI_SZ, utf16_units(150), trailer=b"zz"),
     [("Type", "REG_MULTI_SZ"), ("Length", "300"), ("Data", "x" * 150)]),
    (OP_REG_QUERY_VALUE, 2, value_partial_info(REG_SZ, utf16_units(96), trailer=b"zz"),
     [("Type", "REG_SZ"), ("Length", "192"), ("Data", "x" * 96)]),
    (OP_REG_QUERY_VALUE, 2, value_partial_info(REG_SZ, utf16_units(97), trailer=b"zz"),
     [("Type", "REG_SZ"), ("Length", "194"), ("Data", "")]),
    # data length 0: no data; data cut short: a binary shows what is there
    (OP_REG_QUERY_VALUE, 2, value_partial_info(REG_SZ, b""),
     [("Type", "REG_SZ"), ("Length", "0")]),
    (OP_REG_QUERY_VALUE, 2, value_partial_info(REG_BINARY, b"\x01\x02\x03", data_length=10),
     [("Type", "REG_BINARY"), ("Length", "10"), ("Data", "010203")]),
    (OP_REG_QUERY_VALUE, 2, value_partial_info(REG_MULTI_SZ, reg_multi_sz(["a"]), data_length=10),
     [("Type", "REG_MULTI_SZ"), ("Length", "10")]),
    # unknown types write empty data; types without a rendering write none
    (OP_REG_QUERY_VALUE, 2, value_partial_info(20, b"abc"),
     [("Type", "<Unknown: 20>"), ("Length", "3"), ("Data", "")]),
    (OP_REG_QUERY_VALUE, 2, value_partial_info(REG_LINK, b"abcd"),
     [("Type", "REG_LINK"), ("Length", "4")]),
    # other classes: the query shows length and data, the enumeration the type alone
    (OP_REG_QUERY_VALUE, 0, value_partial_info(REG_DWORD, reg_dword(7)),
     [("Type", "REG_DWORD"), ("Length", "4"), ("Data", 7)]),
    (OP_REG_ENUM_VALUE, 0, value_basic_info("Val", REG_DWORD), [("Index", "5"), ("Type", "REG_DWORD")]),
    (OP_REG_ENUM_VALUE, 2, value_partial_info(REG_DWORD, reg_dword(7)),
     [("Index", "5"), ("Type", "REG_DWORD"), ("Length", "4"), ("Data", 7)]),
])
def test_value_records(make_log, operation, info_class, extra, expected):
    details = (query_value(KEY, info_class, 300) if operation == OP_REG_QUERY_VALUE
               else enum_value(KEY, 5, info_class, 300))
    assert members(make_log, operation, details, extra) == expected


# ---------------------------------------------------------------- values: full records, show/hide

def full_value_members(make_log, operation, value_type, data, *, tail=b"", path=KEY, name="V",
                       index=5, **record):
    details = (query_value(path, 1, 512) if operation == OP_REG_QUERY_VALUE
               else enum_value(path, index, 1, 512))
    return members(make_log, operation, details, value_full_info(name, value_type, data,
                                                                 trailer=tail, **record))


def value_data(value_type, length):
    """`length` bytes of data: bytes 0, 1, 2... for REG_BINARY, entries "xxxx"
    for REG_MULTI_SZ, 'x' units (and a stray odd byte) for the string types."""
    if value_type == REG_BINARY:
        return bytes(range(256))[:length]
    if value_type == REG_MULTI_SZ:
        return ("xxxx\0" * length).encode("utf-16-le")[:length]
    return utf16_units(length // 2, length % 2)


def shown_text(value_type, data):
    if value_type == REG_BINARY:
        return data.hex()
    text = data[: len(data) // 2 * 2].decode("utf-16-le")
    if value_type == REG_MULTI_SZ:
        return ", ".join(e for e in text.split("\0") if e)
    return text


TRAILER = b"\x00\x00\x00\x00"
Q, E = OP_REG_QUERY_VALUE, OP_REG_ENUM_VALUE


@pytest.mark.parametrize("operation, value_type, length, tail, path, shown", [
    # 128 bytes or exact: shown
    (Q, REG_BINARY, 128, TRAILER, KEY, True),
    (Q, REG_BINARY, 129, TRAILER, KEY, False),
    (Q, REG_BINARY, 129, b"", KEY, True),
    (E, REG_BINARY, 128, TRAILER, KEY, True),
    (E, REG_BINARY, 129, TRAILER, KEY, False),
    (E, REG_SZ, 200, b"", KEY, True),
    # REG_EXPAND_SZ followed by exactly two 0xFF bytes is hidden
    (Q, REG_EXPAND_SZ, 100, b"\xff\xff", KEY, False),
    (Q, REG_EXPAND_SZ, 100, b"\xff\xfe", KEY, True),
    (Q, REG_EXPAND_SZ, 100, b"\xff\xff\xff", KEY, True),
    (Q, REG_SZ, 100, b"\xff\xff", KEY, True),
    (Q, REG_EXPAND_SZ, 200, b"", KEY, True),
    (E, REG_EXPAND_SZ, 100, b"\xff\xff", KEY, False),
    (E, REG_EXPAND_SZ, 100, TRAILER, KEY, True),
    # enumerated REG_EXPAND_SZ: threshold 128, or 80 under .default or when exact
    (E, REG_EXPAND_SZ, 128, TRAILER, KEY, True),
    (E, REG_EXPAND_SZ, 129, TRAILER, KEY, False),
    (E, REG_EXPAND_SZ, 80, TRAILER, "HKU\\.DEFAULT\\Environment", True),
    (E, REG_EXPAND_SZ, 81, TRAILER, "HKU\\.DEFAULT\\Environment", False),
    (E, REG_EXPAND_SZ, 81, TRAILER, "HKU\\.Default", False),
    (E, REG_EXPAND_SZ, 80, b"", KEY, True),
    (E, REG_EXPAND_SZ, 81, b"", KEY, False),
    # enumerated REG_MULTI_SZ is always shown
    (E, REG_MULTI_SZ, 300, TRAILER, KEY, True),
    (Q, REG_MULTI_SZ, 300, TRAILER, KEY, False),
])
def test_full_value_show_rules(make_log, operation, value_type, length, tail, path, shown):
    data = value_data(value_type, length)
    got = full_value_members(make_log, operation, value_type, data, tail=tail, path=path)
    if operation == E:
        assert got[0] == ("Index", "5")
        got = got[2:]  # the name has its own rule
    assert got == [("Type", TYPE_NAMES[value_type]), ("Length", str(length)),
                   ("Data", shown_text(value_type, data) if shown else "")]


@pytest.mark.parametrize("record, extra_size", [
    (value_full_info("V", REG_BINARY, b""), None),
    # data placed at the end of the record, or past a block cut short
    (value_full_info("V", REG_BINARY, b"", data_length=4, data_offset=24), None),
    (value_full_info("V", REG_BINARY, bytes(8), data_offset=40), 40),
])
def test_full_value_without_data_is_hidden(make_log, record, extra_size):
    got = members(make_log, Q, query_value(KEY, 1), record,
                  **({} if extra_size is None else {"extra_size": extra_size}))
    assert got[-1] == ("Data", "")


def test_full_value_enumerated_multi_sz_uses_entry_limit(make_log):
    data = reg_multi_sz(["a", "x" * 48, "y" * 49, "b"])
    q = full_value_members(make_log, Q, REG_MULTI_SZ, data)
    e = full_value_members(make_log, E, REG_MULTI_SZ, data)
    assert q[-1] == ("Data", "a, " + "x" * 48 + ", " + "y" * 49 + ", b")
    assert e[-1] == ("Data", "a, " + "x" * 48 + ", , b")


def test_full_value_data_window_reaches_past_the_block(make_log):
    # The record claims 100 bytes of data at 32 but the block ends at 60: the
    # shown window is X - 24 = 36 bytes long, 8 of them after the block.
    data = bytes(range(100, 200))
    record = value_full_info("Value", REG_BINARY, data)
    assert struct.unpack_from("<I", record, 8)[0] == 32
    got = members(make_log, Q, query_value(KEY, 1), record, extra_size=60)
    assert got == [("Type", "REG_BINARY"), ("Length", "100"), ("Data", data[:36].hex())]


def test_full_value_data_window_stops_at_end_of_file(make_log):
    # A block at the very end of the file: 10 of the claimed 100 data bytes exist.
    data = bytes(range(1, 11))
    w = registry_log(Q, query_value(KEY, 1))
    img = w.build()
    record = value_full_info("Value", REG_BINARY, data, data_length=100)
    pos = img.append(struct.pack("<H", len(record)) + record)
    img.set_u32(img.event_offset(0) + 48, pos - img.event_offset(0))
    assert project(make_log(img))["detail"] == {"Type": "REG_BINARY", "Length": "100",
                                                 "Data": data.hex()}


# ---------------------------------------------------------------- enumerated value names

@pytest.mark.parametrize("value_type, data, tail, index, name, written", [
    # REG_SZ of 300 bytes, hidden: overhead 6 + 1 + 3 + 41 leaves 149 bytes
    (REG_SZ, utf16_units(150), TRAILER, 5, "n" * 149, True),
    (REG_SZ, utf16_units(150), TRAILER, 5, "n" * 150, False),
    (REG_SZ, utf16_units(150), TRAILER, 10, "n" * 149, False),
    # shown REG_BINARY of 10 bytes is estimated at 30: 10 + 1 + 2 + 41 + 30 leaves 116
    (REG_BINARY, bytes(10), b"", 5, "n" * 116, True),
    (REG_BINARY, bytes(10), b"", 5, "n" * 117, False),
    # shown REG_DWORD is estimated at 10: 9 + 1 + 1 + 41 + 10 leaves 138
    (REG_DWORD, reg_dword(1), b"", 5, "n" * 138, True),
    (REG_DWORD, reg_dword(1), b"", 5, "n" * 139, False),
    # REG_MULTI_SZ names are limited to 80 bytes of text
    (REG_MULTI_SZ, reg_multi_sz(["a"]), b"", 5, "n" * 80, True),
    (REG_MULTI_SZ, reg_multi_sz(["a"]), b"", 5, "n" * 81, False),
    (REG_MULTI_SZ, reg_multi_sz(["a"]), b"", 5, "\u20ac" * 27, False),
])
def test_enum_value_name_length_rule(make_log, value_type, data, tail, index, name, written):
    got = full_value_members(make_log, E, value_type, data, tail=tail, name=name, index=index)
    assert got[:2] == [("Index", str(index)), ("Name", name if written else "")]


@pytest.mark.parametrize("record", [
    dict(name_length=0),
    dict(name_length=200),  # runs past the record
])
def test_enum_value_name_not_available(make_log, record):
    got = full_value_members(make_log, E, REG_DWORD, reg_dword(3), name="Val", **record)
    assert got[:2] == [("Index", "5"), ("Name", "")]


# ---------------------------------------------------------------- value data rendering

@pytest.mark.parametrize("value_type, data, expected", [
    (REG_DWORD, reg_dword(0xFFFFFFFF), [("Data", 4294967295)]),
    (REG_DWORD, b"\x01\x02\x03", [("Data", "")]),
    (REG_QWORD, reg_qword(5), [("Data", "")]),
    (REG_QWORD, reg_dword(5), [("Data", "")]),
    (REG_SZ, reg_sz("hello"), [("Data", "hello")]),
    (REG_EXPAND_SZ, reg_sz("%SystemRoot%\\x"), [("Data", "%SystemRoot%\\x")]),
    (REG_SZ, reg_sz("ab\0cd"), [("Data", "ab")]),
    (REG_SZ, reg_sz("ab") + b"\0\0\0\0", [("Data", "ab")]),
    (REG_SZ, reg_sz("\ud800x"), [("Data", "\ud800x")]),
    (REG_SZ, reg_sz("h\u00e9\U0001f600"), [("Data", "h\u00e9\U0001f600")]),
    (REG_BINARY, b"\x0a\xff", [("Data", "0aff")]),
    (REG_MULTI_SZ, reg_multi_sz(["a", "", "b", "", ""], terminate=False), [("Data", "a, , b")]),
    (REG_MULTI_SZ, reg_multi_sz(["a", "b", "", ""], terminate=False), [("Data", "a, b")]),
    (REG_MULTI_SZ, reg_multi_sz(["", "a"]), [("Data", "a")]),
    (REG_MULTI_SZ, reg_sz("a") + reg_sz("b", terminate=False), [("Data", "a, b")]),
    (REG_MULTI_SZ, b"\0\0", [("Data", "")]),
    # set-value data that renders nothing is written empty
    (REG_NONE, b"\x01", [("Data", "")]),
    (REG_DWORD_BIG_ENDIAN, reg_dword(1), [("Data", "")]),
    (REG_RESOURCE_LIST, b"ab", [("Data", "")]),
    (REG_FULL_RESOURCE_DESCRIPTOR, b"ab", [("Data", "")]),
    (REG_RESOURCE_REQUIREMENTS_LIST, b"ab", [("Data", "")]),
    (REG_LINK, reg_sz("x"), [("Data", "")]),
    (REG_SZ, b"", []),
    # an unknown type shows no data at all
    (20, b"abcd", []),
])
@pytest.mark.parametrize("in_block", [True, False], ids=["in-block", "extra"])
def test_set_value_data(make_log, value_type, data, expected, in_block):
    type_text = TYPE_NAMES.get(value_type, f"<Unknown: {value_type}>")
    details = set_value(KEY, value_type, data, in_block=in_block)
    got = members(make_log, OP_REG_SET_VALUE, details, None if in_block or not data else data)
    assert got == [("Type", type_text), ("Length", str(len(data)))] + expected


@pytest.mark.parametrize("details, extra, expected", [
    # captured bytes below the data length limit what is rendered
    (set_value(KEY, REG_SZ, reg_sz("hello"), captured=4), None, [("Data", "he")]),
    (set_value(KEY, REG_BINARY, b"\x01\x02\x03", captured=200, in_block=False),
     b"\x01\x02\x03\x04", [("Data", "010203")]),
    # data missing from the block
    (set_value(KEY, REG_SZ, b"", data_length=12, captured=12), None, [("Data", "")]),
    (set_value(KEY, REG_SZ, reg_sz("hello")[:4], data_length=12, captured=12), None, [("Data", "")]),
    (set_value(KEY, REG_BINARY, b"\xab", data_length=4, captured=4), None, [("Data", "ab")]),
    # nothing captured
    (set_value(KEY, REG_DWORD, reg_dword(1), captured=0), None, [("Data", "")]),
    # the data follows an 8-bit key path
    (set_value(KEY, REG_DWORD, reg_dword(9), ascii=True), None, [("Data", 9)]),
])
def test_set_value_sources(make_log, details, extra, expected):
    got = members(make_log, OP_REG_SET_VALUE, details, extra)
    assert got[2:] == expected


def test_set_value_multi_sz_needs_all_captured_bytes(make_log):
    details = set_value(KEY, REG_MULTI_SZ, reg_multi_sz(["abc"]), captured=6)
    assert members(make_log, OP_REG_SET_VALUE, details) == [
        ("Type", "REG_MULTI_SZ"), ("Length", "10"), ("Data", "abc")]
    details = set_value(KEY, REG_MULTI_SZ, reg_multi_sz(["abc"])[:6], data_length=10, captured=10)
    assert members(make_log, OP_REG_SET_VALUE, details) == [
        ("Type", "REG_MULTI_SZ"), ("Length", "10"), ("Data", "")]


# ---------------------------------------------------------------- set information

# The first bytes of the two RegSetInfoKey blocks of a real capture, both shown
# by the capture tool as class KeySetHandleTagsInformation, length 0.
REAL_SET_INFO_1 = bytes.fromhex("04 80 ff ff 05 00 00 00 04 00 00 00 00 00 70 22 48 4b 4c 4d")
REAL_SET_INFO_2 = (bytes.fromhex("24 80 d3 01 05 00 00 00 04 00 00 00 00 00 00 00 48 4b 43 55")
                   + b"\\Software\\Classes\\Local Settings")


@pytest.mark.parametrize("details, path", [
    (REAL_SET_INFO_1, "HKLM"),
    (REAL_SET_INFO_2, "HKCU\\Software\\Classes\\Local Settings"),
])
def test_set_info_key_real_layout(make_log, details, path):
    ev = project(make_log(registry_log(OP_REG_SET_INFO_KEY, details)), ["path", "detail"])
    assert ev["path"] == path
    assert list(ev["detail"].items()) == [
        ("KeySetInformationClass", "KeySetHandleTagsInformation"), ("Length", 0)]


@pytest.mark.parametrize("info_class, length, value, extra, expected", [
    (0, 8, b"", reg_qword(132000000000000000), [("LastWriteTime", 132000000000000000)]),
    (0, 8, b"", reg_dword(7), [("LastWriteTime", 0)]),
    (1, 4, b"", reg_dword(3), [("Wow64Flags", 3)]),
    (5, 4, b"", reg_dword(0x1F), [("HandleTags", 31)]),
    (5, 4, b"\x05", None, [("HandleTags", 0)]),
    # the value after the key path when there is no extra block
    (5, 4, reg_dword(6), None, [("HandleTags", 6)]),
    (0, 8, reg_qword(1 << 40), None, [("LastWriteTime", 1 << 40)]),
    # nothing after the path, length 0 or an unnamed class: no value member
    (5, 4, b"", None, []),
    (5, 0, b"", reg_dword(6), []),
    (9, 4, b"", reg_dword(6), []),
])
def test_set_info_key(make_log, info_class, length, value, extra, expected):
    names = {0: "KeyWriteTimeInformation", 1: "KeyWow64FlagsInformation",
             5: "KeySetHandleTagsInformation"}
    details = set_info_key(KEY, info_class, length, value, word8=0x77)
    assert members(make_log, OP_REG_SET_INFO_KEY, details, extra) == [
        ("KeySetInformationClass", names.get(info_class, "<Unknown>")), ("Length", length)] + expected


# ---------------------------------------------------------------- load / rename

@pytest.mark.parametrize("operation, details, expected", [
    (OP_REG_LOAD_KEY, load_key(KEY, "C:\\Users\\u\\NTUSER.DAT"),
     [("Hive Path", "C:\\Users\\u\\NTUSER.DAT")]),
    (OP_REG_LOAD_KEY, load_key(KEY, "C:\\hive", ascii=True), [("Hive Path", "C:\\hive")]),
    (OP_REG_RENAME_KEY, rename_key(KEY, b"N\xe4me", second_ascii=True), [("New Name", "N\u00e4me")]),
    (OP_REG_RENAME_KEY, rename_key(KEY, "Neu\u00df", ascii=True), [("New Name", "Neu\u00df")]),
    (OP_REG_RENAME_KEY, rename_key(KEY, ""), []),
    (OP_REG_RENAME_KEY, rename_key(KEY, "New", second_count=4), []),
    (OP_REG_LOAD_KEY, load_key(KEY, "C:\\h", count=200), []),
])
def test_load_and_rename_key(make_log, operation, details, expected):
    assert members(make_log, operation, details) == expected


@pytest.mark.parametrize("operation", [
    OP_REG_CLOSE_KEY, OP_REG_DELETE_KEY, OP_REG_DELETE_VALUE, 11, 13, 15, 16, 17, 20, 0xFFFF,
])
def test_operations_without_details(make_log, operation):
    assert members(make_log, operation, reg_detail(KEY, bytes(16), bytes(16)), reg_dword(1)) == []


# ---------------------------------------------------------------- real captures

@pytest.mark.parametrize("path", real_captures())
def test_real_capture_registry_events_decode(path):
    name = path.name
    reader = _tavik_core.VeskoReaderCore(str(path))
    events = reader.read_events_batch(list(range(reader.event_count)), ["event_class", "detail"], 0)
    registry = [ev for ev in events if ev["event_class"] == "Registry"]
    if not registry:
        pytest.skip(f"{name} holds no registry events")
    bad = [ev for ev in registry if not isinstance(ev["detail"], dict)]
    assert not bad
