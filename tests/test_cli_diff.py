"""`tavik diff`, run as a user runs it."""

from __future__ import annotations

import csv
import io
import json

import pytest

import tavik
from tavik.logdiff import COLUMNS
from tavik.testing import EVENT_CLASS_FILE_SYSTEM
from tavik.testing import details_fs as fs
from tavik.testing.diff_logs import APP, CHANGES, RUN_A, RUN_B, activity_log, write_activity_log
from test_cli import jsonl, ok, run_tavik

pytest.importorskip("_tavik_core")


@pytest.fixture(scope="module")
def pair(tmp_path_factory):
    """Run A, run B of the same activity, and run B with the three changes of behaviour."""
    folder = tmp_path_factory.mktemp("diff")
    return (write_activity_log(folder / "a.pml", RUN_A), write_activity_log(folder / "b.pml", RUN_B),
            write_activity_log(folder / "changed.pml", RUN_B, CHANGES))


@pytest.fixture(scope="module")
def helper_pair(tmp_path_factory):
    """Run A, and run B in which app.exe also starts helper.exe, which reads a file."""
    folder = tmp_path_factory.mktemp("tree")
    b = activity_log(RUN_B)
    helper = b.add_process(pid=9990, parent_pid=RUN_B.pid, parent_process_index=APP, process_name="helper.exe")
    b.add_event(process_index=helper, event_class=EVENT_CLASS_FILE_SYSTEM, operation=fs.OP_READ_FILE,
                details=fs.fs_detail(True, path="C:\\Program Files\\App\\config.ini"))
    (folder / "b.pml").write_bytes(b.build().data)
    return write_activity_log(folder / "a.pml", RUN_A), folder / "b.pml"


def records(a, b, **options):
    """What the module finds, in the command's flat form."""
    return json.loads(json.dumps(tavik.diff(a, b, **options).records()))


def test_the_table_has_a_section_per_change(pair):
    a, _, changed = pair
    out = ok("diff", a, changed)
    lines = out.splitlines()
    assert lines[0].split() == ["A", str(a), "(21", "events,", "21", "keys)"]
    titles = [line for line in lines if line.endswith(("1 key, 1 event", "1 key, 2 events"))]
    assert titles == ["Only in A: 1 key, 1 event", "Only in B: 1 key, 1 event", "Other result: 1 key, 2 events"]
    row = next(line for line in lines if "extra.dll" in line).split("   ")
    assert [c.strip() for c in row if c.strip()] == [
        "app.exe", "CreateFile", "C:\\Program Files\\App\\plugins\\extra.dll", "Disposition: Open",
        "SUCCESS (Opened)", "NAME NOT FOUND", "1", "1", "7", "8"]


def test_the_same_activity_has_no_differences(pair):
    out = ok("diff", pair[0], pair[1])
    assert out.splitlines()[-1] == "No differences: A and B did the same things."


@pytest.mark.parametrize("fmt", ["csv", "jsonl", "json"])
def test_flat_formats_hold_what_the_module_finds(pair, helper_pair, fmt):
    for a, b in ((pair[0], pair[2]), helper_pair):
        out = ok("diff", a, b, "--format", fmt)
        if fmt == "csv":
            rows = list(csv.DictReader(io.StringIO(out)))
            expected = [{k: "" if v is None else str(v) for k, v in r.items()} for r in records(a, b)]
        else:
            rows = jsonl(out) if fmt == "jsonl" else json.loads(out)
            expected = records(a, b)
        assert rows == expected and rows
        assert list(rows[0]) == list(COLUMNS)


def test_output_file_takes_its_format_from_the_suffix(pair, tmp_path):
    target = tmp_path / "diff.jsonl"
    assert ok("diff", pair[0], pair[2], "-o", target) == ""
    assert jsonl(target.read_text(encoding="utf-8")) == records(pair[0], pair[2])


@pytest.mark.parametrize("options, changes", [
    (["-w", "event_class", "is", "Registry"], ["only_a"]),
    (["-x", "operation", "is", "RegQueryValue", "-x", "operation", "is", "WriteFile"], ["result"]),
    (["--top", "1", "--ignore-counts"], ["only_a", "only_b", "result"]),
    (["--no-normalize", "guid"], ["only_a", "only_a", "only_a", "only_a", "only_b", "only_b", "only_b", "only_b",
                                  "result"]),
    (["-N", "case,guid", "-N", "all"], ["only_a"] * 13 + ["only_b"] * 13 + ["result"]),
])
def test_filters_and_options_choose_the_rows(pair, options, changes):
    rows = jsonl(ok("diff", pair[0], pair[2], *options, "--format", "jsonl"))
    assert [r["change"] for r in rows] == changes


def test_a_changed_process_tree_groups_the_table_per_process(helper_pair):
    out = ok("diff", *helper_pair)
    assert "Processes" in out.splitlines()
    assert "Only in B   explorer.exe > app.exe > helper.exe   0   1" in out
    assert "helper.exe: 1 key, 1 event" in out
    # --by-change overrides the grouping.
    assert "Only in B: 1 key, 1 event" in ok("diff", *helper_pair, "--by-change")


@pytest.mark.parametrize("args, status, message", [
    (["nowhere.pml", "{b}"], 1, "tavik: error: Cannot open file: nowhere.pml"),
    (["{a}", "{b}", "-N", "colour"], 2, "tavik: error: Unknown normalisation: 'colour' (valid: case, profile, sid"),
    (["{a}", "{b}", "-w", "nope", "is", "x"], 1, "tavik: error: Unknown field: 'nope'"),
    (["{a}", "{b}", "-o", "out.parquet", "--format", "viewer-csv"], 2, "Invalid value for '--format'"),
    (["{a}"], 2, "Missing argument 'B'"),
])
def test_errors_are_one_line(pair, args, status, message):
    proc = run_tavik("diff", *[x.format(a=pair[0], b=pair[1]) for x in args])
    assert proc.returncode == status
    assert message in proc.stderr and len(proc.stderr.strip().splitlines()) == 1
    assert proc.stdout == ""
