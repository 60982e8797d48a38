"""system_details(): the six texts describing the machine of the capture."""

import pytest

import _tavik_core
from tavik.testing import PmlWriter

Reader = _tavik_core.VeskoReaderCore

GIB = 2**30


def details(make_log, **kw):
    return Reader(str(make_log(PmlWriter(**kw)))).system_details()


def test_keys_and_values(make_log):
    d = details(make_log, computer_name="DESKTOP-1", system_root="C:\\Windows", os_version=(10, 0, 19045, 3),
                processors=16, ram_bytes=17179869184)
    assert d == {
        "Computer Name": "DESKTOP-1",
        "Operating System": "Windows 10 (build 19045.3)",
        "System Root": "C:\\Windows",
        "Logical Processors": "16",
        "Memory (RAM)": "16 GB",
        "System Type": "64-bit",
    }


@pytest.mark.parametrize(
    "version, service_pack, text",
    [
        ((6, 0, 6002, 0), "", "Windows Vista (build 6002.0)"),
        ((6, 1, 7601, 2), "Service Pack 1", "Windows 7, Service Pack 1 (build 7601.2)"),
        ((6, 2, 9200, 0), "", "Windows 8 (build 9200.0)"),
        ((6, 3, 9600, 17), "", "Windows 8.1 (build 9600.17)"),
        ((10, 0, 21999, 1), "", "Windows 10 (build 21999.1)"),
        ((10, 0, 22000, 0), "", "Windows 11 (build 22000.0)"),
        ((10, 0, 26100, 2), "", "Windows 11 (build 26100.2)"),
        ((6, 4, 9841, 0), "", "Windows 6.4 (build 9841.0)"),
        ((5, 1, 2600, 0), "Service Pack 3", "Windows 5.1, Service Pack 3 (build 2600.0)"),
        ((10, 1, 0, 0), "", "Windows 10.1 (build 0.0)"),
        ((0, 0, 0, 0), "", "Windows 0.0 (build 0.0)"),
        ((0xFFFFFFFF, 7, 0xFFFFFFFF, 0xFFFFFFFF), "SP",
         "Windows 4294967295.7, SP (build 4294967295.4294967295)"),
    ],
)
def test_operating_system_text(make_log, version, service_pack, text):
    assert details(make_log, os_version=version, service_pack=service_pack)["Operating System"] == text


@pytest.mark.parametrize(
    "ram, text",
    [
        (17179869184, "16 GB"),
        (9126805504, "8.5 GB"),        # 8.5 GiB
        (17040000000, "16 GB"),        # 15.87 GiB, cut to 15.86, two digits
        (1073741823, "0.99 GB"),       # one byte short of 1 GiB: cut, not rounded
        (GIB, "1 GB"),
        (GIB // 2, "0.5 GB"),
        (GIB * 5 // 4, "1.2 GB"),      # 1.25 has no exact two-digit form; binary 1.25 rounds to even
        (10 * GIB, "10 GB"),
        (99 * GIB + GIB // 2, "1e+02 GB"),
        (137438953472, "1.3e+02 GB"),  # 128 GiB
        (0, "0 GB"),
        (1, "0 GB"),                   # 9.3e-10 GiB cut to 0
        (GIB // 100 + 1, "0.01 GB"),
        (2**64 - 1, "1.7e+10 GB"),
    ],
)
def test_memory_text(make_log, ram, text):
    assert details(make_log, ram_bytes=ram)["Memory (RAM)"] == text


@pytest.mark.parametrize("is_64bit, text", [(True, "64-bit"), (False, "32-bit")])
def test_system_type(make_log, is_64bit, text):
    assert details(make_log, is_64bit=is_64bit)["System Type"] == text


@pytest.mark.parametrize("flag", [2, 0xFFFFFFFF])
def test_any_nonzero_flag_means_64_bit(make_log, flag):
    img = PmlWriter(is_64bit=False).build()
    img.set_header("is_64bit", flag)
    assert Reader(str(make_log(img))).system_details()["System Type"] == "64-bit"


@pytest.mark.parametrize("count", [0, 1, 4294967295])
def test_logical_processors(make_log, count):
    assert details(make_log, processors=count)["Logical Processors"] == str(count)


def test_empty_texts(make_log):
    d = details(make_log, computer_name="", system_root="")
    assert (d["Computer Name"], d["System Root"]) == ("", "")
