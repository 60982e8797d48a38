"""filter_events: operators, field names, value conversions and their
refusals, exact-name rewrites of operations and results, operation and
result names, process masks, and the pattern dialect."""

import time
import warnings

import pytest

import _tavik_core
from tavik.testing import PmlWriter
from tavik.testing.details_network import network
from tavik.testing.details_registry import open_key
from tavik.testing.filter_logs import fs_detail

FS, REG, NET, PROC = 3, 2, 5, 1

# (process index, pid, parent pid, session, auth id, virtualized, 64-bit, name, user, integrity)
PROCESSES = [
    (1, 4, 0, 0, 0x3E7, 0, True, "System", "NT AUTHORITY\\SYSTEM", "System"),
    (2, 612, 4, 0, 0x3E7, 0, True, "svchost.exe", "NT AUTHORITY\\SYSTEM", "System"),
    (3, 1337, 600, 1, 0x1_0000_0000, 1, False, "Setup32.EXE", "HOST\\alice", "Medium"),
    (5, 2000, 600, 2, 0x5A5A, 0, True, "SVCHOST.exe", "HOST\\bob", "Low"),
]
# Event index -> (process index, event class, operation, result, duration, details)
EVENTS = [
    (1, REG, 0, 0x00000000, 0, b""),  # 0 RegOpenKey SUCCESS
    (2, REG, 5, 0xC0000034, 5_000_000, b""),  # 1 RegQueryValue NAME NOT FOUND
    (3, FS, 25, 0x00000000, 10_000_000, fs_detail("C:\\x", sub_op=4)),  # 2 QueryBasicInformationFile
    (5, FS, 25, 0xC00000BE, 1, fs_detail("C:\\x", sub_op=0)),  # 3 QueryInformationFile, BAD NETWORK PATH
    (1, FS, 25, 0xC00000C1, 0, fs_detail("C:\\x", sub_op=200)),  # 4 <Unknown>, BAD NETWORK PATH
    (2, FS, 47, 0x00000103, 0, fs_detail("C:\\x", sub_op=0)),  # 5 PlugAndPlay, result text empty
    (3, NET, 2, 0x12345678, 0, network(tcp=True)),  # 6 TCP Send, result 0x12345678
    (5, NET, 2, 0x00000000, 0, network(tcp=False)),  # 7 UDP Send
    (1, NET, 2, 0x00000000, 0, b"\x04"),  # 8 Send (details too short for a protocol)
    (9, REG, 99, 0x00000000, 0, b""),  # 9 <Unknown: 99>, process 9 is not in the table
    (2, PROC, 1, 0x00000000, 0, b""),  # 10 Process Create
    (3, FS, 2, 0x00000000, 0, b""),  # 11 FASTIO_MDL_WRITE_COMPLETE
    (1, FS, 0, 0x00000000, 0, b""),  # 12 VolumeDismount (operation 0 of another class)
]
ALL = list(range(len(EVENTS)))


@pytest.fixture(scope="module")
def reader(tmp_path_factory):
    w = PmlWriter()
    for index, pid, ppid, session, auth, virt, is64, name, user, integrity in PROCESSES:
        w.add_process(process_index=index, pid=pid, parent_pid=ppid, session=session, authentication_id=auth,
                      virtualized=virt, is_64bit=is64, process_name=name, user=user, integrity=integrity,
                      command_line=name + " /run", image_path="C:\\Windows\\" + name)
    for i, (proc, cls, op, result, duration, details) in enumerate(EVENTS):
        w.add_event(process_index=proc, tid=1000 + i, event_class=cls, operation=op, result=result,
                    duration=duration, details=details)
    path = tmp_path_factory.mktemp("values") / "values.pml"
    path.write_bytes(w.build().data)
    return _tavik_core.VeskoReaderCore(str(path))


def events_of(*procs):
    return [i for i, e in enumerate(EVENTS) if e[0] in procs]


# -- operators and field names ------------------------------------------------

