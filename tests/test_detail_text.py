"""The detail as the capture tool's Detail column shows it ("detail_text", in a
locale) and as typed JSON, per decoder family; filters on the display text
find exactly the events whose text holds what they look for."""

import json
import re
from datetime import datetime

import _tavik_core
import pytest
from conftest import real_captures

import tavik
from tavik.testing import (
    EVENT_CLASS_FILE_SYSTEM, EVENT_CLASS_NETWORK, EVENT_CLASS_PROCESS, EVENT_CLASS_PROFILING,
    EVENT_CLASS_REGISTRY, PmlWriter,
)
from tavik.testing import details_fs as fs
from tavik.testing import details_network as net
from tavik.testing import details_process as proc
from tavik.testing import details_registry as reg

KEY = "HKLM\\SOFTWARE\\Tavik"


def filetime(*parts):
    """The FILETIME of a UTC date and time."""
    return int((datetime(*parts) - datetime(1601, 1, 1)).total_seconds()) * 10_000_000


OCT_25 = filetime(2016, 10, 25, 9, 32, 12)

# (id, event class, operation, details, extra, display text in en-US, typed JSON)
CASES = [
    # Registry
    ("reg-open", EVENT_CLASS_REGISTRY, reg.OP_REG_OPEN_KEY, reg.open_key(KEY, 0xF003F), reg.open_result(0xF003F, 2),
     "Desired Access: All Access, Disposition: REG_OPENED_EXISTING_KEY",
     {"Desired Access": "All Access", "Disposition": "REG_OPENED_EXISTING_KEY"}),
    # binary data: uppercase pairs, spaced
    ("reg-binary", EVENT_CLASS_REGISTRY, reg.OP_REG_SET_VALUE,
     reg.set_value(KEY, reg.REG_BINARY, b"%SystemRoot%\\sys"), None,
     "Type: REG_BINARY, Length: 16, Data: 25 53 79 73 74 65 6D 52 6F 6F 74 25 5C 73 79 73",
     {"Type": "REG_BINARY", "Length": 16, "Data": "25 53 79 73 74 65 6D 52 6F 6F 74 25 5C 73 79 73"}),
    # a DWORD's data is a text like every other "Data"
    ("reg-dword", EVENT_CLASS_REGISTRY, reg.OP_REG_SET_VALUE, reg.set_value(KEY, reg.REG_DWORD, reg.reg_dword(7)), None,
     "Type: REG_DWORD, Length: 4, Data: 7", {"Type": "REG_DWORD", "Length": 4, "Data": "7"}),
    # lengths grouped; data not captured shows no "Data: "
    ("reg-query-length", EVENT_CLASS_REGISTRY, reg.OP_REG_SET_VALUE,
     reg.set_value(KEY, reg.REG_SZ, b"", data_length=4096), None,
     "Type: REG_SZ, Length: 4,096", {"Type": "REG_SZ", "Length": 4096, "Data": ""}),
    # Process
    ("process-exit", EVENT_CLASS_PROCESS, proc.OP_PROCESS_EXIT,
     proc.process_exit(0xC0000142, user_ticks=156001, private_bytes=5001216, working_set=12), None,
     "Exit Status: -1073741502, User Time: 0.0156001 seconds, Kernel Time: 0.0000000 seconds, "
     "Private Bytes: 5,001,216, Peak Private Bytes: 0, Working Set: 12, Peak Working Set: 0",
     {"Exit Status": -1073741502, "User Time": 0.0156001, "Kernel Time": 0.0, "Private Bytes": 5001216,
      "Peak Private Bytes": 0, "Working Set": 12, "Peak Working Set": 0}),
    # the environment: CR ';' TAB before each variable; a list in JSON
    ("process-start", EVENT_CLASS_PROCESS, proc.OP_PROCESS_START,
     proc.process_start(1212, "x.exe", "C:\\", ["=::=::\\", "ALLUSERSPROFILE=C:\\ProgramData"]), None,
     "Parent PID: 1212, Command line: x.exe, Current directory: C:\\, "
     "Environment: \r;\t=::=::\\\r;\tALLUSERSPROFILE=C:\\ProgramData",
     {"Parent PID": 1212, "Command line": "x.exe", "Current directory": "C:\\",
      "Environment": ["=::=::\\", "ALLUSERSPROFILE=C:\\ProgramData"]}),
    # identifiers are not grouped
    ("thread-create", EVENT_CLASS_PROCESS, proc.OP_THREAD_CREATE, proc.thread_create(12121), None,
     "Thread ID: 12121", {"Thread ID": 12121}),
    ("load-image", EVENT_CLASS_PROCESS, proc.OP_LOAD_IMAGE, proc.load_image(8, 0x7FEFD6F0000, 0x9B000, "C:\\a.dll"),
     None, "Image Base: 0x7fefd6f0000, Image Size: 0x9b000", {"Image Base": "0x7fefd6f0000", "Image Size": "0x9b000"}),
    # File system: an empty member is left out, "n/a" is null in JSON
    ("create-open", EVENT_CLASS_FILE_SYSTEM, fs.OP_CREATE_FILE,
     fs.fs_detail(io=fs.create_file_io(True, disposition=1), path="C:\\a", tail=fs.create_file_tail(0x1F01FF)),
     None, "Desired Access: All Access, Disposition: Open, Attributes: n/a, ShareMode: None, AllocationSize: n/a",
     {"Desired Access": "All Access", "Disposition": "Open", "Options": "", "Attributes": "n/a", "ShareMode": "None",
      "AllocationSize": None}),
    ("create-new", EVENT_CLASS_FILE_SYSTEM, fs.OP_CREATE_FILE,
     fs.fs_detail(io=fs.create_file_io(True, disposition=2, options=0x60, share=3, allocation=176128), path="C:\\a",
                  tail=fs.create_file_tail(0x80)), b"\x02\0\0\0",
     "Desired Access: Read Attributes, Disposition: Create, Options: Synchronous IO Non-Alert, Non-Directory File, "
     "Attributes: n/a, ShareMode: Read, Write, AllocationSize: 176,128, OpenResult: Created",
     {"Desired Access": "Read Attributes", "Disposition": "Create",
      "Options": "Synchronous IO Non-Alert, Non-Directory File", "Attributes": "n/a", "ShareMode": "Read, Write",
      "AllocationSize": 176128, "OpenResult": "Created"}),
    # a flag without a name in hexadecimal
    ("security", EVENT_CLASS_FILE_SYSTEM, fs.OP_QUERY_SECURITY_FILE,
     fs.fs_detail(io=fs.security_io(True, 0x180), path="C:\\a"), None,
     "Information: Process Trust Label, 0x100", {"Information": "Process Trust Label, 0x100"}),
    ("read", EVENT_CLASS_FILE_SYSTEM, fs.OP_READ_FILE,
     fs.fs_detail(io=fs.read_write_io(True, flags_word=0x3 | (3 << 17), length=4096, offset=1234567), path="C:\\a"),
     None, "Offset: 1,234,567, Length: 4,096, I/O Flags: Non-cached, Paging I/O, Priority: Normal",
     {"Offset": 1234567, "Length": 4096, "I/O Flags": "Non-cached, Paging I/O", "Priority": "Normal"}),
    ("standard-info", EVENT_CLASS_FILE_SYSTEM, fs.OP_QUERY_INFORMATION_FILE,
     fs.fs_detail(sub_op=5, path="C:\\a"), fs.standard_info(176128, 176000, 1),
     "AllocationSize: 176,128, EndOfFile: 176,000, NumberOfLinks: 1, DeletePending: False, Directory: False",
     {"AllocationSize": 176128, "EndOfFile": 176000, "NumberOfLinks": 1, "DeletePending": False,
      "Directory": False}),
    # times; 0 is n/a (null in JSON)
    ("basic-info", EVENT_CLASS_FILE_SYSTEM, fs.OP_QUERY_INFORMATION_FILE,
     fs.fs_detail(sub_op=4, path="C:\\a"), fs.basic_info(OCT_25, 0, OCT_25 + 5, OCT_25, 0x20),
     "CreationTime: 10/25/2016 9:32:12 AM, LastAccessTime: n/a, LastWriteTime: 10/25/2016 9:32:12 AM, "
     "ChangeTime: 10/25/2016 9:32:12 AM, FileAttributes: A",
     {"CreationTime": "2016-10-25T09:32:12.0000000", "LastAccessTime": None,
      "LastWriteTime": "2016-10-25T09:32:12.0000005", "ChangeTime": "2016-10-25T09:32:12.0000000",
      "FileAttributes": "A"}),
    ("close", EVENT_CLASS_FILE_SYSTEM, 18, fs.fs_detail(path="C:\\a"), None, "", {}),
    # Network and profiling
    ("tcp-send", EVENT_CLASS_NETWORK, net.OP_SEND,
     net.network(length=1460, pairs=[("startime", "7"), ("seqnum", "0"), ("note", "x")]), None,
     "Length: 1,460, startime: 7, seqnum: 0, note: x", {"Length": 1460, "startime": 7, "seqnum": 0, "note": "x"}),
    ("profiling", EVENT_CLASS_PROFILING, net.OP_PROFILING_PROCESS,
     net.profiling(user_ticks=156001, kernel_ticks=10_000_000, private_bytes=5001216, working_set=4096), None,
     "User Time: 0.0156001 seconds, Kernel Time: 1.0000000 seconds, Private Bytes: 5,001,216, Working Set: 4,096",
     {"User Time": 0.0156001, "Kernel Time": 1.0, "Private Bytes": 5001216, "Working Set": 4096}),
]
IDS = [c[0] for c in CASES]


