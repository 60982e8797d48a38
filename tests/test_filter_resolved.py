"""filter_events on the fields resolved from detail blocks: "path",
"category" and "detail"; plain substrings against patterns, what filters see
where they differ from the batch projection, and lazy decoding."""

import struct

import pytest

import _tavik_core
from tavik.testing import EventTemplate, PmlWriter, write_bulk
from tavik.testing.details_network import network, profiling
from tavik.testing.details_process import process_create
from tavik.testing.details_registry import open_key, open_result
from tavik.testing.filter_logs import fs_detail

FS, REG, NET, PROC, PROF = 3, 2, 5, 1, 4
CREATE_TAIL = struct.pack("<I4x", 0x00120089)  # desired access Generic Read, no SID

# (event class, operation, details, extra)
EVENTS = [
    (FS, 20, fs_detail("C:\\Windows\\System32\\ntdll.dll", tail=CREATE_TAIL), None),  # 0 CreateFile
    (FS, 23, fs_detail("C:\\Users\\alice\\notes.txt"), None),  # 1 ReadFile
    (REG, 1, open_key("HKLM\\Software\\Vendor", 0x2001F), open_result(0x2001F, 1)),  # 2 RegCreateKey, created
    (REG, 0, open_key("HKCU\\Software\\System32Like", 0x20019), None),  # 3 RegOpenKey
    (NET, 5, network("10.0.0.1", 443, "10.0.0.9", 445), None),  # 4 TCP Connect
    (PROF, 0, profiling(), None),  # 5 no path
    (PROC, 1, process_create(77, "C:\\Tools\\app.exe", 'C:\\Tools\\app.exe "x y"'), None),  # 6 Process Create
    (FS, 20, b"", None),  # 7 CreateFile without details
]


@pytest.fixture(scope="module")
def reader(tmp_path_factory):
    w = PmlWriter()
    w.add_process(process_index=1, pid=4)
    w.add_process(process_index=2, pid=8)
    w.add_host(bytes([10, 0, 0, 9]), "fileserver")
    w.add_port(445, True, "microsoft-ds")
    for i, (cls, op, details, extra) in enumerate(EVENTS):
        w.add_event(process_index=1 + i % 2, event_class=cls, operation=op, details=details, extra=extra)
    path = tmp_path_factory.mktemp("resolved") / "resolved.pml"
    path.write_bytes(w.build().data)
    return _tavik_core.VeskoReaderCore(str(path))


@pytest.mark.parametrize(
    "pattern, expected",
    [
        ("system32", [0, 3]),  # plain substring, any letter case
        (r"\\system32\\", [0]),
        (r"\.dll$", [0]),
        (r"^C:\\Tools\\app\.exe$", [6]),
        ("^$", [5, 7]),
        ("notes.txt", [1]),  # '.' is pattern syntax: any character
        ("notes txt", []),
        ("alice", [1]),
    ],
)
def test_path(reader, pattern, expected):
    assert reader.filter_events(["path", "regex", pattern], 0) == expected


def test_network_path_is_numeric_in_filters(reader):
    [ev] = reader.read_events_batch([4], ["path"], 0)
    assert ev["path"] == "10.0.0.1:443 -> fileserver:microsoft-ds"
    assert reader.filter_events(["path", "regex", "10.0.0.9:445"], 0) == [4]
    assert reader.filter_events(["path", "regex", r"^10\.0\.0\.1:443 -> 10\.0\.0\.9:445$"], 0) == [4]
    assert reader.filter_events(["path", "regex", "fileserver"], 0) == []
    assert reader.filter_events(["path", "regex", "microsoft-ds"], 0) == []


def test_category_comes_from_the_table_only(reader):
    batch = reader.read_events_batch([0, 2], ["category"], 0)
    assert [e["category"] for e in batch] == ["Write", "Write"]
    # CreateFile has no table entry; RegCreateKey's entry is "Read".
    assert 0 not in reader.filter_events(["category", "regex", "Write"], 0)
    assert reader.filter_events(["category", "regex", "^$"], 0) == [0, 4, 5, 6, 7]
    assert reader.filter_events(["category", "regex", "^read$"], 0) == [1, 2, 3]


def test_detail_is_the_json_text(reader):
    assert reader.filter_events(["detail", "regex", "Desired Access"], 0) == [0, 2, 3]
    assert reader.filter_events(["detail", "regex", '"Desired Access": "Generic Read"'], 0) == [0]
    # Keys, quotes and escapes are part of the text: a backslash of a value
    # is two characters, a double quote is preceded by a backslash.
    assert reader.filter_events(["detail", "regex", r'C:\\\\Tools\\\\app\.exe \\"x y\\"'], 0) == [6]
    assert reader.filter_events(["detail", "regex", r"C:\\Tools"], 0) == []
    # An event without details has the empty object.
    assert reader.filter_events(["detail", "regex", r"^\{\}$"], 0) == [7]


def test_mixed_with_header_conditions(reader):
    tree = {"AND": [["pid", "==", 4], {"OR": [["path", "regex", "system32"], ["detail", "regex", "PID"]]}]}
    assert reader.filter_events(tree, 0) == [0, 6]
    tree = {"NOT": {"OR": [["path", "regex", "^$"], ["category", "regex", "Read"]]}}
    assert reader.filter_events(tree, 0) == [0, 4, 6]


# -- lazy, cached decoding --------------------------------------------------------------

N_EVENTS = 2_000


@pytest.fixture(scope="module")
def create_file_log(tmp_path_factory):
    """CreateFile events of one process, each with a decodable detail."""
    w = PmlWriter()
    w.add_process(process_index=1, pid=4)
    template = EventTemplate(event_class=FS, operation=20, details=fs_detail("C:\\Windows\\x.dll", tail=CREATE_TAIL))
    path = tmp_path_factory.mktemp("create") / "create.pml"
    return write_bulk(path, N_EVENTS, [template], writer=w)


def test_several_detail_leaves_and_short_circuits_agree_with_one_leaf(create_file_log):
    # The detail is decoded once per event and only when a rule reaches it;
    # what that saves is measured by bench/bench_detail.py. Here: the cached
    # text gives every leaf the same answer, and a failing condition first
    # changes nothing in the result.
    r = _tavik_core.VeskoReaderCore(str(create_file_log))
    hit = ["detail", "regex", "Desired Access"]
    miss = ["detail", "regex", "no such text"]
    assert r.filter_events(miss, 0) == []
    assert len(r.filter_events(hit, 0)) == N_EVENTS
    four = {"OR": [miss, ["detail", "regex", "nor this"], ["Details", "regex", "neither"], hit]}
    assert len(r.filter_events(four, 0)) == N_EVENTS
    assert r.filter_events({"AND": [["pid", "==", 99], hit]}, 0) == []
    assert len(r.filter_events({"AND": [hit, hit, ["pid", "==", 4]]}, 0)) == N_EVENTS