@pytest.mark.parametrize(
    "op, expected",
    [
        ("==", events_of(2)), (" IS ", events_of(2)), ("Equals", events_of(2)),
        ("!=", events_of(1, 3, 5)), ("is_not", events_of(1, 3, 5)), ("NOT_EQUALS", events_of(1, 3, 5)),
        ("<=", events_of(1, 2)), ("le", events_of(1, 2)), ("less_equal", events_of(1, 2)),
        (">=", events_of(2, 3, 5)), ("GE", events_of(2, 3, 5)), ("more_equal", events_of(2, 3, 5)),
    ],
)
def test_operator_aliases(reader, op, expected):
    # A process comparison: events of process 9, which the table lacks, never match.
    assert reader.filter_events(["pid", op, 612], 0) == expected


def test_regex_operator_alias(reader):
    assert reader.filter_events(["process_name", "\tREGEX ", "^system$"], 0) == events_of(1)


@pytest.mark.parametrize(
    "leaf, message",
    [
        (["pid", "=>", 1], "Unknown operator: '=>'"),
        (["pid", "<>", 1], "Unknown operator: '<>'"),
        (["pid", "less  than  or", 1], "Unknown operator: 'less  than  or'"),
        (["pid", "===", 1], "Unknown operator: '==='"),
        (["pid", "", 1], "Unknown operator: ''"),
        (["pid", "~", 1], "Unknown operator: '~'"),
        (["pid", "contains", 1], "Operator 'contains' not supported for 'pid'"),
        (["timestamp", "begins with", "2024"], "Operator 'begins with' not supported for 'timestamp'"),
        (["no_such_field", "==", 1], "Unknown field: 'no_such_field'"),
        (["thread  id", "==", 1], "Unknown field: 'thread  id'"),
        (["", "==", 1], "Unknown field: ''"),
        (["stacktrace", "==", 1], "Field 'stacktrace' is not filterable"),
        ([" Stack Trace", "==", 1], "Field ' Stack Trace' is not filterable"),
        (["Process Name", "<=", "x"], "Operator '<=' not supported for 'Process Name'"),
        (["path", "less than", "x"], "Operator 'less than' not supported for 'path'"),
        (["pid", "regex", "1"], "Operator 'regex' not supported for 'pid'"),
        (["timestamp", "regex", "2024"], "Operator 'regex' not supported for 'timestamp'"),
        (["path", "<=", "x"], "Operator '<=' not supported for 'path'"),
        # Field errors come before operator errors, operator errors before values.
        (["no_such_field", "~", 1], "Unknown field: 'no_such_field'"),
        (["pid", "~", "abc"], "Unknown operator: '~'"),
    ],
)
def test_leaf_errors(reader, leaf, message):
    with pytest.raises(ValueError) as e:
        reader.filter_events(leaf, 0)
    assert str(e.value) == message


@pytest.mark.parametrize(
    "field, value, expected",
    [
        ("  Thread ID\t", 1003, [3]),
        ("THREAD_ID", 1003, [3]),
        ("Process_ID", 4, events_of(1)),
        ("parentpid", 600, events_of(3, 5)),
        ("EventClass", "network", [6, 7, 8]),
        ("Architecture", False, events_of(3)),
        ("is_process_64bit", True, events_of(1, 2, 5)),
    ],
)
def test_field_aliases(reader, field, value, expected):
    assert reader.filter_events([field, "==", value], 0) == expected


# -- value conversions ----------------------------------------------------------

@pytest.mark.parametrize(
    "value, expected",
    [
        ("file system", [2, 3, 4, 5, 11, 12]),
        ("File_System", [2, 3, 4, 5, 11, 12]),
        (" NETWORK ", [6, 7, 8]),
        ("Registry", [0, 1, 9]),
        ("3", [2, 3, 4, 5, 11, 12]),
        (" 3abc", [2, 3, 4, 5, 11, 12]),
        (5, [6, 7, 8]),
        (1.9, [10]),
        ("Unknown", []),
        ("7", []),
    ],
)
def test_event_class_values(reader, value, expected):
    assert reader.filter_events(["event_class", "==", value], 0) == expected


@pytest.mark.parametrize("value, text", [("proc", "proc"), ("-1", "-1"), ("", ""), (-2, "-2")])
def test_event_class_refusals(reader, value, text):
    with pytest.raises(ValueError) as e:
        reader.filter_events(["event_class", "==", value], 0)
    assert str(e.value) == f"Unknown event_class: '{text}'"


