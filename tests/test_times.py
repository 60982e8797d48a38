"""tavik.times: a typed time read once to a FILETIME, and the module's time texts written and read back."""

from datetime import date

import pytest

import _tavik_core
from tavik.testing import DEFAULT_TIMESTAMP, PmlWriter
from tavik.times import UNIX_EPOCH, filetime_from_ns, filetime_of_text, filetime_text, parse_time

SECOND = 10_000_000


@pytest.mark.parametrize(
    "text, tz, day, seconds_after_midnight_utc",
    [
        ("2024-07-10", 0, None, 0),
        ("2024-07-10T10:45:30", 0, None, 10 * 3600 + 45 * 60 + 30),
        ("2024-07-10 10:45", 3600, None, 9 * 3600 + 45 * 60),
        ("2024-07-10T10:45:30Z", 3600, None, 10 * 3600 + 45 * 60 + 30),
        ("2024-07-10T10:45:30+02:00", 0, None, 8 * 3600 + 45 * 60 + 30),
        ("2024-07-10T10:45:30 -0500", 0, None, 15 * 3600 + 45 * 60 + 30),
        ("6:00 PM", 0, date(2024, 7, 10), 18 * 3600),
        ("12:00 am", -3600, date(2024, 7, 10), 3600),
    ],
)
def test_parse_time(text, tz, day, seconds_after_midnight_utc):
    midnight = parse_time("2024-07-10T00:00:00Z")
    assert parse_time(text, tz=tz, day=day) == midnight + seconds_after_midnight_utc * SECOND


@pytest.mark.parametrize("text", ["2024-02-30", "25:00", "13:00 PM", "10:00", "yesterday", "1600-12-31T23:59:59Z",
                                  "2024-07-10T10:00+24:00"])
def test_parse_time_refuses(text):
    with pytest.raises(ValueError, match="Invalid timestamp"):
        parse_time(text)


def test_fractions_keep_seven_digits():
    base = parse_time("2024-07-10T10:45:30Z")
    assert parse_time("2024-07-10T10:45:30.1234567Z") == base + 1234567
    assert parse_time("2024-07-10T10:45:30,5Z") == base + 5_000_000
    assert parse_time("2024-07-10T10:45:30.123456789Z") == base + 1234567


@pytest.mark.parametrize("tz", [0, 3600, -18000, 19800])
def test_texts_are_the_module_texts_and_read_back(make_log, tz):
    times = [DEFAULT_TIMESTAMP, DEFAULT_TIMESTAMP + 1234567, UNIX_EPOCH + 1, UNIX_EPOCH, 5]
    w = PmlWriter()
    w.add_process(process_index=1)
    for ft in times:
        w.add_event(process_index=1, timestamp=ft)
    r = _tavik_core.VeskoReaderCore(str(make_log(w)))
    shown = [e["timestamp"] for e in r.read_events_batch(list(range(len(times))), ["timestamp"], tz)]
    assert [filetime_text(ft, tz) for ft in times] == shown
    assert [filetime_of_text(text, tz) for text in shown[:3]] == times[:3]
    assert filetime_of_text(shown[4], tz) == 5  # up to 1970 the text is the number itself
    assert filetime_of_text("not a time") is None


def test_arrow_nanoseconds_to_filetime():
    assert filetime_from_ns(0) == UNIX_EPOCH
    assert filetime_from_ns(1_000_000_099) == UNIX_EPOCH + SECOND
