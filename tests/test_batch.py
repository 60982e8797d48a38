"""read_events_batch: field names, errors, key order, duplicates and the
conversion of its arguments. The values themselves: test_batch_values.py."""

import random

import pytest

import _tavik_core
from child import run_clean, under_asan
from tavik.testing import EventTemplate, PmlWriter, write_bulk

Reader = _tavik_core.VeskoReaderCore

N_EVENTS = 5


@pytest.fixture
def reader(make_log):
    w = PmlWriter()
    w.add_process(process_index=1, pid=100, process_name="a.exe")
    for i in range(N_EVENTS):
        w.add_event(process_index=1, tid=1000 + i)
    return Reader(str(make_log(w)))


# Every accepted name and the field it selects.
ALIASES = {
    "event_index": ["event_index"],
    "event_class": ["event class", "eventclass", "event_class"],
    "operation": ["operation"],
    "duration": ["duration"],
    "timestamp": ["timestamp", "date_filetime", "date", "time", "datetime", "date and time", "date_and_time"],
    "result": ["result"],
    "tid": ["tid", "thread_id", "thread id"],
    "process_index": ["process_index"],
    "process_name": ["process_name", "processname", "process name"],
    "pid": ["pid", "process_id"],
    "parent_pid": ["parent_pid", "parent pid", "parentpid"],
    "image_path": ["image_path", "imagepath", "image path"],
    "command_line": ["command_line", "commandline", "command line"],
    "user": ["user"],
    "company": ["company"],
    "version": ["version"],
    "description": ["description"],
    "integrity": ["integrity"],
    "session": ["session"],
    "authentication_id": ["authentication_id", "authenticationid", "authentication id"],
    "virtualized": ["virtualized"],
    "is_64_bit": ["is_64_bit", "is_process_64bit", "architecture"],
    "path": ["path"],
    "category": ["category"],
    "detail": ["detail", "details"],
    "stacktrace": ["stacktrace", "stack trace"],
}
ALIAS_ROWS = [(alias, canonical) for canonical, names in ALIASES.items() for alias in names]


def test_alias_table_has_51_names():
    assert len(ALIAS_ROWS) == 51


@pytest.mark.parametrize("name, canonical", ALIAS_ROWS)
def test_every_accepted_name_selects_its_field(reader, name, canonical):
    [ev] = reader.read_events_batch([2], [name], 0)
    expected_keys = ["event_index"] if canonical == "event_index" else ["event_index", canonical]
    assert list(ev) == expected_keys
    assert ev["event_index"] == 2


@pytest.mark.parametrize(
    "name, canonical",
    [
        ("  Thread ID\t", "tid"),
        ("THREAD_ID", "tid"),
        ("Date And Time", "timestamp"),
        ("Architecture", "is_64_bit"),
        ("\r\n pid \n", "pid"),
        ("PrOcEsS nAmE", "process_name"),
        ("Details", "detail"),
        ("STACK TRACE", "stacktrace"),
    ],
)
def test_names_ignore_case_and_outer_blanks(reader, name, canonical):
    assert list(reader.read_events_batch([0], [name], 0)[0]) == ["event_index", canonical]


@pytest.mark.parametrize(
    "name",
    ["thread  id", "thread-id", "thread\tid", "", "   ", "\t\r\n", "\vpid", "pid\f", "pid\0", "p id", "pids",
     "processid", "stack_trace", "ev ent_index", "operation_exact", "result_regex", "pıd", "ｐｉｄ"],
)
def test_near_misses_are_unknown_fields(reader, name):
    with pytest.raises(ValueError) as e:
        reader.read_events_batch([0], ["pid", name], 0)
    assert str(e.value) == f"Unknown field: '{name}'".split("\0")[0]


def test_unknown_field_message_keeps_the_name_as_given(reader):
    with pytest.raises(ValueError, match=r"^Unknown field: '  Bogus Field\t'$"):
        reader.read_events_batch([0], ["  Bogus Field\t"], 0)


def test_field_names_are_checked_before_indices(reader):
    with pytest.raises(ValueError, match=r"^Unknown field: 'nope'$"):
        reader.read_events_batch([N_EVENTS + 7], ["tid", "nope"], 0)