@pytest.mark.parametrize(
    "op, value, expected",
    [
        (">=", 0.5, [1, 2]),
        (">=", "0.5", [1, 2]),
        ("==", "1", [2]),
        ("==", 1, [2]),
        ("==", "1e-7", [3]),
        ("<=", " 0.0000001", [0, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12]),
    ],
)
def test_duration_values(reader, op, value, expected):
    assert reader.filter_events(["duration", op, value], 0) == expected


@pytest.mark.parametrize("value, text", [("abc", "abc"), ("-1", "-1"), (-0.5, "-0.500000"), ("nan", "nan"),
                                         ("inf", "inf"), (float("inf"), "inf"), ("1e300", "1e300")])
def test_duration_refusals(reader, value, text):
    with pytest.raises(ValueError) as e:
        reader.filter_events(["duration", ">=", value], 0)
    assert str(e.value) == f"Invalid duration: '{text}'"


@pytest.mark.parametrize(
    "field, op, value, expected",
    [
        ("tid", "==", " 1003 ", [3]),
        ("tid", "==", "0x3EB", [3]),
        ("tid", "==", "0X3eb", [3]),
        ("tid", "==", "1003abc", [3]),
        ("tid", "==", "-1", []),
        ("tid", "<=", -1, []),  # compared mathematically: no value is below 0
        ("tid", "<=", "0x7FFFFFFFFFFFFFFF", ALL),
        ("tid", ">=", "0x", ALL),  # "0x" alone is read as decimal: 0
        ("event_index", "==", 7, [7]),
        ("session", ">=", 1, events_of(3, 5)),
        ("parent_pid", "!=", 4, events_of(1, 3, 5)),
        ("pid", "<=", "0x25", events_of(1)),
    ],
)
def test_integer_values(reader, field, op, value, expected):
    assert reader.filter_events([field, op, value], 0) == expected


# Every event has a header; event 9's process is not in the table, and such an
# event fails every process condition.
KNOWN_PROCESS = [i for i in ALL if i != 9]


@pytest.mark.parametrize(
    "field, every",
    [("event_index", ALL), ("tid", ALL), ("pid", KNOWN_PROCESS), ("parent_pid", KNOWN_PROCESS),
     ("session", KNOWN_PROCESS)],
)
@pytest.mark.parametrize(
    "op, value, holds",
    [
        # No value is below 0...
        ("<=", -1, False), (">=", -1, True), ("==", -1, False), ("!=", -1, True),
        ("<=", "-1", False), ("<=", -(1 << 63), False), (">=", -(1 << 63), True),
        # ...and none above the field's width (32 bits for tid, pid and session).
        (">=", 1 << 40, False), ("<=", 1 << 40, True), ("==", (1 << 32) + 1003, False),
    ],
)
def test_integer_bounds_outside_every_value(reader, field, every, op, value, holds):
    expected = every if holds else []
    assert reader.filter_events([field, op, value], 0) == expected
    # The same below an OR, where no range narrowing applies.
    assert reader.filter_events({"OR": [["tid", "==", 0], [field, op, value]]}, 0) == expected


@pytest.mark.parametrize(
    "field, value, message",
    [
        ("tid", "abc", "Invalid integer for 'tid': 'abc'"),
        ("Thread ID", "zz", "Invalid integer for 'tid': 'zz'"),
        ("pid", "123456789012345678901", "Invalid integer for 'pid': '123456789012345678901'"),
        ("pid", "0x1FFFFFFFFFFFFFFFF", "Invalid integer for 'pid': '0x1FFFFFFFFFFFFFFFF'"),
        ("event_index", " ", "Invalid integer for 'event_index': ' '"),
        ("session", float("nan"), "Invalid integer for 'session': 'nan'"),
        ("parent_pid", 1e30, "Invalid integer for 'parent_pid': '1000000000000000019884624838656.000000'"),
    ],
)
def test_integer_refusals(reader, field, value, message):
    with pytest.raises(ValueError) as e:
        reader.filter_events([field, "==", value], 0)
    assert str(e.value) == message


@pytest.mark.parametrize(
    "value, expected",
    [
        ("00000000:000003e7", events_of(1, 2)),
        (" 1:0 ", events_of(3)),
        (0x100000000, events_of(3)),
        ("999", events_of(1, 2)),
        ("0x5a5a", events_of(5)),
        ("3e7", []),  # decimal 3
        ("zz:1", []),  # not refused: -1, all bits set, matches no process here
    ],
)
def test_authentication_id_values(reader, value, expected):
    assert reader.filter_events(["authentication_id", "==", value], 0) == expected


