"""Logs for the viewer tests: the demo capture plus stacks and hostile texts."""

from __future__ import annotations

from tavik.demo import DEMO_START, EXPLORER, SYSTEM, build_demo_log
from tavik.testing import EVENT_CLASS_FILE_SYSTEM, EVENT_CLASS_PROCESS, PmlWriter
from tavik.testing import details_fs as fs
from tavik.testing import details_process as proc

# Any of these running in the page sets window.__pwned.
HOSTILE_PATH = 'C:\\<script>window.__pwned=1</script>\\<img src=x onerror="window.__pwned=1">.txt'
HOSTILE_COMMAND = '<b>bold</b> "<script>window.__pwned=1</script>"'
HOSTILE_PROCESS = "<img src=x onerror=window.__pwned=1>.exe"

EXPLORER_BASE = 0x7FF7_5E3A_0000  # explorer.exe's image in the demo log
KERNEL_BASE = 0xFFFFF802_1A200000  # ntoskrnl.exe, a module of the System process
STACK = [EXPLORER_BASE + 0x1234, KERNEL_BASE + 0x42, 0x1000]  # the last one lies in no module
HOSTILE_PROCESS_INDEX = 9


def viewer_writer() -> PmlWriter:
    """The demo capture with a stack on one event and HTML/script in texts of others.

    Returns the writer; the stack event is the first event after the demo's.
    """
    w = build_demo_log()
    doc = "C:\\Users\\alice\\Documents\\notes.txt"
    w.add_event(process_index=EXPLORER, tid=4412, event_class=EVENT_CLASS_FILE_SYSTEM, operation=fs.OP_READ_FILE,
                timestamp=DEMO_START + 20_000_000, stack=STACK,
                details=fs.fs_detail(True, io=fs.read_write_io(True, length=10, offset=0), path=doc))
    w.add_process(process_index=HOSTILE_PROCESS_INDEX, pid=6666, parent_pid=3120, parent_process_index=EXPLORER,
                  process_name=HOSTILE_PROCESS, image_path=HOSTILE_PATH, command_line=HOSTILE_COMMAND,
                  user="<i>WORKSTATION-07\\mallory</i>")
    w.add_event(process_index=HOSTILE_PROCESS_INDEX, tid=1, event_class=EVENT_CLASS_FILE_SYSTEM,
                operation=fs.OP_CREATE_FILE, timestamp=DEMO_START + 20_100_000,
                details=fs.fs_detail(True, io=fs.create_file_io(True, disposition=1), path=HOSTILE_PATH,
                                     tail=fs.create_file_tail(0x80100080)))
    w.add_event(process_index=SYSTEM, tid=8, event_class=EVENT_CLASS_PROCESS, operation=proc.OP_PROCESS_CREATE,
                timestamp=DEMO_START + 20_200_000,
                details=proc.process_create(6666, HOSTILE_PATH, HOSTILE_COMMAND))
    return w


def stack_event_index(w: PmlWriter) -> int:
    """Index of the event with the stack in a log of `viewer_writer()` (before building)."""
    return w.event_count - 3
