#include "audio/AudioCutAligner.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <tuple>
#include <utility>

#include "toolkit/KeptRanges.h"
#include "toolkit/TuningTable.h"

namespace Snugfit {

using quorl::TickTime;

namespace {

constexpr TickTime kOneSecond{quorl::kTicksPerSecond};
constexpr TickTime kHalfSecond{quorl::kTicksPerSecond / 2};
// 0.2 s as the single-precision 0.2 widened to double times 254016000000,
// truncated: 50803200757 ticks (not 50803200000).
constexpr TickTime kLimitedPassPending{50803200757LL};

// Inside this bound no sum or difference of two times, windows and margins
// saturates, so the closed-form exclusion zones equal the clearance test.
constexpr std::int64_t kSafeTicks = std::int64_t{1} << 60;
bool Safe(TickTime t) { return t.GetTicks() > -kSafeTicks && t.GetTicks() < kSafeTicks; }

std::int64_t Samples(TickTime t, quorl::FrameRate rate) { return t.GetTicks() / rate; }

// How many edits of at most `longest` make up `owed` (at least one).
std::int64_t EditsFor(TickTime owed, TickTime longest) {
    if (owed <= quorl::kTime_Zero || longest <= quorl::kTime_Zero) return 1;
    return std::max<std::int64_t>(1, (owed.GetTicks() + longest.GetTicks() - 1) / longest.GetTicks());
}

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

}  // namespace

// ---------------------------------------------------------------------------
// Object

AudioCutAligner::AudioCutAligner()
    : editChunkSize(kDefaultEditChunkSize),
      editChunkTolerance(kDefaultEditChunkTolerance),
      audioChunkMargin(kDefaultAudioChunkMargin),
      minTransitionTime(kDefaultMinTransitionTime),
      maxTransitionTime(quorl::kTime_Max) {}

Vesk::InterfaceRef<IAudioCutAligner> AudioCutAligner::Create(const quorl::FrameRate& rate, std::uint32_t channelCount,
                                                             const std::optional<Tuning>& tuning, bool pictureAtKept) {
    auto* object = new AudioCutAligner();
    object->AddRef();
    object->sampleRate = rate;
    object->pictureAtKept = pictureAtKept;
    object->givenTuning = tuning;
    object->renderBuffer.Init(channelCount, 1);
    void* out = nullptr;
    Vesk::InterfaceRef<IAudioCutAligner> result;
    if (object->QueryInterface(IAudioCutAligner::kIID, &out) == Vesk::kResultSuccess && out)
        result = Vesk::InterfaceRef<IAudioCutAligner>::Adopt(static_cast<IAudioCutAligner*>(out));
    object->Release();
    result.Required();
    return result;
}

std::uint32_t AudioCutAligner::GetRenderBlockSize() {
    if (sampleRate <= 0) return 0;
    return static_cast<std::uint32_t>((quorl::kTicksPerSecond / sampleRate) * 60);
}

void AudioCutAligner::SetProgressCallback(const ProgressFunction& callback) { progressCallback = callback; }

void AudioCutAligner::Cancel() { cancelled.store(true, std::memory_order_relaxed); }

TickTime AudioCutAligner::ClampedTransition(TickTime t) const {
    if (t < minTransitionTime) t = minTransitionTime;
    if (t > maxTransitionTime) t = maxTransitionTime;
    t.AlignToFrame(sampleRate);
    return t;
}

void AudioCutAligner::RefreshTuning() {
    const Tuning tuning = givenTuning ? *givenTuning : ReadTuning();
    // A key left unset keeps the setting as it was.
    for (auto [value, setting] : {std::pair{&tuning.editChunkSize, &editChunkSize}, std::pair{&tuning.editChunkTolerance, &editChunkTolerance},
                                  std::pair{&tuning.audioChunkMargin, &audioChunkMargin}, std::pair{&tuning.minTransitionTime, &minTransitionTime},
                                  std::pair{&tuning.maxTransitionTime, &maxTransitionTime}})
        if (*value) *setting = **value;
    // Read afresh at every call: without the bound the placement is the main
    // pass below, whatever an earlier call was given.
    // Kept ranges hold the sound to a bound too (the broadcast one unless
    // another is set): it must be back with its picture where each starts.
    syncLimited = tuning.syncLimit.has_value() || (pictureAtKept && !tuning.keep.empty());
    const SyncBound bound = tuning.syncLimit.value_or(kBroadcastSyncBound);
    if (syncLimited) std::tie(syncEarly, syncLate) = std::pair{bound.early, bound.late};
    if (tuning.joinMatch) joinMatch = *tuning.joinMatch;
    exactLength = tuning.exactAudioLength.value_or(false);
    keep = tuning.keep;
    // Read afresh too: without the key the sums are in single precision.
    if (const bool exact = tuning.exactLevels.value_or(false); exact != exactLevels) {
        // The sums held are of the other kind: the window is analysed afresh.
        exactLevels = exact;
        ClearAnalysis();
        windowStart = windowLength = quorl::kTime_Zero;
        windowStartSample = 0;
    }
}

TickTime AudioCutAligner::StaleBefore(TickTime lo) const { return joinMatch || exactLevels ? lo - audioChunkMargin : lo; }

float AudioCutAligner::JoinMatchMix(std::int64_t join, std::int64_t length, bool duplicate, std::int64_t transitionSamples, float correlation) {
    // The edit application centres the crossfade on the join (its first half
    // rounded up): the side before the join runs on from where it was left,
    // the side after it starts early.
    const std::int64_t n = transitionSamples;
    const std::int64_t lead = (n + 1) / 2;
    const std::int64_t outFrom = (duplicate ? join + length : join - length) - lead;
    const std::int64_t inFrom = join - lead;
    if (n <= 0 || !Holds(outFrom) || !Holds(outFrom + n - 1) || !Holds(inFrom) || !Holds(inFrom + n - 1))
        return audio_kernels::PeakSafeMix(nullptr, nullptr, 0, correlation);
    scratchOut.resize(static_cast<std::size_t>(n));
    scratchIn.resize(static_cast<std::size_t>(n));
    for (std::int64_t k = 0; k < n; ++k) {
        scratchOut[static_cast<std::size_t>(k)] = levels[Ring(outFrom + k)];
        scratchIn[static_cast<std::size_t>(k)] = levels[Ring(inFrom + k)];
    }
    return audio_kernels::PeakSafeMix(scratchOut.data(), scratchIn.data(), n, correlation);
}

// ---------------------------------------------------------------------------
// Window

void AudioCutAligner::ClearAnalysis() {
    energySums.clear();
    levelSums.clear();
    exactEnergySums.clear();
    exactLevelSums.clear();
    levels.clear();
}

void AudioCutAligner::UpdateWindow(TickTime lo, TickTime hi, const RenderFunction& render) {
    const TickTime ws = std::max(lo - kHalfSecond, quorl::kTime_Zero);
    const TickTime we = hi + kHalfSecond;
    const TickTime wl = we - ws;

    // A window whose end lies before its start (limits in reverse order, or a
    // range that starts after the planned edits) has no length to allocate:
    // its negative length read as an unsigned count would ask for gigabytes.
    if (windowLength < wl && wl > quorl::kTime_Zero) {
        const auto n = static_cast<std::uint32_t>(Samples(wl, sampleRate));
        // Compared with the samples held, not the capacity: the capacity may
        // shrink to the current window, never below what the buffers hold.
        if (levels.size() < n) {
            if (exactLevels) {
                exactEnergySums.set_capacity(n);
                exactLevelSums.set_capacity(n);
            } else {
                energySums.set_capacity(n);
                levelSums.set_capacity(n);
            }
            levels.set_capacity(n);
        }
    }
    if (windowStart < ws) {
        const std::uint64_t gone = static_cast<std::uint64_t>(Samples(ws - windowStart, sampleRate));
        const std::size_t drop = static_cast<std::size_t>(std::min<std::uint64_t>(levels.size(), gone));
        energySums.erase_begin(std::min(drop, energySums.size()));
        levelSums.erase_begin(std::min(drop, levelSums.size()));
        exactEnergySums.erase_begin(std::min(drop, exactEnergySums.size()));
        exactLevelSums.erase_begin(std::min(drop, exactLevelSums.size()));
        levels.erase_begin(drop);
    }
    TickTime analysedEnd = windowStart + windowLength;
    if (analysedEnd < we && !cancelled.load(std::memory_order_relaxed)) {
        if (analysedEnd < ws) {
            ClearAnalysis();
            analysedEnd = ws;
        }
        const TickTime duration = we - analysedEnd;
        // After a fresh start at ws, a window ending before ws would be a
        // request of negative duration: there is nothing to render.
        if (duration >= quorl::kTime_Zero) {
            const std::int64_t need = Samples(duration, sampleRate);
            if (renderBuffer.GetCapacity() < need) renderBuffer.Init(renderBuffer.GetChannelCount(), need);
            render(analysedEnd, duration, renderBuffer);
            if (exactLevels)
                audio_kernels::AppendAnalysis(renderBuffer, levels, exactLevelSums, exactEnergySums);
            else
                audio_kernels::AppendAnalysis(renderBuffer, levels, levelSums, energySums);
        }
    }
    windowStart = ws;
    windowStartSample = Samples(ws, sampleRate);
    windowLength = wl;
}

// ---------------------------------------------------------------------------
// Placement

AudioCutAligner::NeighbourRange AudioCutAligner::FindNeighbours(const std::vector<Interval>& placed, TickTime s, TickTime span) const {
    NeighbourRange r;
    const TickTime openAfter = s - audioChunkMargin;
    const TickTime stopAfter = s + span + audioChunkMargin;
    std::size_t i = 0;
    while (i < placed.size() && !(placed[i].End() > openAfter)) ++i;
    if (i == placed.size()) {
        r.begin = r.end = placed.size();
        return r;
    }
    r.begin = i;
    while (i < placed.size() && !(placed[i].start > stopAfter)) ++i;
    if (i == placed.size()) {
        r.end = placed.size();
        return r;
    }
    // The interval that stops the walk is the range's last member.
    r.end = i + 1;
    if (r.end < placed.size()) r.follower = r.end;
    return r;
}

bool AudioCutAligner::ClearanceTest(std::int64_t& c, TickTime win, bool duplicate, const Interval* neighbours, std::size_t count) const {
    TickTime t(c, sampleRate);
    TickTime a = duplicate ? t : t - win;
    bool moved = false;
    for (std::size_t i = 0; i < count; ++i) {
        const Interval& iv = neighbours[i];
        TickTime gap;
        if (iv.start >= a + win)
            gap = iv.start - (a + win);
        else if (a >= iv.End())
            gap = a - iv.End();
        else
            gap = quorl::kTime_Min;
        if (gap < audioChunkMargin) {
            t = duplicate ? iv.End() + audioChunkMargin : iv.End() + win + audioChunkMargin;
            a = duplicate ? t : t - win;
            moved = true;
        }
    }
    if (!moved) return true;
    c = Samples(t, sampleRate);
    return false;
}

std::optional<TickTime> AudioCutAligner::FindQuietestPosition(TickTime s, TickTime span, std::int64_t W, TickTime win, bool duplicate,
                                                              const Interval* neighbours, std::size_t count) {
    const std::int64_t S = Samples(s, sampleRate);
    const std::int64_t N = Samples(span, sampleRate);
    const std::int64_t first = duplicate ? S : S + W;
    const std::int64_t last = duplicate ? S + N - W - 1 : S + N - 1;
    if (last < first) return std::nullopt;

    // A candidate is clear exactly when its test interval [a, a + win]
    // conflicts with no neighbour, and it conflicts with [start, end) when
    // start - win - margin < a < end + margin (win >= 0, margin > 0, nothing
    // saturating). Merged and swept in step with the rising candidates, these
    // zones answer "clear" in constant time; a candidate inside a zone runs the
    // test interval by interval, which moves it past the neighbours.
    struct Zone {
        std::int64_t lo, hi;  // open (lo, hi) of a, in ticks
    };
    std::vector<Zone> zones;
    bool useZones = !referenceKernels && win >= quorl::kTime_Zero && audioChunkMargin > quorl::kTime_Zero && Safe(win) && Safe(audioChunkMargin) &&
                    Safe(TickTime(first, sampleRate)) && Safe(TickTime(last + 1, sampleRate));
    for (std::size_t i = 0; useZones && i < count; ++i) {
        if (!Safe(neighbours[i].start) || !Safe(neighbours[i].End())) {
            useZones = false;
            break;
        }
        const Zone z{(neighbours[i].start - win - audioChunkMargin).GetTicks(), (neighbours[i].End() + audioChunkMargin).GetTicks()};
        // Neighbours come sorted by start, so the zones come sorted by lo.
        if (!zones.empty() && z.lo < zones.back().hi)
            zones.back().hi = std::max(zones.back().hi, z.hi);
        else
            zones.push_back(z);
    }
    std::size_t zone = 0;
    const std::int64_t aShift = duplicate ? 0 : win.GetTicks();

    std::int64_t best = INT64_MAX;
    std::optional<TickTime> result;
    auto consider = [&](std::int64_t c, std::int64_t e) {
        if (e >= 0 && e < best) {
            best = e;
            result = TickTime(c, sampleRate);
        }
    };
    // Candidates whose two running sums both lie in the analysed window.
    const std::int64_t size = static_cast<std::int64_t>(levels.size());
    const std::int64_t validLo = windowStartSample + std::max<std::int64_t>(0, -W);
    const std::int64_t validHi = windowStartSample + size - 1 - std::max<std::int64_t>(0, W);
    for (std::int64_t c = first; c <= last; ++c) {
        if (cancelled.load(std::memory_order_relaxed)) break;
        if (useZones) {
            const std::int64_t a = c * sampleRate - aShift;
            while (zone < zones.size() && zones[zone].hi <= a) ++zone;
            if (zone < zones.size() && zones[zone].lo < a) {
                if (!ClearanceTest(c, win, duplicate, neighbours, count)) continue;
                if (Holds(c) && Holds(c + W)) consider(c, EnergyRankOf(c, c + W));
                continue;
            }
            // Every candidate up to the next zone is clear: scan their
            // energies in one run (polling the cancel flag every 4096).
            std::int64_t runEnd = last;
            if (zone < zones.size()) runEnd = std::min(runEnd, FloorDiv(zones[zone].lo + aShift, sampleRate));
            runEnd = std::min(runEnd, c + 4095);
            ScanEnergies(std::max(c, validLo), std::min(runEnd, validHi), W, consider);
            c = runEnd;
            continue;
        }
        if (!ClearanceTest(c, win, duplicate, neighbours, count)) continue;
        // Both running sums must lie in the analysed window.
        if (!Holds(c) || !Holds(c + W)) continue;
        consider(c, EnergyRankOf(c, c + W));
    }
    return result;
}

AudioCutAligner::Splice AudioCutAligner::ChooseSplice(std::int64_t P, std::int64_t maxLength, std::int64_t minLength) {
    const std::int64_t C = Samples(editChunkSize, sampleRate);
    std::int64_t T = Samples(editChunkTolerance, sampleRate);
    if (static_cast<double>(T) >= 0.9 * static_cast<double>(C)) T = static_cast<std::int64_t>(0.9 * static_cast<double>(C));
    const std::int64_t lastLag = std::min(C + T - 1, maxLength);
    const std::int64_t firstLag = std::max(T >= C ? 0 : C - T, std::min(minLength, lastLag));

    Splice splice;
    splice.length = TickTime(firstLag, sampleRate);
    splice.correlation = 0.0f;
    if (lastLag < firstLag) return splice;

    const std::size_t lagCount = static_cast<std::size_t>(lastLag - firstLag + 1);
    lagR.assign(lagCount, 0.0f);
    lagTried.assign(lagCount, 0);

    auto windowFor = [&](std::int64_t L) { return Samples(ClampedTransition(TickTime(L, sampleRate)), sampleRate); };
    // Everything lag L reads: running sums at P - n, P, P + n, levels
    // P .. P+n-1 and P-L .. P-L+n-1.
    auto inWindow = [&](std::int64_t L, std::int64_t n) {
        if (!Holds(P - n) || !Holds(P) || !Holds(P + n)) return false;
        return n <= 0 || (Holds(P - L) && Holds(P - L + n - 1) && Holds(P + n - 1));
    };
    auto means = [&](std::int64_t n, float* m1, float* m2) {
        *m1 = MeanLevelAfter(P, n);
        *m2 = MeanLevelAfter(P - n, n);
    };

    std::int64_t L = firstLag;
    while (L <= lastLag) {
        const std::int64_t n = windowFor(L);
        if (n > P) break;  // no greater lag is tried
        // A block of lags sharing the window length n runs in SIMD lanes.
        const std::int64_t blockLast = L + audio_kernels::kLagBlock - 1;
        if (!referenceKernels && n > 0 && blockLast <= lastLag && windowFor(blockLast) == n && inWindow(L, n) && inWindow(blockLast, n)) {
            // Extend over every following full block of the same n.
            std::int64_t end = blockLast;
            while (end + audio_kernels::kLagBlock <= lastLag && windowFor(end + audio_kernels::kLagBlock) == n &&
                   inWindow(end + audio_kernels::kLagBlock, n))
                end += audio_kernels::kLagBlock;
            const int lanes = static_cast<int>(end - L + 1);
            float m1, m2;
            means(n, &m1, &m2);
            // Linear copies of levels P-end .. P+n-1, and x[k] = levels[P+k] - m1.
            const std::int64_t from = P - end;
            const std::size_t len = static_cast<std::size_t>(end + n);
            scratchLevels.resize(len);
            for (std::size_t k = 0; k < len; ++k) scratchLevels[k] = levels[Ring(from + static_cast<std::int64_t>(k))];
            const float* p = scratchLevels.data() + end;  // p[k] = levels at P + k
            scratchX.resize(static_cast<std::size_t>(n));
            float sxx = 0.0f;
            for (std::int64_t k = 0; k < n; ++k) {
                const float x = p[k] - m1;
                scratchX[static_cast<std::size_t>(k)] = x;
                sxx += x * x;
            }
            scratchSxy.resize(static_cast<std::size_t>(lanes));
            scratchSyy.resize(static_cast<std::size_t>(lanes));
            audio_kernels::CorrelateLagBlock(scratchX.data(), p, L, lanes, n, m2, scratchSxy.data(), scratchSyy.data());
            for (int j = 0; j < lanes; ++j) {
                const std::size_t idx = static_cast<std::size_t>(L - firstLag + j);
                lagR[idx] =
                    audio_kernels::CorrelationFromSums({scratchSxy[static_cast<std::size_t>(j)], sxx, scratchSyy[static_cast<std::size_t>(j)]});
                lagTried[idx] = 1;
            }
            L = end + 1;
            continue;
        }
        if (inWindow(L, n)) {
            const std::size_t idx = static_cast<std::size_t>(L - firstLag);
            lagR[idx] = CorrelationAt(P, L, n);
            lagTried[idx] = 1;
        }
        ++L;
    }

    // Later lags replace the choice only when strictly greater, compared as
    // IEEE floats: the smallest of equal maxima wins, a NaN first value stays
    // and a later NaN never wins.
    bool any = false;
    std::int64_t chosen = firstLag;
    float bestR = 0.0f;
    for (std::size_t i = 0; i < lagCount; ++i) {
        if (!lagTried[i]) continue;
        if (!any || lagR[i] > bestR) {
            any = true;
            bestR = lagR[i];
            chosen = firstLag + static_cast<std::int64_t>(i);
        }
    }
    if (!any) return splice;
    splice.length = TickTime(chosen, sampleRate);
    // The crossfade takes the correlation as its mix factor directly: windows
    // without variation (0/0) or rounding beyond [-1, 1] would give it gains
    // outside any fade, so those record 0 (constant power).
    splice.correlation = (bestR >= -1.0f && bestR <= 1.0f) ? bestR : 0.0f;
    return splice;
}

float AudioCutAligner::CorrelationAt(std::int64_t P, std::int64_t L, std::int64_t n) const {
    // From the running sums in use: with exact levels the single-precision ones are empty.
    const float m1 = MeanLevelAfter(P, n);
    const float m2 = MeanLevelAfter(P - n, n);
    const auto x = [&](std::int64_t k) { return levels[Ring(P + k)]; };
    const auto y = [&](std::int64_t k) { return levels[Ring(P - L + k)]; };
    return audio_kernels::CorrelationFromSums(audio_kernels::CorrelationSumsOf(x, y, n, m1, m2));
}

std::int64_t AudioCutAligner::RefineOffset(std::int64_t P, std::int64_t L) const {
    float best = FLT_MAX;
    std::int64_t chosen = 0;
    for (std::int64_t o = -4; o <= 3; ++o) {
        if (P + o - L < 0) continue;
        if (!Holds(P + o - L) || !Holds(P + o)) continue;
        const float d = std::fabs(levels[Ring(P + o - L)] - levels[Ring(P + o)]);
        if (d < best) {
            best = d;
            chosen = o;
        }
    }
    return chosen;
}

std::optional<CutPoint> AudioCutAligner::AttemptEdit(TickTime s, TickTime span, const std::vector<Interval>& placed, const NeighbourRange& range,
                                                     const CutPoint& planned, std::optional<std::int64_t> forcedLength) {
    if (editChunkSize <= quorl::kTime_Zero) return std::nullopt;
    const TickTime win = editChunkSize + editChunkTolerance;
    const std::int64_t W = Samples(win, sampleRate);
    const bool duplicate = IsDuplicateKind(planned.type);

    const Interval* neighbours = placed.data() + range.begin;
    const std::optional<TickTime> quietest = FindQuietestPosition(s, span, W, win, duplicate, neighbours, range.end - range.begin);
    if (!quietest) return std::nullopt;

    const std::int64_t P = Samples(*quietest, sampleRate);
    Splice splice;
    if (forcedLength) {
        splice.length = TickTime(*forcedLength, sampleRate);
        // The match of the two sides over the crossfade's window, as the
        // splice search measures it; where that window is not all held,
        // or has no variation, 0 (constant power).
        const std::int64_t n = Samples(ClampedTransition(splice.length), sampleRate);
        const bool held = n > 0 && n <= P && Holds(P - n) && Holds(P + n) && Holds(P - *forcedLength);
        const float r = held ? CorrelationAt(P, *forcedLength, n) : 0.0f;
        splice.correlation = r >= -1.0f && r <= 1.0f ? r : 0.0f;
    } else {
        splice = ChooseSplice(P);
    }
    const std::int64_t L = Samples(splice.length, sampleRate);
    const std::int64_t o = RefineOffset(P, L);

    TickTime position(P + o, sampleRate);
    TickTime length = splice.length;
    length.AlignToNearestFrame(sampleRate);
    position.AlignToNearestFrame(sampleRate);
    if (length <= quorl::kTime_Zero) return std::nullopt;

    return AudioEditAt(position, length, duplicate, splice.correlation);
}

CutPoint AudioCutAligner::AudioEditAt(TickTime position, TickTime length, bool duplicate, float correlation) {
    CutPoint cut;
    cut.type = duplicate ? kCutPointType_DuplicateBlend : kCutPointType_CutBlend;
    cut.transitionDuration = ClampedTransition(length);
    cut.frame = static_cast<std::uint64_t>(Samples(position, sampleRate));
    cut.time = position;
    cut.action = 0.0f;
    cut.duration = length;
    cut.crossfadeMix = correlation;
    if (joinMatch)
        cut.crossfadeMix = JoinMatchMix(static_cast<std::int64_t>(cut.frame), Samples(length, sampleRate), duplicate,
                                        Samples(cut.transitionDuration, sampleRate), correlation);
    return cut;
}

Vesk::Result AudioCutAligner::AlignCuts(const CutPointListRef& plannedCuts, const RenderFunction& render, const TickTime& rangeStart,
                                        const TickTime& rangeEnd, const CutPointListRef& alignedCuts) {
    RefreshTuning();
    cancelled.store(false, std::memory_order_relaxed);
    const CutPointList& plan = *plannedCuts;
    if (plan.empty()) return Vesk::kResultSuccess;
    // Without a positive sample length there are no samples to place edits on.
    if (sampleRate <= 0) return Vesk::kResultSuccess;

    if (!keep.empty()) return AlignAroundKept(plan, render, rangeStart, rangeEnd, *alignedCuts);
    const TickTime left = AlignStretch(plan, render, rangeStart, rangeEnd, *alignedCuts);
    return FinishPass(plan, render, rangeStart, rangeEnd, left, *alignedCuts);
}

Vesk::Result AudioCutAligner::AlignAroundKept(const CutPointList& plan, const RenderFunction& render, TickTime rangeStart, TickTime rangeEnd,
                                              CutPointList& out) {
    // Each stretch between kept ranges makes up its own planned edits, so
    // that the sound is back with its picture where a kept range starts and
    // stays there through it. Next to a kept range the joins keep half the
    // longest crossfade and the nudge further off, so no fade reaches in.
    const TickTime guard = ClampedTransition(editChunkSize + editChunkTolerance) * 0.5 + TickTime(8, sampleRate);
    const auto gaps = FreeStretches(keep, rangeStart, rangeEnd, quorl::kTime_Zero);
    const ProgressFunction whole = progressCallback;
    // Planned time a stretch left unplaced (negative: placed beyond it), in
    // the direction of the plan's kind.
    TickTime owed = quorl::kTime_Zero;
    CutPointList lastPlan;
    TickTime lastLo, lastHi;
    // Everything kept: no room for any edit.
    if (gaps.empty()) return Vesk::kResultFailed;
    // A planned edit belongs to the stretch that holds the middle of the
    // frame it edits; one planned inside a kept range (a plan without
    // pictures knows none) to the stretch after it, or the last.
    std::vector<CutPointList> parts(gaps.size());
    for (const CutPoint& c : plan) {
        const TickTime middle = IsDuplicateKind(c.type) ? c.time + c.duration * 0.5 : c.time - c.duration * 0.5;
        std::size_t k = 0;
        while (k + 1 < gaps.size() && !(middle < gaps[k].second)) ++k;
        parts[k].push_back(c);
    }
    for (std::size_t k = 0; k < gaps.size(); ++k) {
        if (cancelled.load(std::memory_order_relaxed)) return Vesk::kResultSuccess;
        const auto [from, to] = gaps[k];
        CutPointList& part = parts[k];
        if (part.empty()) continue;
        // What the stretch before left over (within the bound) is made up here.
        CutPoint& first = part.front();
        first.duration += owed;
        const TickTime lo = from == rangeStart ? rangeStart : from + guard;
        const TickTime hi = to == rangeEnd ? rangeEnd : to - guard;
        if (whole) progressCallback = [whole, k, n = gaps.size()](float p) { whole((static_cast<float>(k) + p) / static_cast<float>(n)); };
        owed = quorl::kTime_Zero;
        if (lo < hi) {
            owed = AlignStretch(part, render, lo, hi, out);
        } else {
            for (const CutPoint& c : part) owed += c.duration;
        }
        progressCallback = whole;
        // Sound that has not caught up with its picture by the next kept
        // range would stay off through it, so it must be within the bound
        // there: owed from a removal, the sound runs late; from a repeat, early.
        const bool repeating = IsDuplicateKind(first.type);
        const TickTime behind = repeating ? syncEarly : syncLate, ahead = repeating ? syncLate : syncEarly;
        if (syncLimited && to != rangeEnd && !cancelled.load(std::memory_order_relaxed) && (owed > behind || owed < quorl::kTime_Zero - ahead))
            return Vesk::kResultFailed;
        lastPlan = std::move(part);
        std::tie(lastLo, lastHi) = std::pair{lo, hi};
    }
    if (lastPlan.empty()) return Vesk::kResultSuccess;
    return FinishPass(lastPlan, render, lastLo, lastHi, owed, out);
}

TickTime AudioCutAligner::AlignStretch(const CutPointList& plan, const RenderFunction& render, TickTime rangeStart, TickTime rangeEnd,
                                       CutPointList& out) {
    if (syncLimited) {
        const bool duplicate = IsDuplicateKind(plan.front().type);
        const bool oneKind = std::all_of(plan.begin(), plan.end(), [&](const CutPoint& c) { return IsDuplicateKind(c.type) == duplicate; });
        // A plan that both removes and repeats has no single direction in
        // which the sound can be kept behind or ahead; it takes the main pass.
        if (oneKind) return AlignInSync(plan, render, rangeStart, rangeEnd, out);
    }

    TickTime pending = quorl::kTime_Zero;
    std::vector<Interval> placed;
    const std::size_t count = plan.size();
    bool alignedSorted = false;

    for (std::size_t i = 0; i < count; ++i) {
        if (cancelled.load(std::memory_order_relaxed)) break;
        const TickTime lo = i >= 1 ? plan[i - 1].time : rangeStart + audioChunkMargin;
        // With exact sums the quietest place of the window wins wherever it
        // lies, on average in its middle: from the edit before to the one
        // after next that is after the planned edit by half a gap, and the
        // sound runs behind (removals) or ahead (repetitions) of the picture
        // for the whole programme. The window then ends at the edit after,
        // so that it is centred on the planned edit.
        const std::size_t after = exactLevels ? i + 1 : i + 2;
        const TickTime hi = after < count ? plan[after].time : rangeEnd - audioChunkMargin;

        std::size_t stale = 0;
        while (stale < placed.size() && placed[stale].End() < StaleBefore(lo)) ++stale;
        placed.erase(placed.begin(), placed.begin() + static_cast<std::ptrdiff_t>(stale));

        UpdateWindow(lo, hi, render);

        pending += plan[i].duration;
        TickTime span = hi - lo;
        const bool limited = pending > kLimitedPassPending && span > kOneSecond;
        if (limited) span = kOneSecond;
        const TickTime pendingAtStart = pending;

        // With exact sums the pass goes on while more than half a chunk is
        // pending: what it carries to the next planned edit is then as often
        // a little ahead as behind, not always up to a chunk behind.
        while (pending > (exactLevels ? editChunkSize / 2 : editChunkSize)) {
            if (cancelled.load(std::memory_order_relaxed)) break;
            const float fraction = static_cast<float>(1.0 - pending / pendingAtStart);
            TickTime s = lo;
            NeighbourRange range{0, placed.size(), std::nullopt};
            if (limited) {
                s = lo + (hi - kOneSecond - lo) * static_cast<double>(fraction);
                range = FindNeighbours(placed, s, span);
            }
            std::optional<CutPoint> cut = AttemptEdit(s, span, placed, range, plan[i]);
            // A limited pass moves on past the next placed edit (or by half a
            // second) and tries again until it places one or runs out of room.
            while (!cut && limited) {
                s = range.follower ? placed[*range.follower].End() + audioChunkMargin : s + kOneSecond / 2;
                range = FindNeighbours(placed, s, span);
                if (!(s + span < hi)) break;
                cut = AttemptEdit(s, span, placed, range, plan[i]);
            }
            if (!cut) break;  // the pending time carries over to the next planned edit

            if (!alignedSorted) {
                out.push_back(*cut);
                std::stable_sort(out.begin(), out.end(), [](const CutPoint& a, const CutPoint& b) { return a.time < b.time; });
                alignedSorted = true;
            } else {
                // The list is sorted: inserting after every equal time is what
                // a stable sort of the appended list gives.
                auto at = std::upper_bound(out.begin(), out.end(), cut->time, [](TickTime t, const CutPoint& c) { return t < c.time; });
                out.insert(at, *cut);
            }
            const Interval iv{IsDuplicateKind(plan[i].type) ? cut->time : cut->time - cut->duration, cut->duration};
            placed.insert(std::upper_bound(placed.begin(), placed.end(), iv), iv);

            pending -= cut->duration;
            if (progressCallback) progressCallback((static_cast<float>(i) + fraction) / static_cast<float>(count));
        }
    }
    return pending;
}

Vesk::Result AudioCutAligner::FinishPass(const CutPointList& plan, const RenderFunction& render, TickTime rangeStart, TickTime rangeEnd,
                                         TickTime left, CutPointList& out) {
    // A cancelled pass reports success with what it placed; the caller knows it cancelled.
    if (cancelled.load(std::memory_order_relaxed)) return Vesk::kResultSuccess;
    // More than a chunk left means the last planned edit found no room for
    // its sound: the edits fall short of what was asked by more than the
    // rounding of their lengths, and saying success would hide it.
    if (left > editChunkSize) return Vesk::kResultFailed;
    if (exactLength && !PlaceRemainder(plan, render, rangeStart, rangeEnd, left, out)) return Vesk::kResultFailed;
    return Vesk::kResultSuccess;
}

bool AudioCutAligner::PlaceRemainder(const CutPointList& plan, const RenderFunction& render, TickTime rangeStart, TickTime rangeEnd,
                                     TickTime remainder, CutPointList& out) {
    const std::int64_t n = static_cast<std::int64_t>(std::llround(remainder / TickTime(sampleRate)));
    if (n == 0) return true;
    // A pass that placed more than asked (its last edit was longer than
    // what was left) takes the difference back with an edit of the other kind.
    const bool duplicate = IsDuplicateKind(plan.back().type) == (n > 0);
    const std::int64_t length = n > 0 ? n : -n;

    std::vector<TickTime> times;
    for (const CutPoint& c : plan) times.push_back(c.time);
    std::sort(times.begin(), times.end());
    // The last stretch the pass searched; never before the analysed window,
    // which only moves forward.
    TickTime lo = times.size() >= 2 ? times[times.size() - 2] : rangeStart + audioChunkMargin;
    if (windowStart > quorl::kTime_Zero) lo = std::max(lo, windowStart + kHalfSecond);
    const TickTime hi = rangeEnd - audioChunkMargin;
    if (!(lo < hi)) return false;
    UpdateWindow(lo, hi, render);

    const TickTime win = editChunkSize + editChunkTolerance;
    std::vector<Interval> placed;
    for (const CutPoint& c : out) {
        const Interval iv{IsDuplicateKind(c.type) ? c.time : c.time - c.duration, c.duration};
        if (iv.End() + audioChunkMargin + win >= lo && iv.start <= hi + audioChunkMargin + win) placed.push_back(iv);
    }
    std::sort(placed.begin(), placed.end());
    CutPoint kind;
    kind.type = duplicate ? kCutPointType_Duplicate : kCutPointType_Cut;
    const std::optional<CutPoint> cut = AttemptEdit(lo, hi - lo, placed, NeighbourRange{0, placed.size(), std::nullopt}, kind, length);
    if (!cut) return false;
    out.insert(std::upper_bound(out.begin(), out.end(), cut->time, [](TickTime t, const CutPoint& c) { return t < c.time; }), *cut);
    return true;
}

// ---------------------------------------------------------------------------
// Placement held in sync
//
// The picture has lost (or gained) V(t) by source time t, the sum of the
// planned edits at or before t; the sound A(t), the sum of the audio edits.
// For a removal the sound runs late by V - A, for a repetition early by it.
// So with `up` the most the sound may be ahead in edits (A - V) and `down`
// the most it may be behind (V - A), every instant must keep
// -down <= A(t) - V(t) <= up.
//
// The audio edits are placed one after another in time order. With A the
// sound's edits so far and c the next edit's length, its join time t must
// satisfy:
//   V(t) >= A + c - up      (ahead by at most `up` once it is made), and
//   V(t') <= A + down       for every t' up to t (not behind by more than
//                            `down` while it is still to come).
// V only grows, so both are bounds on t: t at or after the first planned
// edit that brings V to A + c - up, and before the first that takes V past
// A + down. The length is not known before the splice search, so the bound
// uses the longest an edit can be. Within those bounds, and a little earlier
// where the edits still to come need room before their own deadlines, the
// join goes where its crossfaded neighbourhood is quietest; the splice
// length and the nudge are chosen as in the main pass.

std::optional<std::int64_t> AudioCutAligner::FindQuietestJoin(std::int64_t first, std::int64_t last, std::int64_t W, TickTime win, bool duplicate,
                                                              const std::vector<Interval>& neighbours, TickTime margin) {
    const std::int64_t H = Samples(ClampedTransition(minTransitionTime), sampleRate) / 2;
    // The stretch whose energy is counted: [c - before, c + after].
    const std::int64_t before = duplicate ? H : W + H;
    const std::int64_t after = duplicate ? W + H : H;
    std::int64_t best = INT64_MAX;
    std::optional<std::int64_t> result;
    for (std::int64_t c = first; c <= last; ++c) {
        if (((c - first) & 4095) == 0 && cancelled.load(std::memory_order_relaxed)) break;
        // The edit under test covers [a, a + win].
        const TickTime t(c, sampleRate);
        const TickTime a = duplicate ? t : t - win;
        bool clear = true;
        for (const Interval& iv : neighbours) {
            const bool apart = iv.start >= a + win ? iv.start - (a + win) >= margin : (a >= iv.End() && a - iv.End() >= margin);
            if (!apart) {
                // Every candidate up to the one whose interval clears this neighbour conflicts too.
                const TickTime next = duplicate ? iv.End() + margin : iv.End() + win + margin;
                c = std::max(c, -FloorDiv(-next.GetTicks(), sampleRate)) - 1;
                clear = false;
                break;
            }
        }
        if (!clear) continue;
        if (!Holds(c - before - 1) || !Holds(c + after)) continue;
        const std::int64_t e = EnergyRankOf(c - before - 1, c + after);
        if (e >= 0 && e < best) {
            best = e;
            result = c;
        }
    }
    return result;
}

// The plan and the bounds of the placement held in sync, fixed for a call.
struct AudioCutAligner::SyncPlan {
    CutPointList plan;              // in time order
    std::vector<TickTime> shifted;  // V after each planned edit, in plan order
    TickTime total;                 // V after the last
    bool duplicate = false;
    TickTime up, down;
    TickTime oneSample;
    // Far outside any range: stand for "no bound".
    TickTime never, always;
    TickTime win;
    std::int64_t W = 0;
    // The longest splice the search can choose, the least distance from one
    // join to the next, and the room an edit takes (see MakeSyncPlan).
    TickTime longest, spacing, room, endRoom;
    std::int64_t shortestSamples = 1;
    TickTime shortest;
    // Where joins may lie.
    TickTime rangeLo, rangeHi;