@pytest.mark.parametrize(
    "field, value, expected",
    [
        ("virtualized", True, events_of(3)),
        ("virtualized", " true ", events_of(3)),
        ("virtualized", "1", events_of(3)),
        ("virtualized", 1, events_of(3)),
        ("virtualized", 2, events_of(3)),  # a number is true when not 0
        ("virtualized", "FALSE", events_of(1, 2, 5)),
        ("virtualized", 0.0, events_of(1, 2, 5)),
        ("is_64_bit", "0", events_of(3)),
    ],
)
def test_bool_values(reader, field, value, expected):
    assert reader.filter_events([field, "==", value], 0) == expected


@pytest.mark.parametrize("field, value", [("virtualized", "yes"), ("is_64_bit", "2"), ("Architecture", "")])
def test_bool_refusals(reader, field, value):
    with pytest.raises(ValueError) as e:
        reader.filter_events([field, "==", value], 0)
    canonical = "virtualized" if field == "virtualized" else "is_64_bit"
    assert str(e.value) == f"Invalid bool for '{canonical}': '{value}'"


# -- operation and result names --------------------------------------------------

@pytest.mark.parametrize(
    "relation, value, expected",
    [
        # "is" with a known name compares class and operation numbers, so it
        # also finds events whose display name is a sub-operation or carries
        # a protocol prefix.
        ("is", "RegOpenKey", [0]),
        ("is", "regopenkey", [0]),
        ("is", "QueryInformationFile", [2, 3, 4]),
        ("is", "Send", [6, 7, 8]),
        ("is", "PlugAndPlay", [5]),
        ("is", "Process_Create", [10]),
        ("is", "PROCESS CREATE", [10]),
        ("is", "FASTIO MDL WRITE COMPLETE", [11]),
        ("is", "VolumeDismount", [12]),
        ("is not", "QueryInformationFile", [0, 1, 5, 6, 7, 8, 9, 10, 11, 12]),
        # Everything else matches the display name as text.
        ("is", "TCP Send", [6]),
        ("is", "UDP Send", [7]),
        ("is", "NoSuchOperation", []),
        ("contains", "send", [6, 7, 8]),
        ("begins with", "Send", [8]),
        ("is", "QueryBasicInformationFile", [2]),
        ("begins with", "QueryInformationFile", [3]),
        ("contains", "<Unknown>", [4]),
        ("is", "<Unknown: 99>", [9]),
        # Sub-operation 0 of PlugAndPlay has a name, shown and filtered alike.
        ("is", "StartDevice", [5]),
        ("contains", "PlugAndPlay", []),
        # A pattern is a pattern, anchored names included.
        ("regex", "^RegOpenKey$", [0]),
        ("regex", "^QueryInformationFile$", [3]),
        ("regex", "^(RegOpenKey|Process Create)$", [0, 10]),
        ("regex", "^Reg.*$", [0, 1]),
    ],
)
def test_operation_names(reader, relation, value, expected):
    assert reader.filter_events(["operation", relation, value], 0) == expected


@pytest.mark.parametrize(
    "relation, value, expected",
    [
        ("is", "SUCCESS", [0, 2, 7, 8, 9, 10, 11, 12]),
        ("is", "success", [0, 2, 7, 8, 9, 10, 11, 12]),
        ("is not", "SUCCESS", [1, 3, 4, 5, 6]),
        ("is", "NAME NOT FOUND", [1]),
        ("contains", "NOT FOUND", [1]),
        ("regex", "NOT FOUND", [1]),
        # One text, two codes: both are found.
        ("is", "BAD NETWORK PATH", [3, 4]),
        ("is", "0x12345678", [6]),
        ("is", "", [5]),
        ("begins with", "S", [0, 2, 7, 8, 9, 10, 11, 12]),
        ("regex", "^S", [0, 2, 7, 8, 9, 10, 11, 12]),
    ],
)
def test_result_names(reader, relation, value, expected):
    assert reader.filter_events(["result", relation, value], 0) == expected


