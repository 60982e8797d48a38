"""Expected event-time texts, computed independently of the module."""

EPOCH = 116444736000000000  # FILETIME of 1970-01-01T00:00:00


def civil_from_days(z):
    """Proleptic Gregorian (year, month, day) of day z since 1970-01-01."""
    z += 719468
    era = (z if z >= 0 else z - 146096) // 146097
    doe = z - era * 146097
    yoe = (doe - doe // 1460 + doe // 36524 - doe // 146096) // 365
    doy = doe - (365 * yoe + yoe // 4 - yoe // 100)
    mp = (5 * doy + 2) // 153
    d = doy - (153 * mp + 2) // 5 + 1
    m = mp + 3 if mp < 10 else mp - 9
    return yoe + era * 400 + (m <= 2), m, d


def timestamp_text(ft, tz):
    """The batch's "timestamp" text of FILETIME `ft` shifted by `tz` seconds."""
    if ft <= EPOCH:
        return str(ft)
    days, rem = divmod((ft - EPOCH) // 10**7 + tz, 86400)
    y, m, d = civil_from_days(days)
    return f"{y:04d}-{m:02d}-{d:02d}T{rem // 3600:02d}:{rem % 3600 // 60:02d}:{rem % 60:02d}.{ft % 10**7:07d}"
