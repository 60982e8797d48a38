"""The synthetic log writer's own invariants, checked without the C++ reader.

`_decode` below is a small independent reader of the file format; the writer
must produce files it decodes back to what was added.
"""

import struct

import pytest

from tavik.testing import (
    HEADER_SIZE,
    EventTemplate,
    Module,
    PmlWriter,
    write_bulk,
)


def _u16(data, pos):
    return struct.unpack_from("<H", data, pos)[0]


def _u32(data, pos):
    return struct.unpack_from("<I", data, pos)[0]


def _u64(data, pos):
    return struct.unpack_from("<Q", data, pos)[0]


def _text(raw):
    return bytes(raw).decode("utf-16-le", "surrogatepass").split("\0", 1)[0]


def _decode(data):
    """Decode a whole log: events, strings, processes, hosts and ports.

    Also asserts that every record lies inside the region the header gives it.
    """
    pv = 8 if _u32(data, 8) else 4
    n_events = _u32(data, 564)
    array = _u64(data, 584)
    offsets = [_u32(data, array + 5 * i) + ((data[array + 5 * i + 4] & 1) << 32) for i in range(n_events)]

    events = []
    for off in offsets:
        depth, size, extra_off = _u16(data, off + 40), _u32(data, off + 44), _u32(data, off + 48)
        detail = off + 52 + depth * pv
        extra = None
        if extra_off:
            extra = bytes(data[off + extra_off + 2 : off + extra_off + 2 + _u16(data, off + extra_off)])
        events.append(dict(
            process_index=_u32(data, off), tid=_u32(data, off + 4), event_class=_u32(data, off + 8),
            operation=_u16(data, off + 12), duration=_u64(data, off + 20), timestamp=_u64(data, off + 28),
            result=_u32(data, off + 36),
            stack=tuple(int.from_bytes(data[off + 52 + s * pv : off + 52 + (s + 1) * pv], "little")
                        for s in range(depth)),
            details=bytes(data[detail : detail + size]), extra=extra,
        ))

    strings_start, strings_end = _u64(data, 600), _u64(data, 608)
    strings = []
    for i in range(_u32(data, strings_start)):
        pos = strings_start + _u32(data, strings_start + 4 + 4 * i)
        end = pos + 4 + _u32(data, pos)
        assert end <= strings_end
        strings.append(_text(data[pos + 4 : end]))

    procs_start, procs_end = _u64(data, 592), strings_start
    n_procs = _u32(data, procs_start)
    processes = {}
    for i in range(n_procs):
        rec = procs_start + _u32(data, procs_start + 4 + 4 * n_procs + 4 * i)
        stride = 48 + 2 * pv
        n_modules = _u32(data, rec + 96 + pv)
        assert rec + 100 + pv + n_modules * stride <= procs_end
        modules = []
        for m in range(n_modules):
            mod = rec + 100 + pv + m * stride
            modules.append(Module(
                int.from_bytes(data[mod + pv : mod + 2 * pv], "little"), _u32(data, mod + 2 * pv),
                *(strings[_u32(data, mod + 2 * pv + 4 + 4 * k)] for k in range(4)),
                _u32(data, mod + 2 * pv + 20),
            ))
        processes[_u32(data, rec)] = dict(
            numbers=struct.unpack_from("<IIIQIxxxxQQII", data, rec + 4),
            texts=[strings[_u32(data, rec + 56 + 4 * k)] for k in range(8)],
            modules=modules,
        )

    pos = _u64(data, 928)
    hosts, ports = {}, {}
    for _ in range(_u32(data, pos)):
        length = _u32(data, pos + 20)
        hosts[bytes(data[pos + 4 : pos + 20])] = _text(data[pos + 24 : pos + 24 + length])
        pos += 20 + length
    pos += 4
    for _ in range(_u32(data, pos)):
        port, tcp, length = struct.unpack_from("<HHI", data, pos + 4)
        ports[port * 2 + (1 if tcp else 0)] = _text(data[pos + 12 : pos + 12 + length])
        pos += 8 + length
    assert pos + 4 == len(data), "hosts and ports tables must run to the end of the file"
    return dict(offsets=offsets, events=events, strings=strings, processes=processes, hosts=hosts, ports=ports)


