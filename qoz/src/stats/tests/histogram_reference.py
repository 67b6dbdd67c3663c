#!/usr/bin/python3
"""Exact figures for the histogram test: reads one sample per line (the
samples of every AddSamples call, in order, a blank line between calls) and
prints, per call, the count, the mean floored to two decimals and, for each
percentile, the exact order statistic the summary estimates: the sample of
rank floor(count * p / 100) (1-based; rank 0 means the smallest)."""
import math
import sys

PERCENTILES = [0.1, 1, 5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60, 65, 70, 75, 80, 85, 90, 95, 99, 99.9]


def main():
    calls = [[]]
    with open(sys.argv[1]) as f:
        for line in f:
            line = line.strip()
            if not line:
                calls.append([])
            else:
                calls[-1].append(float(line))
    seen = []
    for call in calls:
        if not call:
            continue
        seen.extend(call)
        ordered = sorted(seen)
        count = len(ordered)
        total = 0.0
        for s in ordered:
            total += s
        mean = math.floor(total / count * 100) / 100
        stats = []
        for p in PERCENTILES:
            rank = int(count * p / 100)
            stats.append(repr(ordered[max(rank, 1) - 1]))
        print(count, repr(mean), " ".join(stats))


main()
