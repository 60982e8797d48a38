"""`tavik.diff`: behaviour keys, their normalisations and the comparison of two logs."""

from __future__ import annotations

import pytest

import tavik
from conftest import real_captures
from tavik import logdiff
from tavik.logdiff import NORMALIZATIONS, key_events, normalize_text
from tavik.testing import EVENT_CLASS_FILE_SYSTEM, EVENT_CLASS_REGISTRY, PmlWriter
from tavik.testing import details_fs as fs
from tavik.testing import details_registry as reg
from tavik.testing.diff_logs import (
    APP, CHANGES, RUN_A, RUN_B, activity, activity_log, activity_writer, write_activity_log,
)

pytest.importorskip("_tavik_core")


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    """Run A, and run B of the same activity: other PIDs, times, user, SID, temporary names, GUID and ports."""
    folder = tmp_path_factory.mktemp("runs")
    return write_activity_log(folder / "a.pml", RUN_A), write_activity_log(folder / "b.pml", RUN_B)


def shape(rows):
    return [(r["change"], r["process"], r["operation"], r["path"], r["result_a"], r["result_b"], r["count_a"],
             r["count_b"]) for r in rows]


def test_the_same_activity_in_another_run_diffs_empty(runs):
    result = tavik.diff(*runs)
    assert (result.rows, result.processes, result.trees_differ) == ([], [], False)
    assert result.events == (len(activity(RUN_A)),) * 2
    assert result.keys[0] == result.keys[1] > 15


# Each change of behaviour alone, and all three at once, shows as its rows and nothing else.
WRITE = ("only_b", "app.exe", "WriteFile", "C:\\Program Files\\App\\config.ini", "", "SUCCESS", 0, 1)
PROBE = ("result", "app.exe", "CreateFile", "C:\\Program Files\\App\\plugins\\extra.dll", "SUCCESS (Opened)",
         "NAME NOT FOUND", 1, 1)
READ = ("only_a", "app.exe", "RegQueryValue", "HKCU\\Software\\App\\Setting", "SUCCESS", "", 1, 0)


@pytest.mark.parametrize("changes, expected", [
    (["add_write"], [WRITE]),
    (["fail_probe"], [PROBE]),
    (["drop_read"], [READ]),
    (CHANGES, [READ, WRITE, PROBE]),
])
def test_changes_of_behaviour_are_found_and_nothing_else(runs, tmp_path, changes, expected):
    b = write_activity_log(tmp_path / "b.pml", RUN_B, changes)
    result = tavik.diff(runs[0], b)
    assert shape(result.rows) == expected
    assert result.processes == []
    # The first events named on each side are events of that key, for 'tavik event' to show.
    for row in result.rows:
        for log, first in ((runs[0], row["first_a"]), (b, row["first_b"])):
            if first is None:
                continue
            with tavik.open_log(log) as reader:
                [event] = reader.read_events_batch([first], ["operation", "path"], 0)
            assert (event["operation"], event["path"]) == (row["operation"], row["path"])


# What differs between the two runs when one normalisation is off: the operations of the keys it hides.
TEMP_FILE = ["CloseFile", "CreateFile", "SetDispositionInformationFile", "WriteFile"]


@pytest.mark.parametrize("off, operations", [
    ("case", ["Load Image"]),
    ("profile", TEMP_FILE),
    ("temp", TEMP_FILE),
    ("sid", ["RegOpenKey"]),
    ("guid", ["CloseFile", "CreateFile", "WriteFile"]),
    ("hex", ["CreateFile"]),
    ("volume", ["CreateFile"]),
    ("network", ["TCP Connect", "TCP Send"]),
])
def test_each_normalisation_can_be_turned_off(runs, off, operations):
    result = tavik.diff(*runs, normalize=set(NORMALIZATIONS) - {off})
    assert {r["change"] for r in result.rows} == {"only_a", "only_b"}
    for change in ("only_a", "only_b"):
        assert sorted(r["operation"] for r in result.rows if r["change"] == change) == operations


