"""The "detail" object of Process-class events, the dispatch of detail blocks,
and the time and tick texts the decoders show."""

import datetime

import pytest

import _tavik_core
from tavik.testing import EVENT_CLASS_FILE_SYSTEM, EVENT_CLASS_PROCESS, PmlWriter
from tavik.testing.details_fs import basic_info, fs_detail, network_open_info
from tavik.testing.details_process import (
    OP_LOAD_IMAGE,
    OP_PROCESS_CREATE,
    OP_PROCESS_DEFINED,
    OP_PROCESS_EXIT,
    OP_PROCESS_START,
    OP_PROCESS_STATISTICS,
    OP_SYSTEM_STATISTICS,
    OP_THREAD_CREATE,
    OP_THREAD_EXIT,
    OP_THREAD_PROFILE,
    load_image,
    process_create,
    process_exit,
    process_start,
    thread_create,
    thread_exit,
)

WIDTHS = pytest.mark.parametrize("is_64bit", [False, True], ids=["32bit", "64bit"])


def details(make_log, events, *, is_64bit=True, tz=0):
    w = PmlWriter(is_64bit=is_64bit)
    w.add_process(process_index=1)
    for event in events:
        w.add_event(**event)
    r = _tavik_core.VeskoReaderCore(str(make_log(w)))
    return [e["detail"] for e in r.read_events_batch(list(range(r.event_count)), ["detail"], tz)]


def detail(make_log, operation, block, *, is_64bit=True, tid=0, tz=0):
    """Detail object of one Process event, as (key, value) pairs in their order."""
    d = details(make_log, [dict(event_class=EVENT_CLASS_PROCESS, operation=operation, details=block, tid=tid)],
                is_64bit=is_64bit, tz=tz)[0]
    return list(d.items())


# -- Process Defined / Process Create ------------------------------------------------------


@pytest.mark.parametrize("operation", [OP_PROCESS_DEFINED, OP_PROCESS_CREATE])
@pytest.mark.parametrize(
    "options, command",
    [
        ({}, "notepad.exe C:\\a.txt"),
        ({"command_nuls": 2}, "notepad.exe C:\\a.txt"),
        ({"ascii_command": True, "command_nuls": 2}, "notepad.exe C:\\a.txt"),
        ({"ascii_image": True, "field_a": b"\x01" * 7, "field_b": b"\x02" * 9}, "notepad.exe C:\\a.txt"),
        ({"field_a": b"\x01" * 255, "field_b": b"\x02" * 255}, "notepad.exe C:\\a.txt"),
        ({"ascii_command": True}, b"caf\xe9 \xff"),  # 8-bit text is Latin-1
    ],
    ids=["utf16", "utf16-nuls", "8bit-nuls", "after-fields-8bit-image", "max-fields", "latin1"],
)
def test_process_create_pid_and_command_line(make_log, operation, options, command):
    block = process_create(4660, "C:\\Windows\\notepad.exe", command, **options)
    text = command.decode("latin-1") if isinstance(command, bytes) else command
    assert detail(make_log, operation, block) == [("PID", 4660), ("Command line", text)]


@pytest.mark.parametrize(
    "block",
    [
        process_create(4660, "C:\\a.exe", ""),  # count 0
        process_create(4660, "C:\\a.exe", "abc", command_count=4),  # one unit past the block
        process_create(4660, "C:\\a.exe", "abc", ascii_command=True, command_count=4),
        process_create(4660, "C:\\a.exe", "abc", image_count=9)  # image path runs past the block
    ],
    ids=["count-0", "utf16-past", "8bit-past", "image-past"],
)
def test_process_create_without_a_readable_command_line(make_log, block):
    assert detail(make_log, OP_PROCESS_CREATE, block) == [("PID", 4660)]


def test_process_create_command_line_of_nuls_is_empty_text(make_log):
    block = process_create(7, "C:\\a.exe", "\0\0")
    assert detail(make_log, OP_PROCESS_CREATE, block) == [("PID", 7), ("Command line", "")]