def test_empty_index_list_returns_nothing_without_checking_names(reader):
    assert reader.read_events_batch([], ["nope"], 0) == []


def test_empty_field_list_gives_only_the_index(reader):
    assert reader.read_events_batch([0, 3], [], 0) == [{"event_index": 0}, {"event_index": 3}]


@pytest.mark.parametrize("index", [N_EVENTS, -1, N_EVENTS + 1, 2**63 - 1, -(2**63)])
def test_index_out_of_range(reader, index):
    with pytest.raises(IndexError) as e:
        reader.read_events_batch([0, index], ["tid"], 0)
    assert str(e.value) == f"event index {index} out of range [0, {N_EVENTS})"


def test_index_beyond_64_bits_is_refused_by_the_conversion(reader):
    with pytest.raises(RuntimeError, match="Unable to cast"):
        reader.read_events_batch([2**64], ["tid"], 0)


@pytest.mark.parametrize("bad_offset", ["past", "last 51 bytes"])
def test_event_with_invalid_offset(make_log, bad_offset):
    w = PmlWriter()
    w.add_process(process_index=1)
    w.add_event(tid=1)
    w.add_event(tid=2)
    img = w.build()
    img.set_event_offset(1, len(img) + 100 if bad_offset == "past" else len(img) - 51)
    r = Reader(str(make_log(img)))
    assert r.read_events_batch([0], ["tid"], 0) == [{"event_index": 0, "tid": 1}]
    with pytest.raises(RuntimeError, match=r"^event 1 has invalid offset$"):
        r.read_events_batch([0, 1], ["tid"], 0)
    # The first bad index in request order decides the error.
    with pytest.raises(IndexError):
        r.read_events_batch([9, 1], ["tid"], 0)
    with pytest.raises(RuntimeError):
        r.read_events_batch([1, 9], ["tid"], 0)


def test_key_order_is_event_index_then_selection_order(reader):
    [ev] = reader.read_events_batch([4], ["process_name", "tid", "event_index", "pid"], 0)
    assert list(ev) == ["event_index", "process_name", "tid", "pid"]
    assert ev == {"event_index": 4, "process_name": "a.exe", "tid": 1004, "pid": 100}


def test_duplicate_fields_give_one_key_at_its_first_position(reader):
    [ev] = reader.read_events_batch([1], ["PID", "tid", "pid", "Process_ID", "thread id"], 0)
    assert list(ev) == ["event_index", "pid", "tid"]
    assert ev == {"event_index": 1, "pid": 100, "tid": 1001}


REPEATED_FIELDS = """
    import resource, sys, _tavik_core
    r = _tavik_core.VeskoReaderCore(sys.argv[1])
    with open("/proc/self/status") as f:
        vm = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))
    # Room for the answers, far from what one record per repeat would take.
    resource.setrlimit(resource.RLIMIT_AS, (vm + (400 << 20), resource.RLIM_INFINITY))
    indices = list(range(512))
    for fields, single in [
        (["pid"] * 100000, ["pid"]),
        (["detail"] * 20000, ["detail"]),
        (["PID", "tid", "pid", "Process_ID", "thread id"] * 20000, ["pid", "tid"]),
    ]:
        got = r.read_events_batch(indices, fields, 0)
        assert got == r.read_events_batch(indices, single, 0)
        assert [list(e) for e in got] == [["event_index"] + single] * 512
    try:
        r.read_events_batch(indices, ["pid"] * 100000 + ["nope"], 0)
    except ValueError as e:
        print(e)
"""


@pytest.mark.skipif(under_asan(), reason="the address sanitizer reserves more address space than the cap")
def test_repeated_fields_cost_as_much_as_one(make_log):
    w = PmlWriter()
    w.add_process(process_index=1)
    for i in range(512):
        w.add_event(tid=i)
    assert run_clean(REPEATED_FIELDS, make_log(w)).strip() == "Unknown field: 'nope'"


def test_duplicate_indices_give_equal_records_in_request_order(reader):
    got = reader.read_events_batch([3, 3, 0, 3], ["tid"], 0)
    assert [e["tid"] for e in got] == [1003, 1003, 1000, 1003]
    assert got[0] == got[1] and got[0] is not got[1]