@pytest.mark.parametrize("text, expected", [
    ("C:\\Users\\alice\\AppData\\Local\\x.db", "C:\\Users\\<user>\\AppData\\Local\\x.db"),
    ("C:\\Users\\alice", "C:\\Users\\<user>"),
    ("\\Device\\HarddiskVolume3\\Users\\bob\\x", "\\Device\\HarddiskVolume<n>\\Users\\<user>\\x"),
    ("C:\\Users\\Public\\Documents\\x", "C:\\Users\\Public\\Documents\\x"),
    ("c:\\users\\default user\\ntuser.dat", "c:\\users\\default user\\ntuser.dat"),
    ("HKU\\S-1-5-21-1004336348-1177238915-682003330-1001_Classes\\CLSID", "HKU\\<SID>_Classes\\CLSID"),
    ("HKU\\S-1-12-1-3047382716-1100001123-2451872190-3127641226\\Software", "HKU\\<SID>\\Software"),
    ("HKU\\S-1-5-18\\Software", "HKU\\S-1-5-18\\Software"),
    ("C:\\ProgramData\\{6F1D2E3C-4B5A-4978-8E9F-0A1B2C3D4E5F}\\x", "C:\\ProgramData\\{<GUID>}\\x"),
    ("HKCR\\CLSID\\6f1d2e3c-4b5a-4978-8e9f-0a1b2c3d4e5f", "HKCR\\CLSID\\<GUID>"),
    ("C:\\Temp\\tmp1A2B.tmp", "C:\\Temp\\<tmp>.tmp"),
    ("C:\\Temp\\~DF12AB34CD.TMP", "C:\\Temp\\<tmp>.tmp"),
    ("C:\\Temp\\tmpk3j_2x9a\\lib.dll", "C:\\Temp\\<tmp>\\lib.dll"),
    ("C:\\Temp\\tmpk3j_2x9a.json", "C:\\Temp\\<tmp>.json"),
    ("C:\\Temp\\tmpfile.txt", "C:\\Temp\\tmpfile.txt"),
    ("C:\\Temp\\_MEI123452\\python311.dll", "C:\\Temp\\_MEI<n>\\python311.dll"),
    ("C:\\Windows\\Prefetch\\APP.EXE-4AC37DA4.pf", "C:\\Windows\\Prefetch\\APP.EXE-<hex>.pf"),
    ("C:\\x\\1234abcd-11111111-0a1b2c3d4e5f", "C:\\x\\<hex>-<hex>-<hex>"),
    ("C:\\Windows\\SoftwareDistribution\\KB5034441\\x", "C:\\Windows\\SoftwareDistribution\\KB5034441\\x"),
    ("C:\\x\\abc1234", "C:\\x\\abc1234"),
    ("C:\\logs\\run-20240710.log", "C:\\logs\\run-<hex>.log"),
    ("\\Device\\HarddiskVolume12\\Windows", "\\Device\\HarddiskVolume<n>\\Windows"),
    ("10.0.0.15:51234 -> example.org:https", "<local>:<port> -> example.org:https"),
    ("host.lan:8080 -> 10.0.0.9:49152", "<local>:8080 -> 10.0.0.9:<port>"),
    ("host.lan:49151 -> 10.0.0.9:65535", "<local>:49151 -> 10.0.0.9:<port>"),
    ("C:\\a:b -> c:49999", "C:\\a:b -> c:49999"),
])
def test_normalised_texts(text, expected):
    assert normalize_text(text) == expected


def test_results_do_not_depend_on_batches_or_merges(tmp_path, monkeypatch):
    a = write_activity_log(tmp_path / "a.pml", RUN_A, events=3 * len(activity(RUN_A)))
    b = write_activity_log(tmp_path / "b.pml", RUN_B, CHANGES, events=3 * len(activity(RUN_B, CHANGES)))
    whole = tavik.diff(a, b).rows
    assert len(whole) == 3
    # 4 events at a time, merged from 6 groups on: batches mix values seen before with new ones,
    # and their groups are merged again and again.
    monkeypatch.setattr(logdiff, "_BATCH_SIZE", 4)
    monkeypatch.setattr(logdiff, "_MERGE_AT", 6)
    assert tavik.diff(a, b).rows == whole


