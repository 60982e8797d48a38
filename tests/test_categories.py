"""The "category" of an event: the class/operation table and its refinements
from the detail and extra-details blocks of registry and file-system events."""

import struct

import pytest

import _tavik_core
from tavik.testing import (
    EVENT_CLASS_FILE_SYSTEM,
    EVENT_CLASS_NETWORK,
    EVENT_CLASS_PROCESS,
    EVENT_CLASS_PROFILING,
    EVENT_CLASS_REGISTRY,
    PmlWriter,
)
from tavik.testing.details_common import registry_path_detail
from tavik.testing.details_fs import create_file_io, fs_detail, ioctl_io

REG = EVENT_CLASS_REGISTRY
FS = EVENT_CLASS_FILE_SYSTEM
OP_CREATE_FILE = 20
OP_QUERY_INFORMATION_FILE = 25
OP_SET_INFORMATION_FILE = 26
OP_DIRECTORY_CONTROL = 32
OP_FILE_SYSTEM_CONTROL = 33
WIDTHS = pytest.mark.parametrize("is_64bit", [False, True], ids=["32bit", "64bit"])


def categories(make_log, events, *, is_64bit=True):
    w = PmlWriter(is_64bit=is_64bit)
    w.add_process(process_index=1)
    for event in events:
        w.add_event(**event)
    r = _tavik_core.VeskoReaderCore(str(make_log(w)))
    return [e["category"] for e in r.read_events_batch(list(range(r.event_count)), ["category"], 0)]


def category(make_log, *, is_64bit=True, **event):
    return categories(make_log, [event], is_64bit=is_64bit)[0]


BASE_TABLE = [
    *[(REG, op, "Read") for op in (0, 1, 3, 5, 6, 7, 15)],
    *[(REG, op, "Write") for op in (4, 9, 10, 14)],
    *[(REG, op, "Write Metadata") for op in (8, 16)],
    (REG, 17, "Read Metadata"),
    (FS, 23, "Read"),
    (FS, 24, "Write"),
    *[(FS, op, "Read Metadata") for op in (25, 27, 40)],
    *[(FS, op, "Write Metadata") for op in (26, 28, 41)],
    # Without an entry.
    *[(REG, op, "") for op in (2, 11, 12, 13, 18, 19, 20, 21)],
    *[(FS, op, "") for op in (20, 22, 29, 32, 33, 34, 38)],
    (EVENT_CLASS_PROCESS, 1, ""),
    (EVENT_CLASS_PROFILING, 0, ""),
    (EVENT_CLASS_NETWORK, 2, ""),
    (0, 23, ""),
    (7, 4, ""),
]


def test_base_categories_from_the_table(make_log):
    # details_size 0: the table alone decides, also for operations that are refined.
    events = [dict(event_class=c, operation=op) for c, op, _ in BASE_TABLE]
    assert categories(make_log, events) == [cat for _, _, cat in BASE_TABLE]


def test_base_category_kept_when_the_block_is_absent(make_log):
    # A created key / created file, but details_size 0 hides both blocks.
    events = [
        dict(event_class=REG, operation=1, extra=struct.pack("<II", 0, 1), details_size=0,
             details=registry_path_detail(1, "HKLM\\X")),
        dict(event_class=FS, operation=OP_CREATE_FILE, extra=struct.pack("<I", 2), details_size=0,
             details=fs_detail(True, path="C:\\x")),
    ]
    assert categories(make_log, events) == ["Read", ""]