def test_list_subclass_is_accepted(reader):
    class MyList(list):
        pass

    assert reader.read_events_batch(MyList([1]), MyList(["tid"]), 0) == [{"event_index": 1, "tid": 1001}]


@pytest.mark.parametrize(
    "indices, fields, error",
    [
        ((0, 1), ["pid"], TypeError),       # a tuple is not a list
        ([0], ("pid",), TypeError),
        (range(2), ["pid"], TypeError),
        ([0.0], ["pid"], RuntimeError),     # a float is not an index
        ([0, 1.5], ["pid"], RuntimeError),
        (["0"], ["pid"], RuntimeError),
        ([None], ["pid"], RuntimeError),
        ([0], [None], RuntimeError),        # a field name must be text
        ([0], [3], RuntimeError),
    ],
)
def test_argument_conversion(reader, indices, fields, error):
    with pytest.raises(error):
        reader.read_events_batch(indices, fields, 0)


def test_results_are_fresh_objects(reader):
    a = reader.read_events_batch([0], ["process_name"], 0)
    a[0]["process_name"] = "changed"
    assert reader.read_events_batch([0], ["process_name"], 0)[0]["process_name"] == "a.exe"


# ---------------------------------------------------------------------------
# Large batches


@pytest.fixture(scope="module")
def bulk_reader(tmp_path_factory):
    w = PmlWriter()
    for k in range(1, 4):
        w.add_process(process_index=k, pid=10 * k, process_name=f"p{k}.exe")
    templates = [EventTemplate(event_class=3, operation=23, result=0), EventTemplate(event_class=2, operation=5,
                                                                                  result=0xC0000034)]
    path = write_bulk(tmp_path_factory.mktemp("bulk") / "bulk.pml", 5000, templates, writer=w,
                      tids=list(range(5000)), process_indices=[1, 2, 3, 7])
    return Reader(str(path))


def expected(i):
    proc = [1, 2, 3, 7][i % 4]
    return {"event_index": i, "tid": i, "process_index": proc, "pid": 10 * proc if proc != 7 else 0,
            "process_name": f"p{proc}.exe" if proc != 7 else "",
            "operation": "ReadFile" if i % 2 == 0 else "RegQueryValue",
            "result": "SUCCESS" if i % 2 == 0 else "NAME NOT FOUND"}


FIELDS = ["tid", "process_index", "pid", "process_name", "operation", "result"]


@pytest.mark.parametrize("order", ["ascending", "descending", "shuffled", "repeated"])
def test_large_batch_matches_single_event_reads(bulk_reader, order):
    idx = list(range(5000))
    if order == "descending":
        idx.reverse()
    elif order == "shuffled":
        random.Random(7).shuffle(idx)
    elif order == "repeated":
        idx = [i % 3 for i in range(2000)]
    got = bulk_reader.read_events_batch(idx, FIELDS, 0)
    assert got == [expected(i) for i in idx]


def test_error_late_in_a_large_batch_abandons_the_whole_call(bulk_reader):
    idx = list(range(1500)) + [5000] + list(range(10))
    with pytest.raises(IndexError, match=r"^event index 5000 out of range \[0, 5000\)$"):
        bulk_reader.read_events_batch(idx, FIELDS, 0)
    # The reader is unaffected.
    assert bulk_reader.read_events_batch([1499], FIELDS, 0) == [expected(1499)]


def test_reader_closed_while_a_batch_is_converted(make_log):
    # Signal handlers run between the slices of a batch; one that closes the
    # reader must not leave a half-filled list behind: the call keeps the
    # reader it started with and completes.
    import signal

    w = PmlWriter()
    w.add_process(process_index=1)
    for i in range(2000):
        w.add_event(tid=i)
    path = str(make_log(w))
    current = [Reader(path)]
    closed = []

    def closing(signum, frame):
        if not closed:
            closed.append(True)
            current[0].close()

    indices = list(range(2000)) * 50
    previous = signal.signal(signal.SIGALRM, closing)
    signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
    try:
        whole = current[0].read_events_batch(indices, ["tid", "detail"], 0)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert closed, "the reader was not closed during the call"
    assert whole == [{"event_index": i, "tid": i, "detail": {}} for i in indices]
    assert current[0].read_events_batch([0], ["tid"], 0) == []