def test_an_unknown_normalisation_is_refused(runs):
    with pytest.raises(ValueError, match="Unknown normalisation: nope"):
        tavik.diff(*runs, normalize=["case", "nope"])


def test_an_activity_done_twice_differs_in_counts_only(runs, tmp_path):
    twice = write_activity_log(tmp_path / "twice.pml", RUN_B, events=2 * len(activity(RUN_B)))
    result = tavik.diff(runs[0], twice)
    assert {(r["change"], r["count_a"], r["count_b"], r["weight"]) for r in result.rows} == {("count", 1, 2, 1)}
    assert len(result.rows) == result.keys[0]


def _creates(run, results):
    """A log whose app.exe opens one file once per result given."""
    w = activity_writer(run)
    for i, result in enumerate(results):
        w.add_event(process_index=APP, event_class=EVENT_CLASS_FILE_SYSTEM, operation=fs.OP_CREATE_FILE,
                    timestamp=run.start + i, result=result, extra=b"\x01\0\0\0" if result == 0 else None,
                    details=fs.fs_detail(True, io=fs.create_file_io(True, disposition=1), path="C:\\app\\a.dll",
                                         tail=fs.create_file_tail(0x80000000)))
    return w


def test_a_mix_of_results_names_each_and_points_at_the_differing_event(make_log):
    a = make_log(_creates(RUN_A, [0, 0xC0000034, 0]))
    b = make_log(_creates(RUN_B, [0, 0, 0]))
    [row] = tavik.diff(a, b).rows
    assert (row["change"], row["result_a"], row["result_b"]) == (
        "result", "2 SUCCESS (Opened); 1 NAME NOT FOUND", "SUCCESS (Opened)")
    assert (row["first_a"], row["first_b"], row["weight"]) == (1, 0, 2)


def test_the_same_results_in_other_proportions_are_a_count_change(make_log):
    a = make_log(_creates(RUN_A, [0, 0xC0000034, 0xC0000034]))
    b = make_log(_creates(RUN_B, [0, 0, 0xC0000034]))
    [row] = tavik.diff(a, b).rows
    assert (row["change"], row["result_a"], row["result_b"], row["weight"]) == (
        "count", "2 NAME NOT FOUND; 1 SUCCESS (Opened)", "2 SUCCESS (Opened); 1 NAME NOT FOUND", 2)


@pytest.mark.parametrize("details, expected", [
    (True, [("only_a", "Disposition: Open"), ("only_b", "Disposition: OverwriteIf")]),
    (False, []),
])
def test_detail_members_tell_actions_apart_unless_left_out(make_log, details, expected):
    logs = []
    for run, disposition in ((RUN_A, 1), (RUN_B, 5)):
        w = activity_writer(run)
        w.add_event(process_index=APP, event_class=EVENT_CLASS_FILE_SYSTEM, operation=fs.OP_CREATE_FILE,
                    details=fs.fs_detail(True, io=fs.create_file_io(True, disposition=disposition),
                                         path="C:\\app\\out.txt", tail=fs.create_file_tail(0x40000000)))
        logs.append(make_log(w))
    result = tavik.diff(*logs, details=details)
    assert [(r["change"], r["detail"]) for r in result.rows] == expected