def test_short_circuit_order_does_not_change_results(reader):
    a = reader.filter_events({"OR": [["result", "regex", "^SUCCESS$"], ["operation", "regex", "Reg"]]}, 0)
    b = reader.filter_events({"OR": [["operation", "regex", "Reg"], ["result", "regex", "^SUCCESS$"]]}, 0)
    assert a == b == [0, 1, 2, 7, 8, 9, 10, 11, 12]


# -- process conditions -----------------------------------------------------------

@pytest.mark.parametrize(
    "field, pattern, expected",
    [
        ("process_name", "svchost", events_of(2, 5)),
        ("process_name", r"^svchost\.exe$", events_of(2, 5)),
        ("process_name", "32", events_of(3)),
        ("user", r"^HOST\\", events_of(3, 5)),
        ("integrity", "^(low|medium)$", events_of(3, 5)),
        ("command_line", "/RUN$", events_of(1, 2, 3, 5)),
        ("image_path", r"windows\\sys", events_of(1)),
        ("company", "^$", events_of(1, 2, 3, 5)),
        ("description", ".", []),
        ("version", "x", []),
    ],
)
def test_process_text_conditions(reader, field, pattern, expected):
    assert reader.filter_events([field, "regex", pattern], 0) == expected


def test_event_of_unknown_process_fails_every_process_condition(reader):
    assert 9 not in reader.filter_events(["pid", ">=", 0], 0)
    assert 9 in reader.filter_events({"NOT": ["pid", ">=", 0]}, 0)


def test_log_without_processes_matches_no_process_condition(make_log):
    w = PmlWriter()
    w.add_event(process_index=1)
    r = _tavik_core.VeskoReaderCore(str(make_log(w)))
    assert r.filter_events(["pid", ">=", 0], 0) == []
    assert r.filter_events(["process_name", "regex", ""], 0) == []


def test_huge_process_index(make_log):
    w = PmlWriter()
    w.add_process(process_index=0xFFFFFFFF, pid=7)
    w.add_process(process_index=3, pid=8)
    w.add_event(process_index=0xFFFFFFFF)
    w.add_event(process_index=3)
    w.add_event(process_index=0xFFFFFFFE)
    r = _tavik_core.VeskoReaderCore(str(make_log(w)))
    assert r.filter_events(["pid", "==", 7], 0) == [0]
    assert r.filter_events(["pid", "<=", 8], 0) == [0, 1]


# -- the pattern dialect ------------------------------------------------------------

@pytest.fixture(scope="module")
def paths_reader(tmp_path_factory):
    """One registry event per text, the text as its path."""
    texts = ["tail.exe", "tail.exe\n", "A", "U", "yz", "x]", "éclair", "\ud800x", "a" * 40 + "!", "plain"]
    w = PmlWriter()
    w.add_process(process_index=1)
    for text in texts:
        w.add_event(event_class=REG, operation=0, details=open_key(text, 0x20019))
    path = tmp_path_factory.mktemp("texts") / "texts.pml"
    path.write_bytes(w.build().data)
    return _tavik_core.VeskoReaderCore(str(path))


@pytest.mark.parametrize(
    "pattern, expected",
    [
        ("exe$", [0]),  # '$' only at the very end, not before a final newline
        ("exe\\n$", [1]),
        (r"^\u0041$", [2]),
        (r"^\x41$", [2]),
        (r"^\U$", [3]),
        (r"^(x)?y\1z$", [4]),  # a back-reference to an unset group matches empty
        (r"^[^]$", [2, 3]),  # any one character
        (r"[]", []),
        (r"x\]", [5]),
        ("^ÉCLAIR$", [6]),  # case-insensitive beyond ASCII
        ("x$", [7]),  # a lone surrogate in the text raises no error
        ("^.x$", []),  # and is not a character
        (b"\xff", []),  # a pattern of bytes that are not UTF-8
        # Text 8 runs into the engine's limits: no match, and no hang.
        ("^(a|a)+$", [2]),
        ("^(a+)+$", [2]),
    ],
)
@pytest.mark.filterwarnings("ignore::_tavik_core.RegexLimitWarning")  # text 8, below
def test_pattern_dialect(paths_reader, pattern, expected):
    t0 = time.monotonic()
    assert paths_reader.filter_events(["path", "regex", pattern], 0) == expected
    assert time.monotonic() - t0 < 10