@pytest.fixture(scope="module")
def cases_log(tmp_path_factory):
    w = PmlWriter()
    w.add_process(process_index=1, pid=100)
    for _, event_class, operation, details, extra, _, _ in CASES:
        w.add_event(process_index=1, event_class=event_class, operation=operation, details=details, extra=extra)
    from tavik.testing import write_log

    return write_log(tmp_path_factory.mktemp("detail") / "cases.pml", w)


@pytest.fixture(scope="module")
def reader(cases_log):
    return _tavik_core.VeskoReaderCore(str(cases_log))


@pytest.mark.parametrize("index", range(len(CASES)), ids=IDS)
def test_display_text_and_typed_json(reader, index):
    *_, text, typed = CASES[index]
    [row] = reader.read_events_batch([index], ["detail_text"], 0)
    assert row["detail_text"] == text
    table = tavik.to_arrow(reader, ["detail"], detail="typed", indices=[index])
    assert json.loads(table.column("detail")[0].as_py()) == typed


def test_typed_json_gives_each_key_one_type(reader):
    table = tavik.to_arrow(reader, ["detail"], detail="typed")
    types: dict[str, set] = {}
    for text in table.column("detail").to_pylist():
        for key, value in json.loads(text).items():
            if value is not None:
                types.setdefault(key, set()).add(type(value).__name__)
    assert {k: v for k, v in types.items() if len(v) > 1} == {}


