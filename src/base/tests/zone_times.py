#!/usr/bin/python3
"""Reference times for the clock tests, from Python's zoneinfo.

Reads lines "ZONE SECONDS NANOSECONDS" and prints per line, tab-separated: the local text
"%Y-%m-%dT%H:%M:%S.fff+hh:mm", the instant truncated to its local minute (Unix seconds) with its text, and the
RFC 3339 UTC text.
"""
import datetime
import sys
import zoneinfo


def offset_text(dt):
    off = int(dt.utcoffset().total_seconds())
    sign = '-' if off < 0 else '+'
    minutes = abs(off) // 60
    return f'{sign}{minutes // 60:02}:{minutes % 60:02}'


def local_text(dt, ns):
    return dt.strftime('%Y-%m-%dT%H:%M:%S') + f'.{ns // 1_000_000:03}' + offset_text(dt)


def utc_text(seconds, ns):
    dt = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc) + datetime.timedelta(seconds=seconds)
    text = dt.strftime('%Y-%m-%dT%H:%M:%S')
    if ns == 0:
        frac = ''
    elif ns % 1_000_000 == 0:
        frac = f'.{ns // 1_000_000:03}'
    elif ns % 1000 == 0:
        frac = f'.{ns // 1000:06}'
    else:
        frac = f'.{ns:09}'
    return text + frac + 'Z'


def main():
    for line in sys.stdin:
        zone, seconds, ns = line.split()
        seconds, ns = int(seconds), int(ns)
        tz = zoneinfo.ZoneInfo(zone)
        epoch = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)
        dt = (epoch + datetime.timedelta(seconds=seconds)).astimezone(tz)
        # replace() keeps `fold`, so inside a repeated hour the minute keeps the instant's own offset.
        minute = dt.replace(second=0)
        minute_seconds = int((minute - epoch).total_seconds())
        print(f'{local_text(dt, ns)}\t{minute_seconds}\t{local_text(minute, 0)}\t{utc_text(seconds, ns)}')


main()