def test_one_member_goes_with_the_action_for_one_operation_and_with_the_result_for_another(make_log):
    # Disposition: what a CreateFile asked for, what came of a RegCreateKey.
    logs = []
    for run, created in ((RUN_A, 1), (RUN_B, 2)):
        w = activity_writer(run)
        w.add_event(process_index=APP, event_class=EVENT_CLASS_REGISTRY, operation=reg.OP_REG_CREATE_KEY,
                    details=reg.create_key("HKCU\\Software\\App", 0x20019), extra=reg.open_result(0x20019, created))
        w.add_event(process_index=APP, event_class=EVENT_CLASS_FILE_SYSTEM, operation=fs.OP_CREATE_FILE,
                    details=fs.fs_detail(True, io=fs.create_file_io(True, disposition=1), path="C:\\app\\a.txt",
                                         tail=fs.create_file_tail(0x80000000)), extra=b"\x01\x00\x00\x00")
        logs.append(make_log(w))
    assert [(r["change"], r["operation"], r["detail"], r["result_a"], r["result_b"]) for r in tavik.diff(*logs).rows] == [
        ("result", "RegCreateKey", "", "SUCCESS (REG_CREATED_NEW_KEY)", "SUCCESS (REG_OPENED_EXISTING_KEY)"),
    ]


def test_a_process_started_elsewhere_differs_in_the_tree(make_log):
    a = activity_log(RUN_A)
    b = activity_log(RUN_B)
    helper = b.add_process(pid=RUN_B.pid + 8, parent_pid=RUN_B.pid, parent_process_index=APP,
                           process_name="helper.exe", image_path="C:\\Program Files\\App\\helper.exe")
    b.add_event(process_index=helper, event_class=EVENT_CLASS_FILE_SYSTEM, operation=fs.OP_READ_FILE,
                details=fs.fs_detail(True, path="C:\\Program Files\\App\\config.ini"))
    result = tavik.diff(make_log(a), make_log(b))
    assert result.trees_differ
    assert [(p["change"], p["process"], p["path"], p["count_a"], p["count_b"], p["first_b"])
            for p in result.processes] == [("only_b", "helper.exe", "explorer.exe > app.exe > helper.exe", 0, 1,
                                            b.event_count - 1)]
    assert shape(result.rows) == [("only_b", "helper.exe", "ReadFile", "C:\\Program Files\\App\\config.ini", "",
                                   "SUCCESS", 0, 1)]
    assert [r["kind"] for r in result.records()] == ["process", "event"]


def test_where_applies_to_both_logs_unless_b_has_its_own(runs, tmp_path):
    b = write_activity_log(tmp_path / "b.pml", RUN_B, CHANGES)
    registry = tavik.rules_to_tree([("event_class", "is", "Registry", "include")])
    assert shape(tavik.diff(runs[0], b, registry).rows) == [READ]
    # B's own filter: A's registry events against none of B's.
    only_a = tavik.diff(runs[0], b, registry, where_b=["pid", "==", 1]).rows
    assert {r["change"] for r in only_a} == {"only_a"} and len(only_a) == 4


def test_an_unreadable_event_is_skipped_and_reported(make_log):
    image = activity_log(RUN_B).build()
    image.set_event_offset(9, len(image) + 100)  # the RegQueryValue
    skipped = []
    result = tavik.diff(make_log(activity_log(RUN_A)), make_log(image), on_unreadable=skipped.append)
    assert [(e.index, e.message) for e in skipped] == [(9, "event 9 has invalid offset")]
    assert shape(result.rows) == [READ]


@pytest.mark.parametrize("bad", ["a", "b"])
def test_a_log_that_cannot_be_opened_on_either_side_raises(runs, tmp_path, bad):
    # The logs are reduced on two threads: the failure of either reaches the caller.
    missing = tmp_path / "missing.pml"
    with pytest.raises(OSError, match="missing.pml"):
        tavik.diff(*((missing, runs[1]) if bad == "a" else (runs[0], missing)))


def test_empty_logs(make_log):
    empty = make_log(activity_writer(RUN_A))
    assert tavik.diff(empty, empty).rows == []
    result = tavik.diff(empty, make_log(activity_log(RUN_B)))
    assert {r["change"] for r in result.rows} == {"only_b"} and result.events == (0, len(activity(RUN_B)))
    assert [p["path"] for p in result.processes] == ["explorer.exe", "explorer.exe > app.exe"]


