#!/usr/bin/python3
"""Reference instants for local date-times, from Python's zoneinfo.

Reads lines "ZONE YEAR MONTH DAY HOUR MINUTE SECOND" and prints per line, tab-separated, the Unix seconds of
that local time read with fold=0 (a repeated time takes the earlier instant, a skipped one the offset before
the gap) and the instant's local text "%Y-%m-%dT%H:%M:%S+hh:mm".
"""
import datetime
import sys
import zoneinfo

for line in sys.stdin:
    zone, *fields = line.split()
    y, mo, d, h, mi, s = map(int, fields)
    tz = zoneinfo.ZoneInfo(zone)
    seconds = int(datetime.datetime(y, mo, d, h, mi, s, tzinfo=tz, fold=0).timestamp())
    shown = datetime.datetime.fromtimestamp(seconds, tz)
    off = int(shown.utcoffset().total_seconds())
    sign = '-' if off < 0 else '+'
    minutes = abs(off) // 60
    print(f"{seconds}\t{shown.strftime('%Y-%m-%dT%H:%M:%S')}{sign}{minutes // 60:02}:{minutes % 60:02}")