@pytest.mark.parametrize("size, expected", [(3, [("PID", 0)]), (8, [("PID", 4660)])])
def test_process_create_short_block(make_log, size, expected):
    assert detail(make_log, OP_PROCESS_CREATE, process_create(4660, "C:\\a.exe", "a")[:size]) == expected


# -- Process Start ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "block, expected",
    [
        (
            process_start(88, "a.exe -x", "C:\\Work\\", ["A=1", "B=2"]),
            [("Parent PID", 88), ("Command line", "a.exe -x"), ("Current directory", "C:\\Work\\"),
             ("Environment", "\n\n\tA=1\n\n\tB=2")],
        ),
        (
            process_start(88, "a.exe", "C:\\", ["PATH=C:\\\u00e9"], ascii=True),
            [("Parent PID", 88), ("Command line", "a.exe"), ("Current directory", "C:\\"),
             ("Environment", "\n\n\tPATH=C:\\\u00e9")],
        ),
        # Only the terminating empty entry: no member.
        (process_start(88, "a.exe", "C:\\", []), [("Parent PID", 88), ("Command line", "a.exe"),
                                                  ("Current directory", "C:\\")]),
        # The walk stops at the first empty entry.
        (process_start(88, "", "", "A=1\0\0C=3\0".encode("utf-16-le")),
         [("Parent PID", 88), ("Environment", "\n\n\tA=1")]),
        # A last entry without its NUL runs to the end of the block.
        (process_start(88, "", "", "A=1\0B=2".encode("utf-16-le")),
         [("Parent PID", 88), ("Environment", "\n\n\tA=1\n\n\tB=2")]),
        # An environment larger than the rest of the block is left out.
        (process_start(88, "", "", ["A=1"], environment_units=6), [("Parent PID", 88)]),
        (process_start(88, "", "", ["A=1"], environment_units=0), [("Parent PID", 88)]),
        # A command line that does not fit is skipped without moving: the directory is read in its place.
        (process_start(88, "", "C:\\", command_count=50), [("Parent PID", 88), ("Current directory", "C:\\")]),
        (process_start(88, "", "C:\\Dir"), [("Parent PID", 88), ("Current directory", "C:\\Dir")]),
        (process_start(88)[:3], [("Parent PID", 0)]),
    ],
    ids=["full", "8bit", "empty-environment", "stops-at-empty", "unterminated", "env-past-block", "env-size-0",
         "command-past-block", "no-command", "3-bytes"],
)
def test_process_start(make_log, block, expected):
    assert detail(make_log, OP_PROCESS_START, block) == expected


# -- Process Exit / Process Statistics -----------------------------------------------------------


@pytest.mark.parametrize("operation", [OP_PROCESS_EXIT, OP_PROCESS_STATISTICS])
def test_process_exit_members_in_order(make_log, operation):
    block = process_exit(
        0xC0000005, kernel_ticks=20000000, user_ticks=15625000, working_set=1000, peak_working_set=2000,
        private_bytes=3000, peak_private_bytes=4000,
    )
    assert len(block) == 52
    assert detail(make_log, operation, block) == [
        ("Exit Status", 0xC0000005),
        ("User Time", "1.5625000 seconds"),
        ("Kernel Time", "2.0000000 seconds"),
        ("Private Bytes", "3000"),
        ("Peak Private Bytes", "4000"),
        ("Working Set", "1000"),
        ("Peak Working Set", "2000"),
    ]


@pytest.mark.parametrize(
    "size, exit_status, kernel, user",
    [(3, 0, 0, 0), (4, 9, 0, 0), (19, 9, 7, 0), (20, 9, 7, 15625000)],
)
def test_process_exit_short_block_reads_zero(make_log, size, exit_status, kernel, user):
    block = process_exit(9, kernel_ticks=7, user_ticks=15625000, working_set=1, private_bytes=2)[:size]
    assert detail(make_log, OP_PROCESS_EXIT, block) == [
        ("Exit Status", exit_status),
        ("User Time", f"{user // 10**7}.{user % 10**7:07d} seconds"),
        ("Kernel Time", f"{kernel // 10**7}.{kernel % 10**7:07d} seconds"),
        ("Private Bytes", "0"),
        ("Peak Private Bytes", "0"),
        ("Working Set", "0"),
        ("Peak Working Set", "0"),
    ]