# -- registry ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "operation, extra, expected",
    [
        (1, struct.pack("<II", 0, 1), "Write"),  # RegCreateKey that created the key
        (0, struct.pack("<II", 0, 1), "Write"),
        (1, struct.pack("<II", 0, 2), "Read"),  # opened an existing key
        (1, struct.pack("<II", 1, 0), "Read"),
        (1, struct.pack("<IHB", 0, 1, 0), "Read"),  # 7 bytes: too short
        (1, None, "Read"),
        (3, struct.pack("<II", 0, 1), "Read"),  # only open and create are refined
        (2, struct.pack("<II", 0, 1), ""),
    ],
    ids=["create-created", "open-created", "create-opened", "value-at-0", "7-bytes", "no-extra",
         "query-key", "close-key"],
)
def test_registry_creation_is_a_write(make_log, operation, extra, expected):
    details = registry_path_detail(operation, "HKLM\\Software\\X")
    assert category(make_log, event_class=REG, operation=operation, details=details, extra=extra) == expected


def test_registry_extra_block_of_size_zero_is_ignored(make_log):
    details = registry_path_detail(1, "HKLM\\X")
    assert category(make_log, event_class=REG, operation=1, details=details, extra=struct.pack("<II", 0, 1),
                    extra_size=0) == "Read"


# -- file system: CreateFile ----------------------------------------------------------


@pytest.mark.parametrize(
    "open_result, expected",
    [(0, "Write"), (1, ""), (2, "Write"), (3, "Write"), (4, ""), (5, ""), (0x100, "")],
    ids=["superseded", "opened", "created", "overwritten", "exists", "not-exists", "large"],
)
def test_create_file_category_from_the_open_result(make_log, open_result, expected):
    # The open result wins over a create disposition that alone would say "Write".
    details = fs_detail(True, io=create_file_io(True, disposition=2), path="C:\\x")
    assert category(make_log, event_class=FS, operation=OP_CREATE_FILE, details=details,
                    extra=struct.pack("<I", open_result)) == expected


@WIDTHS
@pytest.mark.parametrize(
    "disposition, expected",
    [(0, "Write"), (1, ""), (2, "Write"), (3, "Write"), (4, "Write"), (5, "Write"), (6, "")],
)
def test_create_file_category_from_the_disposition_without_open_result(make_log, is_64bit, disposition, expected):
    details = fs_detail(is_64bit, io=create_file_io(is_64bit, disposition=disposition), path="C:\\x")
    # No extra block, and a 3-byte one that is too short for the open result.
    events = [
        dict(event_class=FS, operation=OP_CREATE_FILE, details=details),
        dict(event_class=FS, operation=OP_CREATE_FILE, details=details, extra=b"\x00\x00\x00"),
    ]
    assert categories(make_log, events, is_64bit=is_64bit) == [expected, expected]


@WIDTHS
def test_create_file_block_too_short_for_the_disposition(make_log, is_64bit):
    end = 28 if is_64bit else 24  # the disposition is the last byte of this prefix
    details = fs_detail(is_64bit, io=create_file_io(is_64bit, disposition=2), path="C:\\x")
    events = [
        dict(event_class=FS, operation=OP_CREATE_FILE, details=details[:end]),
        dict(event_class=FS, operation=OP_CREATE_FILE, details=details[: end - 1]),
    ]
    assert categories(make_log, events, is_64bit=is_64bit) == ["Write", ""]


# -- file system: sub-operations ------------------------------------------------------


