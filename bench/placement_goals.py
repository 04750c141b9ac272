#!/usr/bin/env python3
"""The placement's goals, from the cut lists of the fits bench/placement_goals.sh made.

  placement_goals.py DIR NAME... -- CLIP...

For every clip, ratio and placement NAME it reads DIR/<clip>_<ratio>_<NAME>.{v,a}.json (missing: the
fit failed) and gives, per fit: the edits' cost over a uniform edit's, whole-frame and local
(../shared/tools/visibility.py cost), how far the sound runs early / late (sync.py's rule), the
densest second over the mean edit rate, and how many repeats show one picture three times or more
where the source shows it at most twice. Then, per placement, the medians against the goals and the
fits that miss a goal. The fits of DIR/<clip>_range<ratio>_<NAME>.v.json (-20 % to +20 %) only count
as made or failed."""
import json, math, os, statistics, sys

import numpy as np

# The shared tools: $SNUGFIT_SHARED/tools, else ../shared/tools beside the project.
sys.path.insert(0, os.path.join(os.environ.get('SNUGFIT_SHARED') or os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'shared'),
                                'tools'))
import visibility as vis  # noqa: E402

TICKS = vis.TICKS
RATIOS = ['1f', '-1%', '-3%', '-5%', '-10%', '+3%', '+5%']
# Median of x_uniform, both measures, at most this.
GOAL = {'1f': 0.20, '-1%': 0.20, '-3%': 0.20, '-5%': 0.20, '-10%': 0.40, '+3%': 0.55, '+5%': 0.55}
EARLY_MS, LATE_MS = 15.0, 45.0
STILL = 0.02  # whole-frame mean luma step under which two frames show one picture (a coded repeat)


def measures(src, rate):
    _, info = vis.video_rate(src)
    h = max(4, round(vis.W * int(info['height']) / int(info['width']) / 4) * 4)
    return {'whole': vis.motion(vis.gray_frames(src, rate, h)), 'local': vis.local_motion(src, rate)}


def bound(mm, n, repeat, g):
    """The least cost of n edits pairwise at least g frames apart on one measure (exact, by dynamic
    programming over the frames), per edit: what no placement under that spacing and the planners'
    distance from the ends can beat."""
    # The frames the planners may edit: cut points 3 ... N - 3 (N frames; N - 1 steps in mm), the frame
    # before the cut point removed, the cut point's own frame repeated.
    first, last = (3, len(mm) - 2) if repeat else (2, len(mm) - 3)
    c = np.array([vis.edit_cost(mm, a, repeat) for a in range(first, last + 1)])
    N = len(c)
    if n == 0 or N == 0:
        return None
    INF = float('inf')
    prev = np.zeros(N + 1)                      # j - 1 edits among the first i positions
    for j in range(1, n + 1):
        cur = np.full(N + 1, INF)
        for i in range(1, N + 1):
            take = c[i - 1] + (prev[max(0, i - g)] if j > 1 else 0.0)
            cur[i] = min(cur[i - 1], take)
        prev = cur
    return prev[N] / n if prev[N] < INF else None


def sync(planned, aligned):
    def steps(c):
        return [(int(e['time']), (1 if e['type'] in (2, 4) else -1) * int(e['duration'])) for e in c['cuts']]
    events = sorted([(t, d, 0) for t, d in steps(planned)] + [(t, 0, d) for t, d in steps(aligned)])
    V = A = 0
    early = late = 0.0
    for _, dv, da in events:
        V, A = V + dv, A + da
        lead = (V - A) / TICKS * 1000.0
        early, late = max(early, lead), max(late, -lead)
    return early, late


def one_fit(m, frames, seconds, planned, aligned):
    edits = [(round(int(e['time']) / int(planned['rate'])), e['type'] in (2, 4)) for e in planned['cuts']]
    res = {'edits': len(edits)}
    if not edits:
        return res
    edited = [(f if rep else f - 1, rep) for f, rep in edits]
    rep0 = edited[0][1]
    for k, mm in m.items():
        per = statistics.fmean(vis.edit_cost(mm, a, r) for a, r in edited)
        uni = statistics.fmean(vis.edit_cost(mm, a, rep0) for a in range(1, len(mm)))
        res[k] = per / uni if uni > 0 else None
    res['early'], res['late'] = sync(planned, aligned)
    # Densest second of source time, over the mean edit rate.
    t = sorted(int(e['time']) / TICKS for e in planned['cuts'])
    lo, most = 0, 0
    for hi in range(len(t)):
        while t[hi] - t[lo] >= 1.0:
            lo += 1
        most = max(most, hi - lo + 1)
    mean = len(t) / seconds
    res['densest'] = most
    res['densest_allowed'] = max(1.0, 3.0 * mean)
    res['densest_x_mean'] = most / mean
    # Repeats that show one picture three times or more where the source shows it at most twice.
    mw = m['whole']
    same = lambda i: 0 <= i - 1 < len(mw) and mw[i - 1] < STILL  # frame i shows the picture of i - 1
    triples = 0
    for a, r in edited:
        if not r:
            continue
        lo = a
        while lo > 0 and same(lo):
            lo -= 1
        hi = a
        while hi + 1 < frames and same(hi + 1):
            hi += 1
        if hi - lo + 1 == 2:
            triples += 1
    res['triples'] = triples
    # The bound under the goals' spacing: 3 frames, and no second above 3 x the mean edits a second.
    fps = frames / seconds
    g = max(3, math.ceil(fps / max(1, math.floor(3 * len(edits) * fps / frames))))
    for k, mm in m.items():
        uni = statistics.fmean(vis.edit_cost(mm, a, rep0) for a in range(1, len(mm)))
        b = bound(mm, len(edits), rep0, g)
        res['bound_' + k] = b / uni if b is not None and uni > 0 else None
    return res


