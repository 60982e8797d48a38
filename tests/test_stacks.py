"""Resolved stacks: frames as module+offset from the event's process, kernel
frames from the System process, bare addresses otherwise."""

import pytest

import tavik
from tavik.stacks import ModuleMap, StackFrame, resolve_stack
from conftest import real_captures
from tavik.testing import Module, PmlWriter


KERNEL_64 = 0xFFFFF80000000000
KERNEL_32 = 0x80000000


def build(make_log, is_64bit, user_modules, system_modules=None, stack=(), process_index=2):
    w = PmlWriter(is_64bit=is_64bit)
    if system_modules is not None:
        w.add_process(process_index=1, pid=4, process_name="System", modules=system_modules)
    w.add_process(process_index=2, pid=700, process_name="app.exe", modules=user_modules)
    w.add_event(process_index=process_index, stack=list(stack))
    return tavik.open_log(make_log(w))


def texts(frames):
    return [str(f) for f in frames]


@pytest.mark.parametrize("is_64bit", [True, False])
def test_module_bounds_user_and_kernel_frames(make_log, is_64bit):
    kernel = KERNEL_64 if is_64bit else KERNEL_32
    user = [Module(0x10000, 0x1000, "C:\\Windows\\System32\\ntdll.dll"), Module(0x20000, 0x10, "C:\\app\\APP.EXE")]
    system = [Module(kernel + 0x200000, 0x100000, "C:\\Windows\\system32\\ntoskrnl.exe")]
    stack = [0x10000, 0x10FFF, 0x11000, 0x2000F, kernel + 0x200000 + 0x9F0A4, kernel + 0x300000, 0x5]
    log = build(make_log, is_64bit, user, system, stack)
    frames = resolve_stack(log, 0)
    assert texts(frames) == [
        "ntdll.dll+0x0", "ntdll.dll+0xfff", "0x11000", "APP.EXE+0xf",
        "ntoskrnl.exe+0x9f0a4", f"0x{kernel + 0x300000:x}", "0x5",
    ]
    assert frames[0].path == "C:\\Windows\\System32\\ntdll.dll"
    assert frames[2] == StackFrame(0x11000)


def test_kernel_frames_without_a_system_process_use_the_own_modules(make_log):
    log = build(make_log, True, [Module(KERNEL_64, 0x1000, "\\SystemRoot\\drv.sys")], None, [KERNEL_64 + 8])
    assert texts(resolve_stack(log, 0)) == ["drv.sys+0x8"]


def test_user_frames_are_not_looked_up_in_the_system_process(make_log):
    log = build(make_log, True, [], [Module(0x10000, 0x1000, "C:\\x.dll")], [0x10010])
    assert texts(resolve_stack(log, 0)) == ["0x10010"]


def test_event_of_a_process_not_in_the_table(make_log):
    log = build(make_log, True, [Module(0x10000, 0x1000, "a.dll")], None, [0x10010], process_index=99)
    assert texts(resolve_stack(log, 0)) == ["0x10010"]


def test_empty_stack_and_bad_index(make_log):
    log = build(make_log, True, [Module(0x10000, 0x1000, "a.dll")])
    assert resolve_stack(log, 0) == []
    with pytest.raises(IndexError):
        resolve_stack(log, 1)
    log.close()
    with pytest.raises(IndexError, match=r"event index 0 out of range \[0, 0\)"):
        resolve_stack(log, 0)


@pytest.mark.parametrize(
    "modules, address, expected",
    [
        # nested: the innermost (highest base) wins; past it the outer one still contains the address
        ([(0x1000, 0x1000, "outer"), (0x1400, 0x100, "inner")], 0x1450, ("inner", 0x50)),
        ([(0x1000, 0x1000, "outer"), (0x1400, 0x100, "inner")], 0x1500, ("outer", 0x500)),
        # a long module before several short ones that end before the address
        ([(0x1000, 0x10000, "big"), (0x2000, 0x10, "a"), (0x3000, 0x10, "b")], 0x3010, ("big", 0x2010)),
        # zero size contains nothing, not even its base
        ([(0x1000, 0, "empty")], 0x1000, None),
        ([(0x1000, 0, "empty"), (0x800, 0x1000, "under")], 0x1000, ("under", 0x800)),
        # the same base twice: one of them, not a miss
        ([(0x1000, 0x10, "one"), (0x1000, 0x20, "two")], 0x1018, ("two", 0x18)),
        ([], 0x1000, None),
    ],
)
def test_module_map_overlaps_and_zero_sizes(modules, address, expected):
    m = ModuleMap([{"base_address": b, "size": s, "path": p} for b, s, p in modules])
    hit = m.find(address)
    assert (None if hit is None else (hit[1], address - hit[0])) == expected


@pytest.mark.parametrize("capture", real_captures())
def test_real_capture_frames_resolve(capture):
    log = tavik.open_log(capture)
    frames = [f for i in range(log.event_count) for f in resolve_stack(log, i)]
    resolved = sum(f.module is not None for f in frames)
    print(f"{capture.name}: {resolved}/{len(frames)} frames resolved ({100 * resolved / len(frames):.1f}%)")
    assert resolved >= 0.95 * len(frames)