@WIDTHS
@pytest.mark.parametrize(
    "sub_op, path_opts, tail, expected",
    [
        # SetDispositionInformationFile: the byte after the path.
        (13, {}, b"\x01", "Write"),
        (13, {}, b"\x00", "Write Metadata"),
        (13, {}, b"", "Write Metadata"),
        (13, {"ascii": True}, b"\x01", "Write"),
        (13, {"path": "C:\\x\0"}, b"\x01", "Write"),  # after the counted NUL
        (13, {"path": "C:\\x\0"}, b"", "Write Metadata"),
        # SetDispositionInformationEx: bit 0 of the flags after the path.
        (64, {}, struct.pack("<I", 1), "Write"),
        (64, {}, struct.pack("<I", 3), "Write"),
        (64, {}, struct.pack("<I", 2), "Write Metadata"),
        (64, {}, b"\x01\x00\x00", "Write Metadata"),  # fewer than 4 bytes of flags
        (64, {"ascii": True}, struct.pack("<I", 1), "Write"),
        # Renames and links write whatever their details.
        (10, {}, b"", "Write"),
        (11, {}, b"", "Write"),
        (65, {}, b"", "Write"),
        (66, {}, b"", "Write"),
        # Others keep the table's category.
        (4, {}, b"\x01", "Write Metadata"),
        (99, {}, b"\x01", "Write Metadata"),
        (0, {}, b"\x01", "Write Metadata"),
    ],
    ids=["disp-set", "disp-clear", "disp-missing", "disp-8bit", "disp-after-nul", "disp-nul-missing",
         "dispex-1", "dispex-3", "dispex-2", "dispex-short", "dispex-8bit",
         "rename", "link", "rename-ex", "rename-ex-bypass", "basic", "unknown-99", "sub-op-0"],
)
def test_set_information_file_categories(make_log, is_64bit, sub_op, path_opts, tail, expected):
    opts = {"path": "C:\\Temp\\a.txt", **path_opts}
    details = fs_detail(is_64bit, sub_op=sub_op, tail=tail, **opts)
    assert category(make_log, is_64bit=is_64bit, event_class=FS, operation=OP_SET_INFORMATION_FILE,
                    details=details) == expected


@pytest.mark.parametrize(
    "operation, sub_op, expected",
    [
        (OP_DIRECTORY_CONTROL, 1, "Read Metadata"),  # QueryDirectory, though the table has no entry
        (OP_DIRECTORY_CONTROL, 2, "Read Metadata"),  # NotifyChangeDirectory
        (OP_DIRECTORY_CONTROL, 3, ""),
        (OP_DIRECTORY_CONTROL, 0, ""),
        (OP_QUERY_INFORMATION_FILE, 5, "Read Metadata"),
        (23, 1, "Read"),  # ReadFile has no sub-operations
    ],
    ids=["query-directory", "notify-change", "unknown", "sub-op-0", "query-standard", "read-file"],
)
def test_sub_operation_categories(make_log, operation, sub_op, expected):
    details = fs_detail(True, sub_op=sub_op, path="C:\\Temp")
    assert category(make_log, event_class=FS, operation=operation, details=details) == expected


# -- file system: control codes ------------------------------------------------------------


IOCTL_CATEGORIES = [
    (0x000900BB, "Read Metadata"), (0x000900C0, "Read Metadata"), (0x000900EB, "Read Metadata"),
    (0x000900F4, "Read Metadata"), (0x00090078, "Read Metadata"), (0x000940CF, "Read Metadata"),
    (0x000900A8, "Read"), (0x000900A4, "Write Metadata"), (0x000900C4, "Write Metadata"),
    (0x000900D7, "Write Metadata"), (0x0009C040, "Write Metadata"),
    (0x00090390, ""), (0, ""),
]


@WIDTHS
def test_file_system_control_category_by_control_code(make_log, is_64bit):
    events = [
        dict(event_class=FS, operation=OP_FILE_SYSTEM_CONTROL, details=fs_detail(is_64bit, io=ioctl_io(is_64bit, code)))
        for code, _ in IOCTL_CATEGORIES
    ]
    assert categories(make_log, events, is_64bit=is_64bit) == [cat for _, cat in IOCTL_CATEGORIES]


@pytest.mark.parametrize("size, expected", [(40, "Read"), (39, "")])
def test_file_system_control_needs_40_bytes(make_log, size, expected):
    details = fs_detail(False, io=ioctl_io(False, 0x000900A8))[:size]  # code at 24..28
    assert category(make_log, is_64bit=False, event_class=FS, operation=OP_FILE_SYSTEM_CONTROL,
                    details=details) == expected


def test_device_io_control_is_not_refined(make_log):
    details = fs_detail(True, io=ioctl_io(True, 0x000900A8))
    assert category(make_log, event_class=FS, operation=34, details=details) == ""