def _sample_writer(is_64bit):
    w = PmlWriter(is_64bit=is_64bit, computer_name="WORKSTATION-7", system_root="D:\\Win",
                  os_version=(6, 1, 7601, 17514), service_pack="Service Pack 1",
                  processors=8, ram_bytes=8 << 30)
    w.add_process(process_index=7, pid=1234, parent_pid=4, parent_process_index=1,
                  authentication_id=0x3E7, session=1, start_time=5, end_time=6, virtualized=1,
                  is_64bit=False, integrity="Medium", user="DOM\\u", process_name="b.exe",
                  image_path="C:\\b.exe", command_line="b.exe -x", company="Co", version="1.0",
                  description="B",
                  modules=[Module(0x7FF000000, 0x2000, "C:\\b.exe", "1.0", "Co", "B", 99),
                           Module(0x1000, 0x10, "C:\\x.dll", timestamp=1)] if is_64bit else
                          [Module(0x400000, 0x2000, "C:\\b.exe", "1.0", "Co", "B", 99)])
    w.add_process(process_index=1, pid=4, process_name="System", modules=[])
    w.add_host(b"\x7f\x00\x00\x01", "localhost")
    w.add_host(bytes(range(16)), "v6-host")
    w.add_port(443, True, "https")
    w.add_port(53, False, "domain")
    w.add_event(process_index=7, tid=11, event_class=2, operation=5, duration=3, timestamp=17,
                result=0xC0000034, stack=(0x1000, 0x2000, 0x3000), details=b"\x01\x02\x03",
                extra=b"extra!")
    w.add_event(process_index=1, tid=12, details=b"", extra=None)
    return w


@pytest.mark.parametrize("is_64bit", [False, True])
def test_header_fields_sit_at_their_offsets(is_64bit):
    img = _sample_writer(is_64bit).build()
    d = img.data
    assert d[0:4] == b"PML_" and _u32(d, 4) == 9 and _u32(d, 8) == int(is_64bit)
    assert d[12:44] == "WORKSTATION-7".encode("utf-16-le").ljust(32, b"\0")
    assert d[44:52] == "D:\\W".encode("utf-16-le")
    assert _u32(d, 564) == 2
    assert struct.unpack_from("<4I", d, 628) == (6, 1, 7601, 17514)
    assert d[644:694] == "Service Pack 1".encode("utf-16-le").ljust(50, b"\0")
    assert (_u32(d, 908), _u64(d, 912), _u64(d, 920)) == (8, 8 << 30, HEADER_SIZE)
    # Table order: events, offsets array, process table, strings, icons, hosts and ports.
    events, array, procs, strings, icons, hosts = (_u64(d, o) for o in (576, 584, 592, 600, 608, 928))
    assert HEADER_SIZE == events < array < procs < strings < icons < hosts < len(d)
    assert array == img.layout.offsets_array and procs == img.layout.process_table
    assert strings == img.layout.strings_table and hosts == img.layout.hosts_table


def test_empty_log_keeps_table_regions_readable():
    # A process or strings region of 4 bytes or less is rejected by readers.
    img = PmlWriter(strings=()).build()
    d = img.data
    procs, strings, icons = (_u64(d, o) for o in (592, 600, 608))
    assert strings - procs > 4 and icons - strings > 4
    got = _decode(d)
    assert got["events"] == [] and got["strings"] == [] and got["processes"] == {}


@pytest.mark.parametrize("is_64bit", [False, True])
def test_log_decodes_back_to_what_was_added(is_64bit):
    img = _sample_writer(is_64bit).build()
    got = _decode(img.data)

    assert got["offsets"] == img.layout.events
    first, second = got["events"]
    assert first == dict(process_index=7, tid=11, event_class=2, operation=5, duration=3, timestamp=17,
                         result=0xC0000034, stack=(0x1000, 0x2000, 0x3000), details=b"\x01\x02\x03",
                         extra=b"extra!")
    assert (second["tid"], second["details"], second["extra"]) == (12, b"", None)

    assert got["strings"][0] == ""
    proc = got["processes"][7]
    assert proc["numbers"] == (1234, 4, 1, 0x3E7, 1, 5, 6, 1, 0)
    assert proc["texts"] == ["Medium", "DOM\\u", "b.exe", "C:\\b.exe", "b.exe -x", "Co", "1.0", "B"]
    expected_modules = ([Module(0x7FF000000, 0x2000, "C:\\b.exe", "1.0", "Co", "B", 99),
                         Module(0x1000, 0x10, "C:\\x.dll", "", "", "", 1)] if is_64bit else
                        [Module(0x400000, 0x2000, "C:\\b.exe", "1.0", "Co", "B", 99)])
    assert proc["modules"] == expected_modules
    assert got["processes"][1]["texts"][2] == "System" and got["processes"][1]["modules"] == []

    assert got["hosts"] == {b"\x7f\x00\x00\x01" + bytes(12): "localhost", bytes(range(16)): "v6-host"}
    assert got["ports"] == {887: "https", 106: "domain"}


