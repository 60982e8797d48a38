"""The "path" of an event: registry keys, file paths (with directory-query
names), process image paths and network endpoints, for both pointer widths;
and the resolved fields of every event of the real captures."""

import re
from pathlib import Path

import pytest

import _tavik_core
from conftest import real_captures
from tavik.testing import (
    EVENT_CLASS_FILE_SYSTEM,
    EVENT_CLASS_NETWORK,
    EVENT_CLASS_PROCESS,
    EVENT_CLASS_PROFILING,
    EVENT_CLASS_REGISTRY,
    PmlWriter,
)
from tavik.testing.details_common import REGISTRY_SKIP_BYTES, info_and_text, registry_path_detail
from tavik.testing.details_fs import fs_detail
from tavik.testing.details_network import addr16, network
from tavik.testing.details_process import (
    OP_LOAD_IMAGE,
    OP_PROCESS_CREATE,
    OP_PROCESS_DEFINED,
    OP_PROCESS_EXIT,
    OP_PROCESS_START,
    OP_THREAD_CREATE,
    load_image,
    process_create,
    process_exit,
    process_start,
    thread_create,
)

OP_QUERY_INFORMATION_FILE = 25
OP_DIRECTORY_CONTROL = 32
WIDTHS = pytest.mark.parametrize("is_64bit", [False, True], ids=["32bit", "64bit"])


def new_writer(is_64bit=True):
    w = PmlWriter(is_64bit=is_64bit)
    w.add_process(process_index=1)  # a log needs a non-empty process table
    return w


def paths(make_log, w, field="path"):
    r = _tavik_core.VeskoReaderCore(str(make_log(w)))
    return [e[field] for e in r.read_events_batch(list(range(r.event_count)), [field], 0)]


def one_path(make_log, *, is_64bit=True, **event):
    w = new_writer(is_64bit)
    w.add_event(**event)
    return paths(make_log, w)[0]


# -- registry -----------------------------------------------------------------


@pytest.mark.parametrize("operation", range(len(REGISTRY_SKIP_BYTES) + 2))
def test_registry_path_follows_the_skip_bytes_of_its_operation(make_log, operation):
    # Skip bytes filled with 'A' so that a wrong skip shows as extra characters.
    details = registry_path_detail(operation, "HKLM\\Software\\Vendor", skip_fill=0x41)
    path = one_path(make_log, event_class=EVENT_CLASS_REGISTRY, operation=operation, details=details)
    assert path == "HKLM\\Software\\Vendor"


@pytest.mark.parametrize(
    "details, expected",
    [
        (registry_path_detail(5, "HKCU\\Run", ascii=True), "HKCU\\Run"),
        (registry_path_detail(5, "HKCU\\Run", nuls=2), "HKCU\\Run"),
        (registry_path_detail(5, b"HKCU\\caf\xe9", ascii=True), "HKCU\\caf\u00e9"),  # Latin-1
        (registry_path_detail(5, "HKCU\\Run", count=0), ""),
        (registry_path_detail(5, "HKCU\\Run", count=9), ""),  # one character past the block
        (b"\x01", ""),  # below the 2-byte minimum
    ],
    ids=["8bit", "trailing-nuls", "latin1", "count-0", "past-block", "1-byte-block"],
)
def test_registry_path_texts(make_log, details, expected):
    assert one_path(make_log, event_class=EVENT_CLASS_REGISTRY, operation=5, details=details) == expected


def test_registry_query_value_path_starts_12_bytes_in(make_log):
    details = b"\x04\x00" + b"\xff" * 10 + "HKCU".encode("utf-16-le")
    assert one_path(make_log, event_class=EVENT_CLASS_REGISTRY, operation=5, details=details) == "HKCU"


# -- file system ----------------------------------------------------------------