def test_key_events_finds_the_events_of_a_row_in_each_log(runs, tmp_path):
    twice = write_activity_log(tmp_path / "twice.pml", RUN_B, events=2 * len(activity(RUN_B)))
    result = tavik.diff(runs[0], twice)
    [row] = [r for r in result.rows if r["operation"] == "TCP Send"]
    n = len(activity(RUN_B))
    assert key_events(runs[0], row["key"]) == ([n - 1], 1)
    assert key_events(twice, row["key"]) == ([n - 1, 2 * n - 1], 2)
    assert key_events(twice, row["key"], limit=1) == ([n - 1], 2)
    # The key holds the normalised texts: another run's own names find nothing under other normalisations.
    assert key_events(twice, row["key"], normalize=()) == ([], 0)


# -- real captures -------------------------------------------------------------------


@pytest.mark.parametrize("capture", real_captures())
def test_a_real_capture_against_itself_diffs_empty(capture):
    result = tavik.diff(capture, capture)
    assert (result.rows, result.processes) == ([], [])
    with tavik.open_log(capture) as reader:
        assert result.events == (reader.event_count,) * 2


def _two_real_captures():
    paths = [p.values[0] for p in real_captures() if p.values[0] is not None]
    if len(paths) < 2:
        pytest.skip("fewer than two real captures")
    return paths[0], paths[1]


def test_two_real_captures_diff_sanely():
    a, b = _two_real_captures()
    result = tavik.diff(a, b)
    assert result.rows and result.trees_differ
    order = {c: i for i, c in enumerate(logdiff.CHANGES)}
    assert result.rows == sorted(result.rows, key=lambda r: (order[r["change"]], -r["weight"], r["key"]))
    counted = [0, 0]
    for row in result.rows:
        assert (row["count_a"] == 0) == (row["change"] == "only_b")
        assert (row["count_b"] == 0) == (row["change"] == "only_a")
        counted[0] += row["count_a"]
        counted[1] += row["count_b"]
        # The first event of each side is an event of the row's key there.
        for log, first in ((a, row["first_a"]), (b, row["first_b"])):
            if first is not None:
                with tavik.open_log(log) as reader:
                    [event] = reader.read_events_batch([first], ["process_name", "operation", "result"], 0)
                assert event["operation"] == row["operation"]
                assert normalize_text(event["process_name"]).lower() == row["process"].lower()
    assert counted[0] <= result.events[0] and counted[1] <= result.events[1]


def test_detail_members_keep_their_text_and_an_open_without_a_result_member_keeps_none(make_log):
    # A rename target with a quote and a non-ASCII letter is shown as it is (in its folder); an
    # impersonating CreateFile has no open result, so its result stands alone.
    logs = []
    for run, target, sid in ((RUN_A, '"b\u00e9.txt', fs.sid_bytes(5, 18)), (RUN_B, "c.txt", b"")):
        w = activity_writer(run)
        w.add_event(process_index=APP, event_class=EVENT_CLASS_FILE_SYSTEM, operation=fs.OP_SET_INFORMATION_FILE,
                    details=fs.fs_detail(True, sub_op=10, path="C:\\a\\x.txt", tail=fs.rename_tail(True, target)))
        w.add_event(process_index=APP, event_class=EVENT_CLASS_FILE_SYSTEM, operation=fs.OP_CREATE_FILE,
                    details=fs.fs_detail(True, io=fs.create_file_io(True, disposition=1), path="C:\\a\\y.txt",
                                         tail=fs.create_file_tail(0x80000000, sid)), extra=b"\x01\x00\x00\x00")
        logs.append(make_log(w))
    rows = [(r["change"], r["operation"], r["detail"], r["result_a"], r["result_b"]) for r in tavik.diff(*logs).rows]
    assert sorted(rows) == [
        ("only_a", "SetRenameInformationFile", 'FileName: C:\\a\\"b\u00e9.txt', "SUCCESS", ""),
        ("only_b", "SetRenameInformationFile", "FileName: C:\\a\\c.txt", "", "SUCCESS"),
        ("result", "CreateFile", "Disposition: Open", "SUCCESS", "SUCCESS (Opened)"),
    ]