@pytest.fixture(scope="module")
def random_log(tmp_path_factory):
    """Events of every class but Network (whose keys come from the log) with details and extra blocks of
    random bytes, many of them decoding to members."""
    import random

    from tavik.testing import write_log

    rng = random.Random(24)
    w = PmlWriter()
    w.add_process(process_index=1)
    for _ in range(4000):
        event_class = rng.choice([EVENT_CLASS_PROCESS, EVENT_CLASS_REGISTRY, EVENT_CLASS_FILE_SYSTEM,
                                  EVENT_CLASS_PROFILING])
        details = bytes(rng.choice([0, 0, 1, 2, 0xFF, rng.randrange(256)]) for _ in range(rng.choice([8, 60, 120])))
        if event_class == EVENT_CLASS_FILE_SYSTEM:  # a sub-operation that has members
            details = bytes([rng.choice([1, 2, 4, 5, 6, 9, 18, 19, 20, 34, 35, 64])]) + details[1:]
        extra = bytes(rng.choice([0, 1, 0x41, 0xFF]) for _ in range(rng.choice([4, 12, 40, 100])))
        w.add_event(process_index=1, event_class=event_class, operation=rng.randrange(42), details=details,
                    extra=extra if rng.random() < 0.7 else None)
    return write_log(tmp_path_factory.mktemp("random") / "random.pml", w)