@WIDTHS
@pytest.mark.parametrize(
    "text, options, expected",
    [
        ("C:\\Temp\\a.txt", {}, "C:\\Temp\\a.txt"),
        ("C:\\Temp\\a.txt", {"ascii": True}, "C:\\Temp\\a.txt"),
        ("C:\\x\0\0", {"ascii": True}, "C:\\x"),  # counted trailing NULs are dropped
        ("C:\\x\0", {}, "C:\\x"),
        (b"C:\\\xe9t\xe9", {"ascii": True}, "C:\\\u00e9t\u00e9"),
        ("C:\\\u65e5\u672c", {}, "C:\\\u65e5\u672c"),
        ("C:\\\udc00x", {}, "C:\\\udc00x"),  # lone surrogate comes back as it was
        ("C:\\x", {"path_count": 0}, ""),
        ("C:\\x", {"path_count": 5}, ""),  # one UTF-16 unit past the block
        ("C:\\x", {"ascii": True, "path_count": 5}, ""),  # one byte past the block
    ],
    ids=["utf16", "8bit", "8bit-nuls", "utf16-nul", "latin1", "cjk", "surrogate", "count-0",
         "utf16-past", "8bit-past"],
)
def test_filesystem_path(make_log, is_64bit, text, options, expected):
    details = fs_detail(is_64bit, path=text, **options)
    path = one_path(make_log, is_64bit=is_64bit, event_class=EVENT_CLASS_FILE_SYSTEM, operation=20, details=details)
    assert path == expected


@WIDTHS
def test_filesystem_block_shorter_than_path_header_has_no_path(make_log, is_64bit):
    pv = 8 if is_64bit else 4
    details = fs_detail(is_64bit, path="C:\\x", ascii=True)
    assert one_path(make_log, is_64bit=is_64bit, event_class=EVENT_CLASS_FILE_SYSTEM, operation=20,
                    details=details[: 5 * pv + 27]) == ""  # word present, block ends 1 byte before the path


@WIDTHS
@pytest.mark.parametrize(
    "operation, sub_op, path, path_opts, name_field, expected",
    [
        (OP_DIRECTORY_CONTROL, 1, "C:\\Temp", {}, info_and_text("*.txt"), "C:\\Temp\\*.txt"),
        (OP_DIRECTORY_CONTROL, 1, "C:\\", {}, info_and_text("*"), "C:\\*"),
        (OP_DIRECTORY_CONTROL, 1, "C:\\Temp", {"ascii": True}, info_and_text("a.txt", ascii=True), "C:\\Temp\\a.txt"),
        # The name follows the counted path, trailing NULs included.
        (OP_DIRECTORY_CONTROL, 1, "C:\\Temp\0", {}, info_and_text("b"), "C:\\Temp\\b"),
        (OP_DIRECTORY_CONTROL, 1, "C:\\Temp\0\0\0", {"ascii": True}, info_and_text("b"), "C:\\Temp\\b"),
        (OP_DIRECTORY_CONTROL, 1, "C:\\Temp", {}, info_and_text("", nuls=1), "C:\\Temp"),
        (OP_DIRECTORY_CONTROL, 1, "C:\\Temp", {}, info_and_text("x", count=0), "C:\\Temp"),
        (OP_DIRECTORY_CONTROL, 1, "C:\\Temp", {}, info_and_text("xyz", count=4), "C:\\Temp"),
        (OP_DIRECTORY_CONTROL, 1, "C:\\Temp", {}, b"\x01", "C:\\Temp"),  # no room for the word
        (OP_DIRECTORY_CONTROL, 2, "C:\\Temp", {}, info_and_text("*.txt"), "C:\\Temp"),
        (OP_QUERY_INFORMATION_FILE, 1, "C:\\Temp", {}, info_and_text("*.txt"), "C:\\Temp"),
    ],
    ids=["pattern", "root-backslash", "8bit", "after-nul", "after-8bit-nuls", "empty-name",
         "count-0", "name-past-block", "short-word", "notify-change", "not-dircontrol"],
)
def test_directory_query_appends_the_queried_name(
    make_log, is_64bit, operation, sub_op, path, path_opts, name_field, expected
):
    details = fs_detail(is_64bit, sub_op=sub_op, path=path, tail=name_field, **path_opts)
    assert one_path(make_log, is_64bit=is_64bit, event_class=EVENT_CLASS_FILE_SYSTEM, operation=operation,
                    details=details) == expected


# -- process --------------------------------------------------------------------


@pytest.mark.parametrize("operation", [OP_PROCESS_DEFINED, OP_PROCESS_CREATE])
@pytest.mark.parametrize(
    "options",
    [
        {},
        {"field_a": b"\xaa" * 3, "field_b": b"\xbb" * 5},
        {"field_a": b"\xaa" * 255, "field_b": b"\xbb" * 255, "ascii_image": True},
        {"ascii_image": True, "image_nuls": 2},
    ],
    ids=["plain", "variable-fields", "max-fields-8bit", "8bit-nuls"],
)
def test_process_create_path_follows_the_variable_fields(make_log, operation, options):
    details = process_create(4660, "C:\\Windows\\notepad.exe", "notepad.exe x.txt", **options)
    path = one_path(make_log, event_class=EVENT_CLASS_PROCESS, operation=operation, details=details)
    assert path == "C:\\Windows\\notepad.exe"


