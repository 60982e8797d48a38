"""Times of the log in Python: FILETIMEs (100 ns ticks since 1601-01-01 UTC) to and from texts and datetimes.

A time a person types is read once, here (`parse_time`), and handed to the
module as a FILETIME integer. The module's own time texts ("2024-07-10T10:45:30.1234567",
in the caller's zone, without a suffix) are read back and written with
`filetime_of_text` and `filetime_text`.
"""

from __future__ import annotations

import calendar
import re
from datetime import date

__all__ = [
    "TICKS_PER_SECOND",
    "UNIX_EPOCH",
    "filetime_from_ns",
    "filetime_of_text",
    "filetime_text",
    "is_time_of_day",
    "is_typed_time",
    "parse_time",
]

TICKS_PER_SECOND = 10_000_000
UNIX_EPOCH = 116444736000000000
"""The FILETIME of 1970-01-01T00:00:00Z."""

_NS_PER_TICK = 100

_DATE = r"(?P<y>\d{4})-(?P<mo>\d{1,2})-(?P<d>\d{1,2})"
_CLOCK = r"(?P<h>\d{1,2}):(?P<mi>\d{2})(?::(?P<s>\d{2})(?:[.,](?P<f>\d+))?)?(?:\s*(?P<ampm>[AaPp][Mm]))?"
_ZONE = r"(?:\s*(?P<z>[Zz]|(?P<zs>[+-])(?P<zh>\d{2}):?(?P<zm>\d{2})))?"
_FULL = re.compile(rf"{_DATE}(?:[T ]\s*{_CLOCK})?{_ZONE}")
_TIME_OF_DAY = re.compile(rf"{_CLOCK}{_ZONE}")


def is_time_of_day(text: str) -> bool:
    """Whether `text` is a time of day without a date ("18:11:37.48", "6:12 PM")."""
    return _TIME_OF_DAY.fullmatch(text.strip()) is not None


def is_typed_time(text: str) -> bool:
    """Whether `text` has one of the layouts `parse_time` reads (valid or not)."""
    stripped = text.strip()
    return bool(_FULL.fullmatch(stripped) or _TIME_OF_DAY.fullmatch(stripped))


def parse_time(text: str, *, tz: int = 0, day: date | None = None) -> int:
    """The FILETIME of a time as a person types it.

    Accepted: "2024-07-10T10:45:30.1234567", "2024-07-10 10:45", "2024-07-10"
    (midnight), "18:11:37.48" or "6:11:37 PM" (on `day`), each optionally
    followed by "Z" or an offset "+02:00" / "-0500". Without a zone the time
    is read in `tz` (seconds east of UTC). Raises ValueError for anything else.
    """
    value = str(text).strip()
    m = _FULL.fullmatch(value)
    if m:
        year, month, mday = int(m["y"]), int(m["mo"]), int(m["d"])
    else:
        m = _TIME_OF_DAY.fullmatch(value)
        if not m:
            raise ValueError(f"Invalid timestamp: '{text}'")
        if day is None:
            raise ValueError(f"Invalid timestamp: '{text}' (a time of day alone needs the log's first day)")
        year, month, mday = day.year, day.month, day.day
    hour = int(m["h"] or 0)
    minute = int(m["mi"] or 0)
    second = int(m["s"] or 0)
    if m["ampm"]:
        if not 1 <= hour <= 12:
            raise ValueError(f"Invalid timestamp: '{text}'")
        hour = hour % 12 + (12 if m["ampm"].lower() == "pm" else 0)
    try:
        date(year, month, mday)
    except ValueError:
        raise ValueError(f"Invalid timestamp: '{text}'") from None
    if hour > 23 or minute > 59 or second > 59:
        raise ValueError(f"Invalid timestamp: '{text}'")
    fraction = int(((m["f"] or "") + "0000000")[:7])
    if m["z"] is None:
        offset = tz
    elif m["z"] in "Zz":
        offset = 0
    else:
        zh, zm = int(m["zh"]), int(m["zm"])
        if zh > 23 or zm > 59:
            raise ValueError(f"Invalid timestamp: '{text}'")
        offset = (zh * 3600 + zm * 60) * (-1 if m["zs"] == "-" else 1)
    seconds = calendar.timegm((year, month, mday, hour, minute, second)) - offset
    ticks = seconds * TICKS_PER_SECOND + fraction + UNIX_EPOCH
    if ticks <= 0:
        raise ValueError(f"Invalid timestamp: '{text}' (before 1601)")
    return ticks


def filetime_text(filetime: int, tz: int = 0) -> str:
    """The module's text of a FILETIME in zone `tz`: "YYYY-MM-DDThh:mm:ss.fffffff" (no zone suffix).

    Like the module, a time up to 1970 (shown before the zone is applied) is its plain number.
    """
    if filetime <= UNIX_EPOCH:
        return str(filetime)
    seconds, ticks = divmod(filetime - UNIX_EPOCH + tz * TICKS_PER_SECOND, TICKS_PER_SECOND)
    days, rest = divmod(seconds, 86400)
    d = date.fromordinal(date(1970, 1, 1).toordinal() + days)
    return f"{d.year:04d}-{d.month:02d}-{d.day:02d}T{rest // 3600:02d}:{rest // 60 % 60:02d}:{rest % 60:02d}.{ticks:07d}"


def filetime_of_text(text: str, tz: int = 0) -> int | None:
    """The FILETIME of a time text as the module writes it in zone `tz` (its plain number for times up to 1970);
    None for another text."""
    if text.isdigit():
        return int(text)
    try:
        seconds = calendar.timegm((int(text[0:4]), int(text[5:7]), int(text[8:10]),
                                   int(text[11:13]), int(text[14:16]), int(text[17:19]), 0, 0, 0))
        fraction = int(text[20:27].ljust(7, "0")) if len(text) > 20 else 0
    except ValueError:
        return None
    return (seconds - tz) * TICKS_PER_SECOND + fraction + UNIX_EPOCH


def filetime_from_ns(ns: int) -> int:
    """The FILETIME of nanoseconds since 1970 (an Arrow timestamp[ns]), finer parts dropped."""
    return ns // _NS_PER_TICK + UNIX_EPOCH