def test_typed_json_gives_each_key_one_type_whatever_the_bytes(random_log):
    types: dict[str, set] = {}
    table = tavik.to_arrow(random_log, ["detail"], detail="typed")
    for text in table.column("detail").to_pylist():
        for key, value in json.loads(text).items():
            if value is not None:
                types.setdefault(key, set()).add(type(value).__name__)
    assert len(types) > 40
    assert {k: v for k, v in types.items() if len(v) > 1} == {}


def test_the_dict_is_unchanged_by_the_display(reader):
    """What the display shows differently stays as the dict has always held it."""
    rows = {IDS[e["event_index"]]: e["detail"] for e in reader.read_events_batch(list(range(len(CASES))), ["detail"], 0)}
    assert rows["reg-binary"]["Data"] == "2553797374656d526f6f74255c737973"
    assert rows["process-exit"]["Exit Status"] == 0xC0000142
    assert rows["process-start"]["Environment"] == "\n\n\t=::=::\\\n\n\tALLUSERSPROFILE=C:\\ProgramData"
    assert rows["security"]["Information"] == "Process Trust Label, Access Filter"
    assert rows["create-open"]["Options"] == ""
    assert rows["create-new"]["AllocationSize"] == 176128 and rows["read"]["Length"] == "4096"


@pytest.mark.parametrize("locale, texts", [
    ("en-US", ["CreationTime: 10/25/2016 9:32:12 AM", "Length: 4,096", "User Time: 0.0156001 seconds",
               "Private Bytes: 5,001,216", "Thread ID: 12121"]),
    ("en-GB", ["CreationTime: 25/10/2016 09:32:12", "Length: 4,096", "User Time: 0.0156001 seconds",
               "Private Bytes: 5,001,216"]),
    ("de-DE", ["CreationTime: 25.10.2016 09:32:12", "Length: 4.096", "User Time: 0,0156001 seconds",
               "Private Bytes: 5.001.216"]),
    ("fr-FR", ["CreationTime: 25/10/2016 09:32:12", "Length: 4\u00a0096", "User Time: 0,0156001 seconds",
               "Private Bytes: 5\u00a0001\u00a0216"]),
    ("it-IT", ["CreationTime: 25/10/2016 09:32:12", "Length: 4.096", "User Time: 0,0156001 seconds",
               "Private Bytes: 5.001.216", "Thread ID: 12121", "Exit Status: -1073741502"]),
])
def test_locales(cases_log, locale, texts):
    r = _tavik_core.VeskoReaderCore(str(cases_log))
    r.locale = locale.lower().replace("-", "_")  # any case, '_' for '-'
    assert r.locale == locale
    shown = " | ".join(e["detail_text"] for e in r.read_events_batch(list(range(len(CASES))), ["detail_text"], 0))
    for text in texts:
        assert text in shown
    # the filter sees what is shown, in the same locale
    for text in texts:
        assert r.filter_events(["detail_text", "regex", re.escape(text)], 0)


def test_times_follow_the_offset(reader):
    [row] = reader.read_events_batch([IDS.index("basic-info")], ["detail_text"], 3600 * 5)
    assert row["detail_text"].startswith("CreationTime: 10/25/2016 2:32:12 PM")


def test_unknown_locale_is_refused(reader):
    with pytest.raises(ValueError, match="Unknown locale: 'xx-YY' \\(valid: en-US, en-GB, de-DE, fr-FR, it-IT\\)"):
        reader.locale = "xx-YY"
    assert _tavik_core.locales() == ["en-US", "en-GB", "de-DE", "fr-FR", "it-IT"]