def test_process_create_block_below_52_bytes_has_no_path(make_log):
    details = process_create(1, "", image_count=2)[:51]
    assert one_path(make_log, event_class=EVENT_CLASS_PROCESS, operation=OP_PROCESS_CREATE, details=details) == ""


@WIDTHS
@pytest.mark.parametrize("ascii", [False, True], ids=["utf16", "8bit"])
def test_load_image_path_after_pointer_sized_base(make_log, is_64bit, ascii):
    pv = 8 if is_64bit else 4
    text = "C:\\Windows\\System32\\ntdll.dll"
    details = load_image(pv, 0x400000, 0x1000, text, ascii=ascii)
    # Word at P+4, characters from P+8.
    assert details[pv + 4 : pv + 6] == (len(text) | (0x8000 if ascii else 0)).to_bytes(2, "little")
    assert details[pv + 8 :] == text.encode("latin-1" if ascii else "utf-16-le")
    path = one_path(make_log, is_64bit=is_64bit, event_class=EVENT_CLASS_PROCESS, operation=OP_LOAD_IMAGE,
                    details=details)
    assert path == text


@WIDTHS
def test_load_image_block_below_path_start_has_no_path(make_log, is_64bit):
    pv = 8 if is_64bit else 4
    details = load_image(pv, 1, 2, "", count=1)  # word says 1 char, block ends at P+8
    assert len(details) == pv + 8
    assert one_path(make_log, is_64bit=is_64bit, event_class=EVENT_CLASS_PROCESS, operation=OP_LOAD_IMAGE,
                    details=details[:-1]) == ""


@pytest.mark.parametrize(
    "event_class, operation, details",
    [
        (EVENT_CLASS_PROCESS, OP_PROCESS_EXIT, process_exit(0)),
        (EVENT_CLASS_PROCESS, OP_THREAD_CREATE, thread_create(8)),
        (EVENT_CLASS_PROCESS, OP_PROCESS_START, process_start(4, "C:\\a.exe", "C:\\")),
        (EVENT_CLASS_PROFILING, 0, bytes(60)),
        (0, 0, registry_path_detail(0, "HKLM")),
        (6, 0, registry_path_detail(0, "HKLM")),
    ],
    ids=["process-exit", "thread-create", "process-start", "profiling", "class-0", "class-6"],
)
def test_events_without_a_path(make_log, event_class, operation, details):
    assert one_path(make_log, event_class=event_class, operation=operation, details=details) == ""


# -- missing or cut detail blocks --------------------------------------------------------------


BLOCKS = [
    (EVENT_CLASS_REGISTRY, 0, registry_path_detail(0, "HKLM\\X")),
    (EVENT_CLASS_FILE_SYSTEM, 20, fs_detail(True, path="C:\\x")),
    (EVENT_CLASS_PROCESS, OP_LOAD_IMAGE, load_image(8, 1, 2, "C:\\x.dll")),
    (EVENT_CLASS_NETWORK, 2, network()),
]


@pytest.mark.parametrize("event_class, operation, details", BLOCKS, ids=["reg", "fs", "image", "net"])
def test_no_path_without_a_whole_detail_block(make_log, event_class, operation, details):
    w = new_writer()
    for _ in range(3):
        w.add_event(event_class=event_class, operation=operation, details=details)
    img = w.build()
    img.set_u32(img.event_offset(0) + 44, 0)  # details_size 0
    # The blocks of events 1 and 2 are stretched to end at the end of the file, then one byte past it.
    for i, extra in ((1, 0), (2, 1)):
        img.set_u32(img.event_offset(i) + 44, len(img.data) - img.detail_offset(i) + extra)
    assert [p != "" for p in paths(make_log, img)] == [False, True, False]


# -- network ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "src, dst, expected",
    [
        ("10.0.0.5", "10.0.0.9", "10.0.0.5:49152 -> 10.0.0.9:443"),
        ("255.0.1.200", "0.0.0.0", "255.0.1.200:49152 -> 0.0.0.0:443"),
        ("::1", "fe80::1:abcd", "0000:0000:0000:0000:0000:0000:0000:0001:49152 -> "
                                "fe80:0000:0000:0000:0000:0000:0001:abcd:443"),
        ("10.0.0.5", "2001:db8::ff", "10.0.0.5:49152 -> 2001:0db8:0000:0000:0000:0000:0000:00ff:443"),
    ],
    ids=["ipv4", "ipv4-edges", "ipv6", "mixed"],
)
def test_network_endpoints_numeric(make_log, src, dst, expected):
    assert one_path(make_log, event_class=EVENT_CLASS_NETWORK, operation=2, details=network(src, 49152, dst, 443)) \
        == expected


