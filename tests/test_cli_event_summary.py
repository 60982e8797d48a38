"""`tavik event`, `tavik stack` and `tavik summary`, run as a user runs them."""

from __future__ import annotations

import csv
import io
import json

import pytest

import tavik
from tavik.summary import summarize
from tavik.testing import Module, PmlWriter
from test_cli import ok, run_tavik

_tavik_core = pytest.importorskip("_tavik_core")


@pytest.fixture(scope="module")
def stack_log(tmp_path_factory):
    w = PmlWriter()
    w.add_process(process_index=1, pid=4, process_name="System",
                  modules=[Module(0xFFFFF80000000000, 0x100000, "C:\\Windows\\system32\\ntoskrnl.exe")])
    w.add_process(process_index=2, pid=900, parent_pid=4, parent_process_index=1, process_name="app.exe",
                  command_line="app.exe --run", user="HOST\\bob", integrity="Low",
                  modules=[Module(0x7FF800000000, 0x200000, "C:\\Windows\\System32\\ntdll.dll")])
    w.add_event(process_index=2, stack=[0xFFFFF8000009F0A4, 0x7FF80009F0A4, 0x1234])
    path = tmp_path_factory.mktemp("stack") / "stack.pml"
    path.write_bytes(w.build().data)
    return path


def test_event_json_has_fields_detail_process_and_stack(stack_log, demo_log):
    doc = json.loads(ok("event", stack_log, "0", "--format", "json"))
    assert doc["event"]["process_name"] == "app.exe" and doc["event"]["event_index"] == 0
    assert (doc["process"]["command_line"], doc["process"]["user"], doc["process"]["integrity"]) == (
        "app.exe --run", "HOST\\bob", "Low")
    assert doc["process"]["parent"] == {"process_index": 1, "pid": 4, "process_name": "System"}
    assert [f["text"] for f in doc["stack"]] == ["ntoskrnl.exe+0x9f0a4", "ntdll.dll+0x9f0a4", "0x1234"]
    reader = tavik.open_log(demo_log)
    doc = json.loads(ok("event", demo_log, "7", "--format", "json", "--tz", "+01:00"))
    [expected] = reader.read_events_batch([7], ["timestamp", "detail", "path"], 3600)
    assert (doc["event"]["timestamp"], doc["detail"], doc["event"]["path"]) == (
        expected["timestamp"], expected["detail"], expected["path"])


def test_event_table_shows_every_part(stack_log, demo_log):
    out = ok("event", demo_log, "7")
    for text in ("Event 7", "ReadFile", "C:\\Users\\alice\\Documents\\notes.txt", "Detail", "Length", "1,834",
                 "Process", "parent", "explorer.exe (PID 3120, index 4)", "Stack: (empty)"):
        assert text in out
    out = ok("event", stack_log, "0")
    assert "ntoskrnl.exe+0x9f0a4" in out and "C:\\Windows\\System32\\ntdll.dll" in out


def test_stack_formats(stack_log, tmp_path):
    rows = list(csv.reader(io.StringIO(ok("stack", stack_log, "0", "--format", "csv"))))
    assert rows[0] == ["frame", "text", "address", "module", "offset", "path"]
    assert rows[1] == ["0", "ntoskrnl.exe+0x9f0a4", "0xfffff8000009f0a4", "ntoskrnl.exe", "0x9f0a4",
                       "C:\\Windows\\system32\\ntoskrnl.exe"]
    assert rows[3] == ["2", "0x1234", "0x1234", "", "", ""]
    ok("stack", stack_log, "0", "--format", "json", "-o", tmp_path / "s.json")
    assert [f["module"] for f in json.loads((tmp_path / "s.json").read_text())] == ["ntoskrnl.exe", "ntdll.dll", None]


@pytest.mark.parametrize("args, message", [
    (["event", "{log}", "31"], "event index 31 out of range [0, 31)"),
    (["stack", "{log}", "99"], "event index 99 out of range [0, 31)"),
    (["summary", "{log}", "keys"], "Invalid value for '{files|registry|network|processes}': 'keys' is not one of"),
    (["summary", "{log}", "files", "-w", "path", "less than", "x"], "Relation 'less than' does not apply"),
])
def test_errors(demo_log, args, message):
    proc = run_tavik(*(a.replace("{log}", str(demo_log)) for a in args))
    assert proc.returncode != 0 and proc.stdout == ""
    assert proc.stderr.startswith("tavik: error: " + message)


@pytest.mark.parametrize("kind", ["files", "registry", "network", "processes"])
def test_summary_json_and_csv_match_the_package(demo_log, kind):
    reader = tavik.open_log(demo_log)
    rows = json.loads(ok("summary", demo_log, kind, "--format", "json", "--top", "50", "-x", "pid", "is", "1288"))
    expected = summarize(reader, kind, {"NOT": ["pid", "==", "1288"]}, top=50)
    assert rows == expected and rows
    table = list(csv.DictReader(io.StringIO(ok("summary", demo_log, kind, "--format", "csv", "--top", "2"))))
    assert [r["events"] for r in table] == [str(r["events"]) for r in summarize(reader, kind, top=2)]


def test_summary_table(demo_log):
    out = ok("summary", demo_log, "files", "-w", "process_name", "is", "notepad.exe")
    # notes.txt: one read of 1834 bytes, then one that met END OF FILE and moved nothing
    assert "Files summary (2 rows)" in out and " 1834 " in out and "5930" not in out and "09:26:53.1330000" in out


def test_damaged_events(make_log):
    from tavik.testing.filter_logs import fs_detail

    w = PmlWriter()
    w.add_process(process_index=1, pid=4, modules=[Module(0x1000, 0x100, "a.dll")])
    for _ in range(4):
        w.add_event(process_index=1, event_class=3, operation=23, details=fs_detail("C:\\x"), stack=[0x1010])
    image = w.build()
    image.set_event_offset(2, -5)
    log = make_log(image)
    proc = run_tavik("event", log, "2")
    assert (proc.returncode, proc.stdout, proc.stderr) == (1, "", "tavik: error: event 2 has invalid offset\n")
    # A scan skips the event; reading the events of all classes reports it.
    assert json.loads(ok("summary", log, "files", "--format", "json"))[0]["events"] == 3
    proc = run_tavik("summary", log, "processes", "--format", "json")
    assert proc.returncode == 0 and json.loads(proc.stdout)[0]["events"] == 3
    assert proc.stderr == "tavik: warning: skipped 1 unreadable event(s) (first: event 2 has invalid offset)\n"
    assert json.loads(ok("event", log, "3", "--format", "json"))["stack"][0]["text"] == "a.dll+0x10"
