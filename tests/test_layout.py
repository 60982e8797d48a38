"""The file layout: the module's table, the writer's copy of it, and the writer held to the module's table."""

import pytest

import _tavik_core
from tavik.testing import DEFAULT_TIMESTAMP, Module, PmlWriter
from tavik.testing.details_fs import fs_detail
from tavik.testing.layout import layout

POINTER_SIZES = [pytest.param(4, id="32-bit"), pytest.param(8, id="64-bit")]


@pytest.mark.parametrize("pointer_size", POINTER_SIZES)
def test_the_writers_table_is_the_modules(pointer_size):
    native = _tavik_core.layout(pointer_size)
    mirror = layout(pointer_size)
    differing = {name: (native.get(name), mirror.get(name))
                 for name in native.keys() | mirror.keys() if native.get(name) != mirror.get(name)}
    assert differing == {}


@pytest.mark.parametrize("pointer_size", [0, 2, 16, -8])
def test_the_table_is_given_for_4_and_8_byte_pointers_only(pointer_size):
    with pytest.raises(ValueError, match="pointer_size"):
        _tavik_core.layout(pointer_size)


def _log(is_64bit):
    """A log with a distinct value in every field the table names, and what each field must read."""
    w = PmlWriter(is_64bit=is_64bit, computer_name="LAYOUT", os_version=(10, 0, 22631, 7), processors=12,
                  ram_bytes=0x3_4000_0000)
    module = Module(base_address=0x7FF0_1000, size=0x2_0000, path="m.dll", version="1.2", company="Co",
                    description="Mod", timestamp=0x5EED_5EED)
    w.add_process(process_index=7, pid=1001, parent_pid=1002, parent_process_index=3,
                  authentication_id=0x11_2233_4455, session=5, start_time=DEFAULT_TIMESTAMP - 5,
                  end_time=DEFAULT_TIMESTAMP + 5, virtualized=1, integrity="Medium", user="u", process_name="p.exe",
                  image_path="C:\\p.exe", command_line="p.exe -x", company="PCo", version="9.9",
                  description="Proc", modules=[module])
    w.add_host(bytes([10, 0, 0, 1]), "hostname")
    w.add_port(443, True, "https")
    details = fs_detail(is_64bit, sub_op=9, path="C:\\f.txt")
    w.add_event(process_index=7, tid=42, event_class=3, operation=26, duration=777, timestamp=DEFAULT_TIMESTAMP + 1,
                result=0xC000_0034, stack=[0x1111, 0x2222], details=details, extra=b"xyz")
    image = w.build()
    s = w.add_string  # the index of a text already in the table
    at = image.layout
    event, detail, process, module_at = at.events[0], at.details[0], at.process_records[0], at.module_records[0][0]
    expected = {
        "header.signature": (0, 0x5F4C4D50),
        "header.version": (0, 9),
        "header.is_64bit": (0, int(is_64bit)),
        "header.number_of_events": (0, 1),
        "header.events_offset": (0, event),
        "header.events_offsets_array_offset": (0, at.offsets_array),
        "header.process_table_offset": (0, at.process_table),
        "header.strings_table_offset": (0, at.strings_table),
        "header.icon_table_offset": (0, at.icon_table),
        "header.windows_major_number": (0, 10),
        "header.windows_minor_number": (0, 0),
        "header.windows_build_number": (0, 22631),
        "header.windows_build_number_after_decimal": (0, 7),
        "header.number_of_logical_processors": (0, 12),
        "header.ram_memory_size": (0, 0x3_4000_0000),
        "header.header_size": (0, 936),
        "header.hosts_and_ports_tables_offset": (0, at.hosts_table),
        "offset_entry.offset": (at.offsets_array, event),
        "offset_entry.flags": (at.offsets_array, 0),
        "strings.count": (at.strings_table, len(w.strings)),
        "strings.offset_slot": (at.strings_table, at.string_records[0] - at.strings_table),
        "string.length": (at.string_records[s("p.exe")], len("p.exe\0") * 2),
        "processes.count": (at.process_table, 1),
        "processes.slot": (at.process_table, 7),
        "process.process_index": (process, 7),
        "process.process_id": (process, 1001),
        "process.parent_process_id": (process, 1002),
        "process.parent_process_index": (process, 3),
        "process.authentication_id": (process, 0x11_2233_4455),
        "process.session_number": (process, 5),
        "process.start_time": (process, DEFAULT_TIMESTAMP - 5),
        "process.end_time": (process, DEFAULT_TIMESTAMP + 5),
        "process.is_virtualized": (process, 1),
        "process.is_64bit": (process, int(is_64bit)),
        "process.integrity": (process, s("Medium")),
        "process.user": (process, s("u")),
        "process.process_name": (process, s("p.exe")),
        "process.image_path": (process, s("C:\\p.exe")),
        "process.command_line": (process, s("p.exe -x")),
        "process.company": (process, s("PCo")),
        "process.version": (process, s("9.9")),
        "process.description": (process, s("Proc")),
        "process.module_count": (process, 1),
        "module.base_address": (module_at, 0x7FF0_1000),
        "module.size": (module_at, 0x2_0000),
        "module.path": (module_at, s("m.dll")),
        "module.version": (module_at, s("1.2")),
        "module.company": (module_at, s("Co")),
        "module.description": (module_at, s("Mod")),
        "module.timestamp": (module_at, 0x5EED_5EED),
        "hosts.count": (at.hosts_table, 1),
        "host.address": (at.host_records[0], int.from_bytes(bytes([10, 0, 0, 1]) + bytes(12), "little")),
        "host.name_length": (at.host_records[0], len("hostname\0") * 2),
        "ports.count": (at.ports_table, 1),
        "port.port": (at.port_records[0], 443),
        "port.is_tcp": (at.port_records[0], 1),
        "port.name_length": (at.port_records[0], len("https\0") * 2),
        "event.process_index": (event, 7),
        "event.tid": (event, 42),
        "event.event_class": (event, 3),
        "event.operation": (event, 26),
        "event.duration": (event, 777),
        "event.date": (event, DEFAULT_TIMESTAMP + 1),
        "event.result": (event, 0xC000_0034),
        "event.stack_depth": (event, 2),
        "event.details_size": (event, len(details)),
        "event.extra_details_offset": (event, at.extras[0] - event),
        "event.stack_frame": (event, 0x1111),
        "extra.length": (at.extras[0], 3),
        "fs_detail.sub_operation": (detail, 9),
        "fs_detail.path_info": (detail, len("C:\\f.txt")),
    }
    texts = {  # fields of size 0, whose length a field before them gives: what starts there
        "string.text": (at.string_records[s("p.exe")], "p.exe\0".encode("utf-16-le")),
        "host.name": (at.host_records[0], "hostname\0".encode("utf-16-le")),
        "port.name": (at.port_records[0], "https\0".encode("utf-16-le")),
        "extra.data": (at.extras[0], b"xyz"),
        "fs_detail.path": (detail, "C:\\f.txt".encode("utf-16-le")),
    }
    return bytes(image.data), expected, texts, module_at - process


@pytest.mark.parametrize("pointer_size", POINTER_SIZES)
def test_the_writer_puts_every_field_where_the_modules_table_says(pointer_size):
    data, expected, texts, first_module = _log(is_64bit=pointer_size == 8)
    table = _tavik_core.layout(pointer_size)
    wrong = {}
    for name, (base, value) in expected.items():
        offset, size = table[name]
        if size == 0:
            continue
        got = int.from_bytes(data[base + offset : base + offset + size], "little")
        if got != value:
            wrong[name] = (got, value)
    for name, (base, text) in texts.items():
        offset, size = table[name]
        got = data[base + offset : base + offset + len(text)]
        if size != 0 or got != text:
            wrong[name] = (size, got, text)
    if first_module != table["process.modules"][0]:
        wrong["process.modules"] = (first_module, table["process.modules"][0])
    assert wrong == {}