@pytest.mark.parametrize("is_64bit, count_at, module_stride, detail_at", [
    (False, 100, 56, 64),
    (True, 104, 64, 76),
])
def test_pointer_width_sets_record_layouts(is_64bit, count_at, module_stride, detail_at):
    w = PmlWriter(is_64bit=is_64bit)
    w.add_process(process_index=1, modules=[Module(0x10), Module(0x20)])
    w.add_event(stack=(0xAAAA, 0xBBBB, 0xCCCC), details=b"D")
    img = w.build()
    rec = img.layout.process_records[0]
    assert img.u32(rec + count_at) == 2
    first, second = img.layout.module_records[0]
    assert (first - rec, second - first) == (count_at + 4, module_stride)
    ev = img.event_offset(0)
    assert img.detail_offset(0) - ev == detail_at and img.data[ev + detail_at] == ord("D")
    frame = 8 if is_64bit else 4
    assert img.data[ev + 52 + frame : ev + 52 + 2 * frame] == (0xBBBB).to_bytes(frame, "little")


def test_strings_are_shared_and_keep_lone_surrogates():
    w = PmlWriter()
    w.add_process(process_index=1, user="same", company="same", description="bad\ud800")
    w.add_process(process_index=2, user="same")
    img = w.build()
    recs = img.layout.process_records
    assert img.u32(recs[0] + 60) == img.u32(recs[0] + 76) == img.u32(recs[1] + 60)
    index = img.u32(recs[0] + 84)
    pos = img.layout.string_records[index]
    assert img.data[pos : pos + 14] == struct.pack("<I", 10) + b"b\0a\0d\0\x00\xd8\0\0"


def test_event_offset_entries_carry_bit_32_in_the_flags_byte():
    w = PmlWriter()
    w.add_event()
    w.add_event(extra=b"x")
    img = w.build()
    assert img.extra_offset(1) - img.event_offset(1) == img.u32(img.event_offset(1) + 48)
    img.set_event_offset(0, 0x1_0000_0010)
    img.set_event_offset(1, 16 | 0xFE << 32)
    array = img.layout.offsets_array
    assert img.data[array : array + 10] == bytes.fromhex("1000000001" "10000000FE")


@pytest.mark.parametrize("override", [
    dict(num_strings=0),
    dict(num_processes=1_000_001),
    dict(num_hostnames=1_000_001),
    dict(num_ports=0),
    dict(header={"header_size": 937}),
    dict(header={"strings_table_offset": -1}),
])
def test_overrides_change_only_their_field(override):
    clean = _sample_writer(True).build()
    damaged = _sample_writer(True).build(**override)
    changed = [i for i, (a, b) in enumerate(zip(clean.data, damaged.data)) if a != b]
    (name, value), = override.items()
    if name == "header":
        (field, value), = value.items()
        pos, size = {"header_size": (920, 8), "strings_table_offset": (600, 8)}[field]
    else:
        pos, size = {"num_strings": clean.layout.strings_table, "num_processes": clean.layout.process_table,
                     "num_hostnames": clean.layout.hosts_table, "num_ports": clean.layout.ports_table}[name], 4
    assert changed and pos <= min(changed) and max(changed) < pos + size
    assert damaged.data[pos : pos + size] == (value % (1 << 8 * size)).to_bytes(size, "little")


@pytest.mark.parametrize("use_numpy", [False, True])
@pytest.mark.parametrize("n_events", [0, 1, 7])
def test_bulk_log_equals_event_by_event_log(tmp_path, use_numpy, n_events):
    if use_numpy:
        pytest.importorskip("numpy")
    templates = [EventTemplate(details=b"a" * 48), dict(event_class=2, details=b"bb", extra=b"xyz"),
                 EventTemplate(stack=(5, 6))]
    tids, procs = (100, 200), (1, 2, 3)

    def writer():
        w = PmlWriter()
        w.add_process(process_index=1)
        w.add_event(tid=9, details=b"own event first")
        return w

    expected = writer()
    for i in range(n_events):
        fields = dict(vars(templates[i % 3])) if i % 3 != 1 else dict(templates[1])
        fields.update(tid=tids[i % 2], process_index=procs[i % 3], timestamp=1000 + 10 * i)
        expected.add_event(**fields)
    path = write_bulk(tmp_path / "bulk.pml", n_events, templates, writer=writer(), start_time=1000,
                      time_step=10, tids=tids, process_indices=procs, use_numpy=use_numpy, chunk_events=4)
    assert path.read_bytes() == bytes(expected.build().data)
