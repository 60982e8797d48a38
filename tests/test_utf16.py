"""UTF-16LE texts of the file as Python str: surrogate pairs, unpaired
surrogates (kept, and returned losslessly), the zero unit that ends a text,
and fixed-width header fields filled to the last unit."""

import struct

import pytest

import _tavik_core
from tavik.testing import Module, PmlWriter

Reader = _tavik_core.VeskoReaderCore


def units(*values) -> bytes:
    return struct.pack(f"<{len(values)}H", *values)


def open_log(make_log, log):
    return Reader(str(make_log(log)))


# Code units -> the text read back (a lone surrogate comes back as itself).
CASES = [
    pytest.param(units(0x41, 0xD83D, 0xDE00), "A\U0001F600", id="pair"),
    pytest.param(units(0xDBFF, 0xDFFF), "\U0010FFFF", id="last-code-point"),
    pytest.param(units(0xD800, 0xDC00), "\U00010000", id="first-pair"),
    pytest.param(units(0xD83D, 0x41), "\ud83dA", id="lone-high"),
    pytest.param(units(0xDE00, 0x41), "\ude00A", id="lone-low"),
    pytest.param(units(0xDE00, 0xD83D), "\ude00\ud83d", id="reversed-pair"),
    pytest.param(units(0xD83D, 0xD83D, 0xDE00), "\ud83d\U0001F600", id="high-then-pair"),
    pytest.param(units(0x41, 0xD83D), "A\ud83d", id="high-at-end"),
    pytest.param(units(0xE9), "\u00e9", id="two-bytes"),
    pytest.param(units(0x7F, 0x80, 0x7FF, 0x800, 0xFFFF), "\x7f\x80\u07ff\u0800\uffff", id="boundaries"),
    pytest.param(units(0x41, 0, 0x42), "A", id="zero-unit-stops"),
    pytest.param(units(0, 0x42), "", id="zero-first"),
    # runs of ASCII, which are read several units at a time
    pytest.param(units(*b"abcdefghijk"), "abcdefghijk", id="ascii-run"),
    pytest.param(units(0x41, 0x42, 0x43, 0, 0x44, 0x45, 0x46, 0x47), "ABC", id="zero-inside-a-run"),
    pytest.param(units(0x41, 0x42, 0x43, 0x44, 0, 0x45, 0x46, 0x47), "ABCD", id="zero-after-a-run"),
    pytest.param(units(0x41, 0x42, 0x141, 0x43, 0x44, 0x45, 0x46, 0x47), "AB\u0141CDEFG", id="wide-unit-in-a-run"),
    pytest.param(units(0x41, 0x7F, 0x80, 0x43, 0x44, 0xD83D, 0xDE00, 0x45, 0x46, 0x47, 0x48),
                 "A\x7f\x80CD\U0001F600EFGH", id="run-pair-run"),
]
# Runs of 19 letters with one unit at each place of the first two blocks of
# eight: a zero ends the text there, a unit past ASCII is converted in place.
# Longer than the header's fixed fields.
_RUN = b"abcdefghijklmnopqrs"
RUNS = [
    pytest.param(units(*_RUN[:at], unit, *_RUN[at + 1:]),
                 _RUN[:at].decode() + ("" if unit == 0 else chr(unit) + _RUN[at + 1:].decode()),
                 id=f"unit-{unit:x}-at-{at}")
    for at in range(17) for unit in (0, 0x80, 0xFF, 0x100, 0x7F80, 0xFF7F)
]


@pytest.mark.parametrize("raw, text", CASES + RUNS)
def test_process_and_module_texts(make_log, raw, text):
    w = PmlWriter()
    w.add_process(process_index=1, process_name=raw, user=raw, modules=[Module(path=raw)])
    w.add_event(process_index=1)
    r = open_log(make_log, w)
    [p] = r.processes(0)
    [m] = r.process_modules(1)
    [ev] = r.read_events_batch([0], ["process_name", "user"], 0)
    assert p["process_name"] == p["user"] == m["path"] == text
    assert ev["process_name"] == ev["user"] == text


@pytest.mark.parametrize("raw, text", CASES)
def test_header_texts(make_log, raw, text):
    w = PmlWriter(computer_name=raw, system_root=raw)
    d = open_log(make_log, w).system_details()
    assert d["Computer Name"] == d["System Root"] == text


def test_lone_surrogate_in_one_process_does_not_break_the_listing(make_log):
    w = PmlWriter()
    w.add_process(process_index=1, process_name="good.exe")
    w.add_process(process_index=2, process_name=units(0x62, 0xDC80, 0x64), description=units(0xD800))
    w.add_process(process_index=3, process_name="also.exe")
    r = open_log(make_log, w)
    assert [p["process_name"] for p in r.processes(0)] == ["good.exe", "b\udc80d", "also.exe"]
    assert r.processes(0)[1]["description"] == "\ud800"


def test_surrogate_pair_split_by_the_string_length(make_log):
    # The byte length ends after the high surrogate; the low one that follows
    # in the file is not part of the text.
    w = PmlWriter()
    w.add_process(process_index=1, process_name="x")
    img = w.build()
    pos = next(s for s in img.layout.string_records if img.data[s + 4: s + 6] == b"x\0")
    img.set_u32(pos, 4)
    img.patch(pos + 4, units(0x41, 0xD83D, 0xDE00))
    assert open_log(make_log, img).processes(0)[0]["process_name"] == "A\ud83d"


def test_full_width_header_fields_have_no_terminator(make_log):
    name = "ABCDEFGHIJKLMNOP"  # 16 units, fills the field
    root = "C:\\" + "r" * 257     # 260 units
    sp = "Service Pack 99 (special)"  # 25 units
    assert (len(name), len(root), len(sp)) == (16, 260, 25)
    w = PmlWriter(computer_name=name, system_root=root, service_pack=sp)
    d = open_log(make_log, w).system_details()
    assert d["Computer Name"] == name
    assert d["System Root"] == root
    assert d["Operating System"] == f"Windows 10, {sp} (build 19045.0)"


def test_pair_split_by_the_end_of_a_fixed_field(make_log):
    # The computer name's last unit is a high surrogate and the system root
    # starts with the low one: each field keeps its own unit, unpaired.
    w = PmlWriter(computer_name="N" * 15 + "\ud83d", system_root="\ude00:\\Windows")
    d = open_log(make_log, w).system_details()
    assert d["Computer Name"] == "N" * 15 + "\ud83d"
    assert d["System Root"] == "\ude00:\\Windows"


def test_empty_and_odd_length_strings(make_log):
    w = PmlWriter()
    w.add_process(process_index=1, process_name=b"\x41", user=b"\x41\x00\x42", integrity=b"")
    [p] = open_log(make_log, w).processes(0)
    assert (p["process_name"], p["user"], p["integrity"]) == ("", "A", "")


def test_non_ascii_text_round_trips(make_log):
    text = "Zarządzanie — système 日本語 \U0001F4BE"
    w = PmlWriter(computer_name="Ωmega")
    w.add_process(process_index=1, user=text)
    r = open_log(make_log, w)
    assert r.processes(0)[0]["user"] == text
    assert r.system_details()["Computer Name"] == "Ωmega"
