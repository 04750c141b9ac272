#!/usr/bin/env python3
"""Lip sync of a fit over its programme, per stretch of source time (ms; + = sound early).

From the cut lists: at source time t the picture has been shortened (or lengthened) by V(t), the
sum of the planned edits at or before t, and the sound by A(t); the sound is early by V(t) - A(t).
Per bin: its extremes, its time-weighted mean and the share of the time it is more than 20 ms
early or late. With FILE (a fitted file whose picture shows a mark, a bright 16x16 square in the
top-left corner of a 160x90 frame, wherever its sound beeps): the mark's first frame against the
nearest beep onset, per bin of output time.
With only FILE (e.g. the programme itself): the marks and beeps alone.
Usage: sync_over_time.py [PLANNED.json ALIGNED.json] [FILE] [--bin SECONDS=1200]"""
import json, subprocess, sys

TICKS = 254016000000


def steps(path):
    out = []
    for c in json.load(open(path))["cuts"]:
        out.append((int(c["time"]), (1 if c["type"] in (2, 4) else -1) * int(c["duration"])))
    return out


def from_cut_lists(planned, aligned, binsec):
    events = sorted([(t, dv, 0) for t, dv in steps(planned)] + [(t, 0, da) for t, da in steps(aligned)])
    bins = {}

    def hold(t0, t1, lead):  # the lead holds from t0 up to t1
        while t0 < t1:
            b = int(t0 // (binsec * TICKS))
            e = min(t1, (b + 1) * binsec * TICKS)
            d = bins.setdefault(b, {"min": lead, "max": lead, "sum": 0.0, "time": 0.0, "early": 0.0, "late": 0.0})
            w = (e - t0) / TICKS
            d["min"], d["max"] = min(d["min"], lead), max(d["max"], lead)
            d["sum"] += w * lead
            d["time"] += w
            d["early"] += w if lead > 20 else 0
            d["late"] += w if lead < -20 else 0
            t0 = e

    v = a = t = 0
    for time, dv, da in events:
        hold(t, time, (v - a) / TICKS * 1000.0)
        t, v, a = time, v + dv, a + da
    print(f"cut lists, source s    lead min     max    mean  >20 ms early  >20 ms late")
    for b in sorted(bins):
        d = bins[b]
        print(f"{b * binsec:7.0f}-{(b + 1) * binsec:<7.0f}  {d['min']:9.1f} {d['max']:7.1f} {d['sum'] / d['time']:7.1f}"
              f"  {100 * d['early'] / d['time']:11.1f}%  {100 * d['late'] / d['time']:10.1f}%")


def from_file(path, binsec):
    import numpy as np
    rate = 8000  # the 1 kHz beep survives; two hours of sound fit in memory
    run = lambda *args: subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, *args, "-"],
                                       capture_output=True, check=True).stdout
    sound = np.frombuffer(run("-map", "0:a:0", "-ac", "1", "-ar", str(rate), "-f", "f32le"), dtype=np.float32)
    corner = np.frombuffer(run("-map", "0:v:0", "-vf", "crop=12:12:2:2,format=gray", "-f", "rawvideo"),
                           dtype=np.uint8).reshape(-1, 144).mean(axis=1) > 200
    marks = np.flatnonzero(corner & ~np.concatenate(([False], corner[:-1]))) * 1001 / 30000
    # The beep's onset: where the 1 kHz component, averaged over 5 ms (five of its
    # periods, so that the tone's own ripple cancels), first reaches a quarter of
    # the beep's amplitude 0.5 (half its level), which a step reaches 2.5 ms on.
    box = rate // 200
    bins, found = {}, 0
    for t in marks:
        lo = max(0, int((t - 0.5) * rate))
        x = sound[lo:int((t + 0.5) * rate)].astype(np.float64)
        if x.size <= box:
            continue
        z = x * np.exp(-2j * np.pi * 1000.0 * (np.arange(x.size) + lo) / rate)
        c = np.concatenate(([0], np.cumsum(z)))
        level = np.abs(c[box:] - c[:-box]) / box
        above = np.flatnonzero(level > 0.125)
        if not above.size:
            continue
        onset = (lo + above[0] + box) / rate - 0.0025
        found += 1
        bins.setdefault(int(t // binsec), []).append((t - onset) * 1000)
    print(f"marks and beeps, output s   lead min     max    mean  ({len(marks)} marks, {found} with a beep)")
    for b in sorted(bins):
        x = bins[b]
        print(f"{b * binsec:7.0f}-{(b + 1) * binsec:<7.0f}  {min(x):16.1f} {max(x):7.1f} {sum(x) / len(x):7.1f}")


if __name__ == "__main__":
    args = sys.argv[1:]
    binsec = 1200.0
    if "--bin" in args:
        i = args.index("--bin")
        binsec = float(args[i + 1])
        del args[i:i + 2]
    if len(args) >= 2:
        from_cut_lists(args[0], args[1], binsec)
    if len(args) % 2:
        from_file(args[-1], binsec)