def test_process_exit_large_values(make_log):
    big = 2**64 - 1
    block = process_exit(2**32 - 1, kernel_ticks=big, user_ticks=9999999, working_set=big)
    d = dict(detail(make_log, OP_PROCESS_EXIT, block))
    assert d["Exit Status"] == 2**32 - 1
    assert d["Kernel Time"] == "1844674407370.9551615 seconds"
    assert d["User Time"] == "0.9999999 seconds"
    assert d["Working Set"] == "18446744073709551615"


# -- threads -----------------------------------------------------------------------------


def test_thread_create(make_log):
    assert detail(make_log, OP_THREAD_CREATE, thread_create(0xABCDEF01)) == [("Thread ID", 0xABCDEF01)]
    assert detail(make_log, OP_THREAD_CREATE, thread_create(5)[:3]) == [("Thread ID", 0)]


@pytest.mark.parametrize(
    "block, user, kernel",
    [
        (thread_exit(kernel_ticks=20000000, user_ticks=15625000), "1.5625000", "2.0000000"),
        (thread_exit(kernel_ticks=1, user_ticks=10**7 - 1), "0.9999999", "0.0000001"),
        (thread_exit(kernel_ticks=5, user_ticks=6)[:19], "0.0000000", "0.0000005"),
        (thread_exit(kernel_ticks=5, user_ticks=6)[:4], "0.0000000", "0.0000000"),
    ],
    ids=["full", "fractions", "cut-user", "times-missing"],
)
def test_thread_exit_uses_the_header_thread_id_and_bare_times(make_log, block, user, kernel):
    assert detail(make_log, OP_THREAD_EXIT, block, tid=77) == [
        ("Thread ID", 77), ("User Time", user), ("Kernel Time", kernel)]


# -- Load Image ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "is_64bit, base, size, cut, expected",
    [
        (False, 0x400000, 0x1000, None, [("Image Base", "0x400000"), ("Image Size", "0x1000")]),
        (True, 0x7FFB48B00000, 0x125000, None, [("Image Base", "0x7ffb48b00000"), ("Image Size", "0x125000")]),
        (True, 0, 0, None, [("Image Base", "0x0"), ("Image Size", "0x0")]),
        # A 32-bit log reads only 4 bytes of base, then the size.
        (False, 0xFFFFFFFF, 0xABC, None, [("Image Base", "0xffffffff"), ("Image Size", "0xabc")]),
        (True, 0x1122334455, 0xABC, 11, [("Image Base", "0x1122334455"), ("Image Size", "0x0")]),
        # A base that does not fit reads 0 without moving: the size is read from its first bytes.
        (True, 0x1122334455, 0xABC, 7, [("Image Base", "0x0"), ("Image Size", "0x22334455")]),
        (False, 0x11223344, 0xABC, 7, [("Image Base", "0x11223344"), ("Image Size", "0x0")]),
    ],
    ids=["32bit", "64bit", "zero", "32bit-max", "64bit-cut-size", "64bit-cut-base", "32bit-cut-size"],
)
def test_load_image(make_log, is_64bit, base, size, cut, expected):
    block = load_image(8 if is_64bit else 4, base, size, "C:\\Windows\\System32\\ntdll.dll")[:cut]
    assert detail(make_log, OP_LOAD_IMAGE, block, is_64bit=is_64bit) == expected


# -- operations without a decoder, and the dispatch ---------------------------------------


@pytest.mark.parametrize("operation", [OP_THREAD_PROFILE, OP_SYSTEM_STATISTICS, 10, 0xFFFF])
def test_operations_without_a_decoder_give_an_empty_object(make_log, operation):
    assert detail(make_log, operation, process_exit(1, kernel_ticks=2)) == []


@pytest.mark.parametrize("event_class", [0, 6, 0xFFFFFFFF])
def test_unknown_classes_give_an_empty_object(make_log, event_class):
    assert details(make_log, [dict(event_class=event_class, operation=2, details=process_exit(1))]) == [{}]