    // The first planned time at which V reaches x (V >= x), one sample on.
    TickTime Reaches(TickTime x) const {
        if (x <= quorl::kTime_Zero) return always;
        const auto it = std::lower_bound(shifted.begin(), shifted.end(), x);
        return it == shifted.end() ? never : plan[static_cast<std::size_t>(it - shifted.begin())].time + oneSample;
    }
    // V at time t: the planned edits at or before t.
    TickTime ShiftAt(TickTime t) const {
        const auto it = std::upper_bound(plan.begin(), plan.end(), t, [](TickTime x, const CutPoint& c) { return x < c.time; });
        return it == plan.begin() ? quorl::kTime_Zero : shifted[static_cast<std::size_t>(it - plan.begin()) - 1];
    }
    // The first planned time at which V exceeds y, one sample before.
    TickTime Exceeds(TickTime y) const {
        const auto it = std::upper_bound(shifted.begin(), shifted.end(), y);
        return it == shifted.end() ? never : plan[static_cast<std::size_t>(it - shifted.begin())].time - oneSample;
    }
};

// Where the next edit's join is searched: [lo, hi] first, up to `reach`
// (the analysis reaches that far) when crowded; its splice at most maxLength.
struct AudioCutAligner::SyncWindow {
    TickTime lo, hi, reach;
    std::int64_t maxLength = INT64_MAX;
};

namespace {
// Edits whose deadlines are looked ahead to when the window is chosen:
// enough of the shortest to make up a frame of 24 fps and the bound.
constexpr int kSyncLookAhead = 32;
}  // namespace

AudioCutAligner::SyncPlan AudioCutAligner::MakeSyncPlan(const CutPointList& unsortedPlan, TickTime rangeStart, TickTime rangeEnd) const {
    SyncPlan s;
    s.plan = unsortedPlan;
    std::stable_sort(s.plan.begin(), s.plan.end(), [](const CutPoint& a, const CutPoint& b) { return a.time < b.time; });
    s.duplicate = IsDuplicateKind(s.plan.front().type);
    s.up = s.duplicate ? syncLate : syncEarly;
    s.down = s.duplicate ? syncEarly : syncLate;

    // V after each planned edit, in plan order.
    s.shifted.resize(s.plan.size());
    s.total = quorl::kTime_Zero;
    for (std::size_t i = 0; i < s.plan.size(); ++i) {
        s.total += s.plan[i].duration;
        s.shifted[i] = s.total;
    }
    s.oneSample = TickTime(sampleRate);
    s.never = rangeEnd + kOneSecond * 1000.0;
    s.always = rangeStart - kOneSecond * 1000.0;

    s.win = editChunkSize + editChunkTolerance;
    s.W = Samples(s.win, sampleRate);
    const std::int64_t C = Samples(editChunkSize, sampleRate);
    std::int64_t T = Samples(editChunkTolerance, sampleRate);
    if (static_cast<double>(T) >= 0.9 * static_cast<double>(C)) T = static_cast<std::int64_t>(0.9 * static_cast<double>(C));
    // The longest splice the search can choose, and the least distance from
    // one join to the next (the clearance test keeps test intervals apart).
    s.longest = TickTime(std::max<std::int64_t>(C + T - 1, 1), sampleRate);
    // Between one edit and the next there must be room for both crossfades
    // (each centred on its join; without room the editor leaves the join
    // hard), and for the nudge of up to 4 samples either way.
    s.spacing = std::max(audioChunkMargin, ClampedTransition(s.longest) + TickTime(8, sampleRate));
    s.room = s.win + s.spacing;
    // The same with a sample to spare either side, for the rounding of
    // joins to whole samples: the edits planned to the range's end.
    s.endRoom = s.room + TickTime(2, sampleRate);
    s.shortestSamples = std::max<std::int64_t>(T >= C ? 1 : C - T, 1);
    s.shortest = TickTime(s.shortestSamples, sampleRate);
    // Joins lie where the edit's test interval keeps the margin from the range's ends.
    s.rangeLo = s.duplicate ? rangeStart + audioChunkMargin : rangeStart + audioChunkMargin + s.win;
    s.rangeHi = s.duplicate ? rangeEnd - audioChunkMargin - s.win : rangeEnd - audioChunkMargin;
    return s;
}

AudioCutAligner::SyncWindow AudioCutAligner::SyncSearchWindow(const SyncPlan& s, TickTime placedTotal, TickTime lastJoin,
                                                              const std::vector<Interval>& neighbours) const {
    // A window longer than this is cut: the sound is within bounds anywhere
    // in it, and searching further costs time for little.
    const TickTime kLongestSearch = kOneSecond * 2.0;
    // The earliest join the last edit's spacing leaves free.
    const TickTime clear = neighbours.empty() ? s.always : neighbours.back().End() + s.spacing + (s.duplicate ? quorl::kTime_Zero : s.win);
    TickTime lo = std::max({s.rangeLo, s.Reaches(placedTotal + s.longest - s.up), lastJoin + s.oneSample, clear});
    const TickTime deadline = std::min(s.rangeHi, s.Exceeds(placedTotal + s.down));
    // Where an edit of the longest length would run ahead of the picture
    // anywhere before its deadline, a shorter one may not: the splice is
    // then held to what the picture's shift at the deadline allows.
    std::int64_t maxLength = INT64_MAX;
    if (lo > deadline && deadline < s.rangeHi) {
        const std::int64_t cap = FloorDiv((s.ShiftAt(deadline) - placedTotal + s.up).GetTicks(), sampleRate);
        if (cap >= s.shortestSamples) {
            maxLength = cap;
            lo = std::max({s.rangeLo, s.Reaches(placedTotal + TickTime(cap, sampleRate) - s.up), lastJoin + s.oneSample, clear});
        }
    }
    // The range's end is the last deadline of all: the edits still to
    // come, each at most the longest, one room apart, must all be made
    // before it. Where the bound keeps this edit later than that, the
    // bound gives way (the sound runs further ahead than it allows) by
    // as little as it must: otherwise the time could not all be placed.
    const TickTime endDeadline = s.rangeHi - s.endRoom * static_cast<double>(EditsFor(s.total - placedTotal - editChunkSize, s.longest) - 1);
    if (lo > endDeadline) {
        const TickTime earliest = std::max({s.rangeLo, lastJoin + s.oneSample, clear});
        if (earliest <= endDeadline) {
            lo = std::max(earliest, endDeadline - s.win);
            maxLength = INT64_MAX;
        }
    }
    TickTime hi = std::min(deadline, endDeadline);
    // Each edit still to come is taken as short as the splice search
    // allows, so that as many of them as can be needed find room, each a
    // room apart with a sample to spare either side (joins are rounded to
    // whole samples: without the spare the last of them lands just past
    // its deadline).
    for (int j = 1; j <= kSyncLookAhead; ++j) {
        const TickTime later = placedTotal + s.shortest * static_cast<double>(j);
        if (!(s.total - later > editChunkSize)) break;
        const TickTime next = s.Exceeds(later + s.down);
        if (next == s.never) break;
        hi = std::min(hi, next - s.endRoom * static_cast<double>(j));
    }
    // Without room for what is still to come, the edit goes in as early
    // as it may; without any room, as early as it can (the bound then
    // gives way by as little as it must).
    if (hi < lo) hi = std::min(std::max(std::min(deadline, endDeadline), lo), lo + s.win);
    hi = std::min(hi, lo + kLongestSearch);

    // The analysis reaches the deadline too, for the second search.
    const TickTime reach = std::min(std::max(hi, deadline), lo + kLongestSearch);
    return {lo, hi, reach, maxLength};
}

std::optional<std::int64_t> AudioCutAligner::FindSyncJoin(const SyncPlan& s, std::int64_t first, std::int64_t last, TickTime reach,
                                                          const std::vector<Interval>& neighbours) {
    // The spacing between edits is never given up.
    std::optional<std::int64_t> P = FindQuietestJoin(first, last, s.W, s.win, s.duplicate, neighbours, s.spacing);
    // Crowded by the edits still to come: the first room up to this one's
    // own deadline, widened an edit's room at a time, so that the edits
    // after it keep as much of theirs as can be kept.
    const std::int64_t lastByDeadline = reach.GetTicks() / sampleRate;
    const std::int64_t widen = std::max<std::int64_t>(1, Samples(s.room, sampleRate));
    for (std::int64_t end = last; !P && end < lastByDeadline;) {
        end = std::min(lastByDeadline, end + widen);
        P = FindQuietestJoin(first, end, s.W, s.win, s.duplicate, neighbours, s.spacing);
    }
    // Past the bound: the first place after lo where the edit fits at all, within the range.
    const std::int64_t lastInRange = s.rangeHi.GetTicks() / sampleRate;
    if (!P)
        P = FindQuietestJoin(first, std::min(first + Samples(s.room + s.win, sampleRate), lastInRange), s.W, s.win, s.duplicate, neighbours,
                             s.spacing);
    return P;
}

std::int64_t AudioCutAligner::SyncMinLength(const SyncPlan& s, TickTime join, TickTime placedTotal) const {
    // Before each of the next planned edits the sound must have made up
    // what the picture will be ahead by once it is made; in as many edits
    // as there is room for from here, each at least its share.
    std::int64_t minLength = 0;
    auto next = std::upper_bound(s.plan.begin(), s.plan.end(), join, [](TickTime x, const CutPoint& c) { return x < c.time; });
    for (int j = 0; j < kSyncLookAhead && next != s.plan.end() && next->time < s.rangeHi; ++j, ++next) {
        const TickTime owed = s.shifted[static_cast<std::size_t>(next - s.plan.begin())] - s.down - placedTotal;
        if (owed <= quorl::kTime_Zero) continue;
        const double slots = std::max(1.0, std::floor((next->time - join) / s.room) + 1.0);
        minLength = std::max(minLength, static_cast<std::int64_t>(std::ceil(owed / TickTime(sampleRate) / slots)));
    }
    // And before the range's end, all that is left, in the room left.
    const TickTime owedByEnd = s.total - placedTotal - editChunkSize;
    const double endSlots = std::max(1.0, std::floor((s.rangeHi - join) / s.endRoom) + 1.0);
    return std::max(minLength, static_cast<std::int64_t>(std::ceil(owedByEnd / TickTime(sampleRate) / endSlots)));
}

TickTime AudioCutAligner::AlignInSync(const CutPointList& unsortedPlan, const RenderFunction& render, TickTime rangeStart, TickTime rangeEnd,
                                      CutPointList& out) {
    const SyncPlan s = MakeSyncPlan(unsortedPlan, rangeStart, rangeEnd);
    const TickTime total = s.total;
    if (editChunkSize <= quorl::kTime_Zero) return total;

    TickTime placedTotal = quorl::kTime_Zero;
    TickTime lastJoin = s.always;
    std::vector<Interval> neighbours;
    while (total - placedTotal > editChunkSize) {
        if (cancelled.load(std::memory_order_relaxed)) return total - placedTotal;
        const SyncWindow w = SyncSearchWindow(s, placedTotal, lastJoin, neighbours);
        UpdateWindow(w.lo, w.reach, render);
        const std::int64_t first = (w.lo.GetTicks() + sampleRate - 1) / sampleRate;
        const std::int64_t last = w.hi.GetTicks() / sampleRate;
        std::erase_if(neighbours, [&](const Interval& iv) { return iv.End() + s.spacing < w.lo - s.win; });
        const std::optional<std::int64_t> P = FindSyncJoin(s, first, last, w.reach, neighbours);
        if (!P) return total - placedTotal;

        const Splice splice = ChooseSplice(*P, w.maxLength, SyncMinLength(s, TickTime(*P, sampleRate), placedTotal));
        const std::int64_t L = Samples(splice.length, sampleRate);
        std::int64_t o = RefineOffset(*P, L);
        if (*P + o < first || *P + o > last) o = 0;
        TickTime position(*P + o, sampleRate);
        TickTime length = splice.length;
        length.AlignToNearestFrame(sampleRate);
        if (length <= quorl::kTime_Zero) return total - placedTotal;

        const CutPoint cut = AudioEditAt(position, length, s.duplicate, splice.correlation);
        auto at = std::upper_bound(out.begin(), out.end(), cut.time, [](TickTime t, const CutPoint& c) { return t < c.time; });
        out.insert(at, cut);
        neighbours.push_back({s.duplicate ? cut.time : cut.time - cut.duration, cut.duration});

        placedTotal += length;
        lastJoin = position;
        if (progressCallback) progressCallback(static_cast<float>(placedTotal / total));
    }
    return total - placedTotal;
}

}  // namespace Snugfit