# -- searches stopped by the engine's limits ----------------------------------------

HOSTILE = "a" * 60 + "!"  # '(a+)+$' fails on it only after exponential backtracking


@pytest.fixture(scope="module")
def hostile_reader(tmp_path_factory):
    """Events 0-2 have the hostile path, event 3 a plain one; process 1 has the
    hostile name, process 2 a plain one."""
    w = PmlWriter()
    w.add_process(process_index=1, process_name=HOSTILE)
    w.add_process(process_index=2, process_name="plain.exe")
    for proc, text in [(1, HOSTILE), (2, HOSTILE), (2, HOSTILE), (1, "C:\\plain")]:
        w.add_event(process_index=proc, event_class=REG, operation=0, details=open_key(text, 0x20019))
    path = tmp_path_factory.mktemp("hostile") / "hostile.pml"
    path.write_bytes(w.build().data)
    return _tavik_core.VeskoReaderCore(str(path))


@pytest.mark.parametrize(
    "tree, expected, pattern, undecided",
    [
        (["path", "regex", "(a+)+$"], [], "(a+)+$", "3 events"),
        # The engine gives up before trying the second alternative.
        (["path", "regex", "(a+)+b|!$"], [], "(a+)+b|!$", "3 events"),
        ({"NOT": ["path", "regex", "(a+)+$"]}, [0, 1, 2, 3], "(a+)+$", "3 events"),
        ({"OR": [["path", "regex", "plain$"], ["path", "regex", "(a+)+$"]]}, [3], "(a+)+$", "3 events"),
        (["process_name", "regex", "(a+)+$"], [], "(a+)+$", "1 processes"),
    ],
)
def test_undecided_searches_are_reported(hostile_reader, tree, expected, pattern, undecided):
    with pytest.warns(_tavik_core.RegexLimitWarning) as caught:
        assert hostile_reader.filter_events(tree, 0) == expected
    assert [str(w.message) for w in caught] == [
        f"Regular expression '{pattern}' reached the matching limit on {undecided}; "
        "they were treated as not matching"
    ]



def test_each_process_condition_reports_its_own_undecided_searches(hostile_reader):
    tree = {"OR": [["process_name", "regex", "(a+)+$"], ["process_name", "regex", "(a|aa)+$"],
                   ["process_name", "regex", "plain"]]}
    for _ in range(2):  # the same masks again: nothing left over from the call before
        with pytest.warns(_tavik_core.RegexLimitWarning) as caught:
            assert hostile_reader.filter_events(tree, 0) == [1, 2]
        assert sorted(str(w.message) for w in caught) == [
            f"Regular expression '{pattern}' reached the matching limit on 1 processes; "
            "they were treated as not matching" for pattern in ("(a+)+$", "(a|aa)+$")]

def test_decided_searches_warn_nothing(hostile_reader):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert hostile_reader.filter_events(["path", "regex", "!$"], 0) == [0, 1, 2]
        assert hostile_reader.filter_events(["path", "regex", "^c:.*plain$"], 0) == [3]


def test_limit_warning_as_error_raises(hostile_reader):
    assert issubclass(_tavik_core.RegexLimitWarning, RuntimeWarning)
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        with pytest.raises(_tavik_core.RegexLimitWarning, match=r"^Regular expression '\(a\+\)\+\$'"):
            hostile_reader.filter_events(["path", "regex", "(a+)+$"], 0)
    assert hostile_reader.filter_events(["path", "regex", "!$"], 0) == [0, 1, 2]


@pytest.mark.parametrize("pattern", ["(", "a{2,1}", "[z-a]", "*", "\\"])
def test_rejected_patterns_raise_runtime_error(reader, pattern):
    with pytest.raises(RuntimeError) as e:
        reader.filter_events(["path", "regex", pattern], 0)
    assert str(e.value).startswith(f"Invalid regular expression '{pattern}': ")
    assert " at offset " in str(e.value)


def test_rejected_pattern_message(reader):
    with pytest.raises(RuntimeError) as e:
        reader.filter_events({"AND": [["pid", "==", 4], ["process_name", "regex", "ab("]]}, 0)
    assert str(e.value) == "Invalid regular expression 'ab(': missing closing parenthesis at offset 3"