# -- filters on what is shown ----------------------------------------------------


def rule_hits(r, rules):
    return r.filter_events(tavik.rules_to_tree(rules, log=r), 0)


def ascii_lower(text):
    return "".join(c.lower() if c.isascii() else c for c in text)


def needles(texts, limit=60):
    """Members ("Key: value") and pieces of them from the shown texts, in a few letter cases."""
    found = []
    for text in texts:
        for member in text.split(", "):
            if member and member not in found:
                found.append(member)
    found = found[:limit]
    pieces = [m[: max(3, len(m) // 2)] for m in found[::3]]
    # Around a key's separator: the key's end, the blank before it, a letter
    # no key ends with, two members, a bare separator.
    keyed = [m for m in found if ": " in m][::2]
    # ... and a value's start: whole, one letter changed (the member's key with another value), run on.
    around = [piece for m in keyed for piece in (m[m.index(": ") // 2:], " " + m, "q" + m, ": " + m[m.index(": ") + 2:],
                                                 m[:-1] + ("x" if m[-1] != "x" else "y"), m[:m.index(": ") + 3],
                                                 m + ", ")]
    pairs = [", ".join(text.split(", ")[:2]) for text in texts if text.count(": ") >= 2][:10]
    # Inside one key or one value: of a key, a value's start, end and middle (numbers, times, hexadecimal,
    # bytes, words of flags, list items), with and without a blank before them.
    inside = []
    for m in found:
        key, _, value = m.rpartition(": ")
        for piece in (key[1:5], value[:3], value[-4:], value[2:9], " " + value[:4], value.upper()[1:3]):
            if piece.strip() and piece not in inside:
                inside.append(piece)
    # Across two members, with no ": ": a value's end and the next key's start.
    across = []
    for text in texts:
        members = text.split(", ")
        across += [a[-3:] + ", " + b[:3] for a, b in zip(members, members[1:]) if ": " not in a[-3:] + b[:3]]
    across = list(dict.fromkeys(across))[:20]
    return (found + pieces + around + pairs + inside + across + [m.upper() for m in found[::5]] +
            ["Desired Access: All Access", "no such member", ": ", "s: ", "0x", " AM", "PM", "seconds", "n/a",
             "True", "\r;\t", "1,", "a,b", "2:", ":3", "1,0", "s,", "e:"])


@pytest.mark.parametrize("log, locale", [
    *(pytest.param(*c.values, "en-US", id=c.id, marks=c.marks) for c in real_captures()),
    ("cases", "en-US"), ("cases", "fr-FR"), ("cases", "de-DE")])
def test_display_filter_finds_exactly_what_the_text_shows(log, locale, cases_log):
    r = tavik.open_log(cases_log if log == "cases" else log)
    r.locale = locale
    n = r.event_count
    texts = [e["detail_text"] for e in r.read_events_batch(list(range(n)), ["detail_text"], 0)]
    folded = [ascii_lower(t) for t in texts]
    for needle in needles(texts):
        expected = [i for i, t in enumerate(folded) if ascii_lower(needle) in t]
        assert r.filter_events(["detail_text", "regex", re.escape(needle)], 0) == expected, needle
        # the rules' "detail" relations look at the same text
        assert rule_hits(r, [("detail", "contains", needle)]) == expected, needle
        excluded = rule_hits(r, [("details", "excludes", needle)])
        assert excluded == [i for i in range(n) if i not in set(expected)], needle


# Patterns whose matches all hold their first plain letters (the filter rules out by them the events whose
# members lack them), with quantifiers, anchors, classes and alternatives after or around those letters.
PATTERNS = [r"Length: \d+,\d{3}", r"Acces?s", r"Desired Access: Read.*Write", r"^Desired", r"^Offset: 0,",
            r"Type: REG_(SZ|DWORD)", r"Read|Write", r"Disposition: O[a-z]+", r"0x[0-9a-f]+", r"n/a$",
            r"Lengths*: 4", r"PM{1}", r"seconds?\b", r"Priority: Normal$", r"Ab+c", r"Thread ID: \d", r"ä+",
            r"Länge: \d", r"\d{2}/\d{2}", r"Access: [A-Z]", r"Data: 25 ?53", r"Disposition: (Open|Create)",
            r"Type: REG_[|(]|Read", r"Type: REG_\(|Read", r"Type: REG_[\]|]|Read", r"Access: (?:All|Read)|Priority",
            r"Access: ((A)|(R))"]


@pytest.mark.parametrize("log, locale", [
    *(pytest.param(*c.values, "en-US", id=c.id, marks=c.marks) for c in real_captures()),
    ("cases", "en-US"), ("cases", "it-IT")])
def test_display_patterns_find_exactly_what_the_text_shows(log, locale, cases_log):
    r = tavik.open_log(cases_log if log == "cases" else log)
    r.locale = locale
    n = r.event_count
    texts = [e["detail_text"] for e in r.read_events_batch(list(range(n)), ["detail_text"], 0)]
    for pattern in PATTERNS:
        expected = [i for i, t in enumerate(texts) if re.search(pattern, t, re.IGNORECASE)]
        assert r.filter_events(["detail_text", "regex", pattern], 0) == expected, pattern


@pytest.mark.parametrize("pattern, same_as", [("Zzz[]|Read", "Read"), ("Zzz[^]|Read", "Read"), ("Zzz[]]|Read", "Read"),
                                               ("^Zz[^]]*|Offset", "Offset")])
def test_empty_classes_do_not_hide_an_alternative(cases_log, pattern, same_as):
    """The engine reads "[]" as a class of no character and "[^]" as one of any, so a ']' right after them
    ends the class and the '|' after it is an alternative: the first letters of the pattern are not required."""
    r = tavik.open_log(cases_log)
    want = r.filter_events(["detail_text", "regex", same_as], 0)
    assert want and set(want) <= set(r.filter_events(["detail_text", "regex", pattern], 0))


@pytest.mark.parametrize("key", ["Ключ", "ÄÖÜ Länge", "Key: inner", "a longer key: inside", "twelve bytes",
                                 "ends with colon:", "sixteen bytes ok", "Ä", "abcdefgh: x", "abcdefghÄ"])
def test_display_filter_with_keys_from_the_log(tmp_path, key):
    """Keys a network detail carries from the log: past ASCII, holding ": ", of any length."""
    w = PmlWriter()
    w.add_process(process_index=1, pid=100)
    for pairs in ([(key, "Read")], [("other", "Access: Read"), (key, "Write")], [("plain", "Read")]):
        w.add_event(process_index=1, event_class=EVENT_CLASS_NETWORK, operation=net.OP_SEND,
                    details=net.network(length=10, pairs=pairs))
    from tavik.testing import write_log

    r = tavik.open_log(write_log(tmp_path / "keys.pml", w))
    texts = [e["detail_text"] for e in r.read_events_batch([0, 1, 2], ["detail_text"], 0)]
    assert all(key in t for t in texts[:2])
    folded = [ascii_lower(t) for t in texts]
    for needle in needles(texts) + [f"{key}: Read", f"{key[-3:]}: R", f"{key[-1]}: W", "r: Read", "Access: R"]:
        expected = [i for i, t in enumerate(folded) if ascii_lower(needle) in t]
        assert r.filter_events(["detail_text", "regex", re.escape(needle)], 0) == expected, needle
        assert rule_hits(r, [("detail", "contains", needle)]) == expected, needle


def test_display_filter_on_values_shown_as_numbers(tmp_path):
    """A named member whose value has no name shows its number (a disposition the tool has no name for),
    unnamed flag bits show in hexadecimal after the names: both are found by a needle inside them."""
    w = PmlWriter()
    w.add_process(process_index=1, pid=100)
    for disposition, options in ((9, 0x40000), (1, 0)):
        w.add_event(process_index=1, event_class=EVENT_CLASS_FILE_SYSTEM, operation=fs.OP_CREATE_FILE,
                    details=fs.fs_detail(True, io=fs.create_file_io(True, disposition=disposition, options=options),
                                         path="C:\\a.txt", tail=fs.create_file_tail(0x80)))
    from tavik.testing import write_log

    r = tavik.open_log(write_log(tmp_path / "numbers.pml", w))
    texts = [e["detail_text"] for e in r.read_events_batch([0, 1], ["detail_text"], 0)]
    assert "Disposition: 9" in texts[0] and "0x" in texts[0]
    folded = [ascii_lower(t) for t in texts]
    for needle in needles(texts) + ["9", "0x1", "Open"]:
        expected = [i for i, t in enumerate(folded) if ascii_lower(needle) in t]
        assert r.filter_events(["detail_text", "regex", re.escape(needle)], 0) == expected, needle


def test_module_trees_keep_searching_the_json_text(reader):
    registry = IDS.index("reg-open")
    shown = rule_hits(reader, [("detail", "contains", "Desired Access: All Access")])
    assert shown == [registry, IDS.index("create-open")]
    assert reader.filter_events(["detail", "regex", "Desired Access: All Access"], 0) == []
    assert registry in reader.filter_events(["detail", "regex", '"Desired Access": "All Access"'], 0)


# -- the capture tool's layout on the command line -----------------------------------


def test_viewer_csv_in_a_locale(cases_log, reader):
    from test_cli import ok_bytes

    raw = ok_bytes("events", cases_log, "--format", "viewer-csv", "--locale", "it-IT", "--tz", "3600")
    assert raw.startswith(b"\xef\xbb\xbf\"Time of Day\",") and raw.endswith(b"\r\n")
    lines = raw.decode("utf-8-sig").split("\r\n")
    assert len(lines) == len(CASES) + 2 and lines[-1] == ""
    # 24-hour time of day with the locale's decimal comma; details as shown in it-IT
    assert re.fullmatch(r'"\d\d:\d\d:\d\d,\d{7}",.*', lines[1])
    assert lines[1 + IDS.index("read")].endswith('"Offset: 1.234.567, Length: 4.096, I/O Flags: Non-cached, Paging I/O, '
                                                  'Priority: Normal"')
    assert '"CreationTime: 25/10/2016 10:32:12, LastAccessTime: n/a,' in lines[1 + IDS.index("basic-info")]
    assert lines[1 + IDS.index("close")].endswith('"SUCCESS",""')


@pytest.mark.parametrize("locale", _tavik_core.locales())
def test_time_of_day_of_rows_and_columns_agree(demo_log, locale):
    """The row writer's time of day (a fallback of viewer-csv) is the one the module writes into columns."""
    from tavik.cli.output import time_of_day

    r = tavik.open_log(demo_log)
    r.locale = locale
    native = tavik.to_arrow(r, ["timestamp"], tz=-18000, time_texts=True, time_of_day=True)
    texts = [e["timestamp"] for e in r.read_events_batch(list(range(r.event_count)), ["timestamp"], -18000)]
    assert native.column("timestamp").to_pylist() == [time_of_day(t, locale) for t in texts]


def test_event_table_and_properties_show_the_detail(cases_log):
    from test_cli import ok

    table = ok("events", cases_log, "--locale", "de-DE", "-f", "operation,detail", COLUMNS="200")
    assert "Offset: 1.234.567, Length: 4.096" in table and "Desired Access: All Access" in table
    event = ok("event", cases_log, str(IDS.index("process-start")))
    assert "ALLUSERSPROFILE=C:\\ProgramData" in event and "Parent PID" in event and "1212" in event
    assert "Length" in ok("event", cases_log, str(IDS.index("read")), "--locale", "fr-FR")


def test_unknown_locale_on_the_command_line(cases_log):
    from test_cli import run_tavik

    proc = run_tavik("events", cases_log, "--locale", "xx")
    assert proc.returncode == 2
    assert proc.stderr == "tavik: error: Unknown locale: 'xx' (valid: en-US, en-GB, de-DE, fr-FR, it-IT)\n"