@WIDTHS
def test_detail_block_follows_the_stack_trace(make_log, is_64bit):
    # A stack of 3 frames moves the block by 3 pointers; garbage frames must not be read as detail.
    block = process_exit(5, user_ticks=10**7)
    [d] = details(make_log, [dict(event_class=EVENT_CLASS_PROCESS, operation=OP_PROCESS_EXIT, details=block,
                                  stack=(0xFFFFFFFF, 0x12345678, 0xDEADBEEF))], is_64bit=is_64bit)
    assert (d["Exit Status"], d["User Time"]) == (5, "1.0000000 seconds")


def test_detail_without_a_whole_block_is_empty(make_log):
    block = process_exit(5, user_ticks=10**7)
    w = PmlWriter()
    w.add_process(process_index=1)
    for _ in range(3):
        w.add_event(event_class=EVENT_CLASS_PROCESS, operation=OP_PROCESS_EXIT, details=block)
    img = w.build()
    img.set_u32(img.event_offset(0) + 44, 0)
    for i, extra in ((1, 0), (2, 1)):  # ends at the end of the file / one byte past it
        img.set_u32(img.event_offset(i) + 44, len(img.data) - img.detail_offset(i) + extra)
    r = _tavik_core.VeskoReaderCore(str(make_log(img)))
    got = [e["detail"] for e in r.read_events_batch([0, 1, 2], ["detail"], 0)]
    assert got[0] == {} and got[2] == {}
    assert got[1]["Exit Status"] == 5


# -- time texts as the file-system decoders show them ------------------------------------------


def filetime(year, month, day, seconds_of_day=0):
    t = datetime.datetime(year, month, day, tzinfo=datetime.timezone.utc) + datetime.timedelta(seconds=seconds_of_day)
    return int(t.timestamp()) * 10**7 + 116444736000000000


@pytest.mark.parametrize(
    "ft, tz, query_text, set_text",
    [
        (0, 0, "n/a", "1/1/1601 12:00:00 AM"),
        (0, -3600, "n/a", "12/31/1600 11:00:00 PM"),
        (133000000000000000, 0, "6/18/2022 4:26:40 AM", "6/18/2022 4:26:40 AM"),
        (133000000000000000, 32400, "6/18/2022 1:26:40 PM", "6/18/2022 1:26:40 PM"),
        (116444735999999999, 0, "12/31/1969 11:59:59 PM", "12/31/1969 11:59:59 PM"),
        (filetime(2020, 1, 1, 43199), 0, "1/1/2020 11:59:59 AM", "1/1/2020 11:59:59 AM"),
        (filetime(2020, 1, 1, 43200), 0, "1/1/2020 12:00:00 PM", "1/1/2020 12:00:00 PM"),
        (filetime(2020, 1, 1, 3600), 0, "1/1/2020 1:00:00 AM", "1/1/2020 1:00:00 AM"),
        (filetime(2024, 2, 29, 86399), 1, "3/1/2024 12:00:00 AM", "3/1/2024 12:00:00 AM"),
        (filetime(2100, 3, 1), -1, "2/28/2100 11:59:59 PM", "2/28/2100 11:59:59 PM"),
        (2**64 - 1, 0, "12/31/1600 11:59:59 PM", "12/31/1600 11:59:59 PM"),  # read as signed
    ],
    ids=["zero", "zero-west", "2022", "2022-east", "before-1970", "before-noon", "noon", "1am", "leap-day",
         "no-leap-2100", "max"],
)
def test_filetime_texts_in_details(make_log, ft, tz, query_text, set_text):
    # QueryOpen shows a zero time as "n/a"; SetBasicInformationFile shows it as a date.
    events = [
        dict(event_class=EVENT_CLASS_FILE_SYSTEM, operation=6, details=fs_detail(True, path="C:\\x"),
             extra=network_open_info(creation=ft)),
        dict(event_class=EVENT_CLASS_FILE_SYSTEM, operation=26,
             details=fs_detail(True, sub_op=4, path="C:\\x", tail=basic_info(creation=ft))),
    ]
    query, set_ = details(make_log, events, tz=tz)
    assert (query["CreationTime"], set_["CreationTime"]) == (query_text, set_text)