def fmt(x, d=2):
    return '–' if x is None else f'{x:.{d}f}'


def main():
    d = sys.argv[1]
    split = sys.argv.index('--')
    names, clips = sys.argv[2:split], sys.argv[split + 1:]
    rows = {n: [] for n in names}
    misses = {n: [] for n in names}
    print('| clip | ratio | placement | edits | × uniform (whole) | × uniform (local) | bound (whole / local) | early / late ms | densest s ÷ mean | triples |')
    print('|---|---|---|---|---|---|---|---|---|---|')
    for clip in clips:
        base = os.path.basename(clip).rsplit('.', 1)[0]
        short = base.split('_')[0]
        m = cache = None
        for ratio in RATIOS:
            for n in names:
                p = os.path.join(d, f'{base}_{ratio}_{n}')
                if not os.path.exists(p + '.v.json'):
                    print(f'| {short} | {ratio} | {n} | failed | | | | | | |')
                    misses[n].append(f'{short} {ratio}: the fit failed')
                    continue
                planned, aligned = json.load(open(p + '.v.json')), json.load(open(p + '.a.json'))
                rate = f'{TICKS}/{int(planned["rate"])}'
                if cache != rate:
                    m, cache = measures(clip, rate), rate
                frames = len(m['whole']) + 1
                seconds = frames * int(planned['rate']) / TICKS
                r = one_fit(m, frames, seconds, planned, aligned)
                r.update(clip=short, ratio=ratio, seconds=seconds)
                rows[n].append(r)
                if r['edits'] == 0:
                    print(f'| {short} | {ratio} | {n} | 0 | | | | | | |')
                    continue
                print(f'| {short} | {ratio} | {n} | {r["edits"]} | {fmt(r["whole"])} | {fmt(r["local"])} | '
                      f'{fmt(r["bound_whole"])} / {fmt(r["bound_local"])} | '
                      f'{r["early"]:.1f} / {r["late"]:.1f} | {r["densest_x_mean"]:.1f} ({r["densest"]} in a second) | {r["triples"]} |')
                if r['early'] > EARLY_MS + 0.05 or r['late'] > LATE_MS + 0.05:
                    misses[n].append(f'{short} {ratio}: sound {r["early"]:.1f} ms early / {r["late"]:.1f} ms late')
                if r['seconds'] >= 5 and max(r['whole'] or 0, r['local'] or 0) > 1.0:
                    misses[n].append(f'{short} {ratio}: {fmt(r["whole"])} / {fmt(r["local"])} × uniform')
                if r['densest'] > r['densest_allowed'] + 1e-9:
                    misses[n].append(f'{short} {ratio}: {r["densest"]} edits in a second, {r["densest_x_mean"]:.1f} × the mean rate')
                if r['triples']:
                    misses[n].append(f'{short} {ratio}: {r["triples"]} picture(s) shown three times in moving source')
        for ratio in ('-20%', '-15%', '+15%', '+20%'):
            for n in names:
                if os.path.exists(os.path.join(d, f'{base}_range{ratio}_{n}.failed')):
                    misses[n].append(f'{short} {ratio}: the fit failed (the uniform retime makes it)')
    print()
    print('| placement | ' + ' | '.join(f'{r} whole / local (goal ≤ {GOAL[r]:.2f})' for r in RATIOS) + ' |')
    print('|---' * (len(RATIOS) + 1) + '|')
    for n in names:
        cells = []
        for ratio in RATIOS:
            rs = [r for r in rows[n] if r['ratio'] == ratio and r['edits']]
            w = [r['whole'] for r in rs if r['whole'] is not None]
            loc = [r['local'] for r in rs if r['local'] is not None]
            mw, ml = (statistics.median(w) if w else None), (statistics.median(loc) if loc else None)
            ok = mw is not None and ml is not None and mw <= GOAL[ratio] and ml <= GOAL[ratio]
            cells.append(f'{fmt(mw)} / {fmt(ml)}' + ('' if ok else ' ✗'))
        print(f'| {n} | ' + ' | '.join(cells) + ' |')
    # The bound of the same fits (that of the first placement's edit counts).
    cells = []
    for ratio in RATIOS:
        rs = [r for r in rows[names[0]] if r['ratio'] == ratio and r['edits']]
        w = [r['bound_whole'] for r in rs if r.get('bound_whole') is not None]
        loc = [r['bound_local'] for r in rs if r.get('bound_local') is not None]
        cells.append(f'{fmt(statistics.median(w) if w else None)} / {fmt(statistics.median(loc) if loc else None)}')
    print('| bound (3 frames apart, a second ≤ 3 × the mean) | ' + ' | '.join(cells) + ' |')
    print()
    for n in names:
        print(f'{n}: {len(misses[n])} fit(s) miss a goal' + (':' if misses[n] else ''))
        for line in misses[n]:
            print(f'  {line}')


if __name__ == '__main__':
    main()