def test_network_ipv4_flag_reads_only_four_address_bytes(make_log):
    # The same 16 bytes read as IPv6 when the family flag is clear.
    raw = bytes([192, 168, 1, 2]) + bytes(range(1, 13))
    details = network(raw, 1, raw, 2, flags=0x1)
    assert one_path(make_log, event_class=EVENT_CLASS_NETWORK, operation=2, details=details) == (
        "192.168.1.2:1 -> c0a8:0102:0102:0304:0506:0708:090a:0b0c:2"
    )


@pytest.mark.parametrize("size, expected_empty", [(43, True), (44, False)])
def test_network_block_needs_44_bytes(make_log, size, expected_empty):
    w = new_writer()
    w.add_host(addr16("10.0.0.5"), "myhost")
    w.add_event(event_class=EVENT_CLASS_NETWORK, operation=2, details=network()[:size])
    assert (paths(make_log, w)[0] == "") is expected_empty


def resolved_writer(*, tcp, hosts=(), ports=()):
    w = new_writer()
    for addr, name in hosts:
        w.add_host(addr16(addr), name)
    for port, is_tcp, name in ports:
        w.add_port(port, is_tcp, name)
    w.add_event(event_class=EVENT_CLASS_NETWORK, operation=2, details=network("10.0.0.5", 49152, "::1", 443, tcp=tcp))
    return w


LOOPBACK6 = "0000:0000:0000:0000:0000:0000:0000:0001"


@pytest.mark.parametrize(
    "tcp, hosts, ports, expected",
    [
        (True, [("10.0.0.5", "myhost"), ("::1", "fileserver")], [(443, True, "https")],
         "myhost:49152 -> fileserver:https"),
        (True, [("::1", "fileserver")], [], "10.0.0.5:49152 -> fileserver:443"),
        (True, [("10.0.0.5", ""), ("10.0.0.9", "other")], [(49152, True, "eph")],
         f"10.0.0.5:eph -> {LOOPBACK6}:443"),
        # Port names are keyed by protocol: a TCP name does not name a UDP port.
        (False, [], [(443, True, "https")], f"10.0.0.5:49152 -> {LOOPBACK6}:443"),
        (False, [], [(443, True, "https"), (443, False, "quic")], f"10.0.0.5:49152 -> {LOOPBACK6}:quic"),
        (True, [], [(443, False, "quic")], f"10.0.0.5:49152 -> {LOOPBACK6}:443"),
    ],
    ids=["both-named", "one-host", "empty-host-name", "udp-no-name", "udp-named", "tcp-udp-only"],
)
def test_network_endpoints_resolved_in_a_batch(make_log, tcp, hosts, ports, expected):
    assert paths(make_log, resolved_writer(tcp=tcp, hosts=hosts, ports=ports)) == [expected]


# -- real captures ---------------------------------------------------------------------

WINDOWS_PATH = re.compile(r"^(?:[A-Za-z]:\\|\\)[^\x00-\x1f\ufffd]*$")


@pytest.mark.parametrize("path", real_captures())
def test_real_capture_projects_resolved_fields(path):
    r = _tavik_core.VeskoReaderCore(str(path))
    fields = ["event_class", "operation", "path", "category", "detail"]
    events = r.read_events_batch(list(range(r.event_count)), fields, 0)
    assert len(events) == r.event_count > 0
    for e in events:
        assert isinstance(e["path"], str) and isinstance(e["category"], str)
        assert isinstance(e["detail"], dict), e
        assert e["category"] in ("", "Read", "Write", "Read Metadata", "Write Metadata")
        if e["event_class"] == "File System" or e["operation"] in ("Process Create", "Load Image"):
            assert WINDOWS_PATH.match(e["path"]), e
        if e["operation"] == "Load Image":
            assert set(e["detail"]) == {"Image Base", "Image Size"}
            assert re.fullmatch(r"0x[0-9a-f]+", e["detail"]["Image Base"]) and e["detail"]["Image Base"] != "0x0"
