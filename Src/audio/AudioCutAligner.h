#pragma once
// Spreads the duration of the planned edits over many short audio edits of
// about editChunkSize each, placed at the quietest places between the planned
// edit before and the one after the next, with each edit's exact length chosen
// where the waveforms on both sides of the join correlate best.
//
// The audio is analysed in a window that only moves forward: every sample is
// rendered once, and three ring buffers hold, for the current window, the
// per-sample level and the running sums of level and energy, so that the energy
// or mean level of any stretch costs two reads.
//
// By default the running sums are single-precision values. With
// the tuning's ExactLevels they are fixed-point counts that wrap around: a
// floating-point sum grows with the programme and its rounding step with it,
// until (in single precision, some minutes to an hour into ordinary sound) the
// step exceeds the energy of a quiet sample. Quiet places then all measure the
// same, the search falls back on its earliest candidates, and the sound is
// placed ahead of (or, when lengthening, behind) its picture for the rest of
// the programme. The difference of two fixed-point sums is exact, so a
// stretch measures the same wherever in the programme it lies.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include <boost/circular_buffer.hpp>

#include "api/IAudioCutAligner.h"
#include "api/Tuning.h"
#include "audio/AudioKernels.h"
#include "Vesk/Component.h"

namespace Snugfit {

class AudioCutAligner final : public Vesk::CountedObject<AudioCutAligner, IAudioCutAligner> {
public:
    static constexpr Vesk::Guid kClassID{"482A9B7C-DE9D-4225-93E6-EFFCC646CBB0"};
    static const auto& Interfaces() {
        static constexpr Vesk::InterfaceEntry<AudioCutAligner> table[] = {
            Vesk::Entry<AudioCutAligner, IAudioCutAligner>(IAudioCutAligner::kIID),
            Vesk::Entry<AudioCutAligner, IAudioCutAligner>(kClassID),
            Vesk::Entry<AudioCutAligner, IAudioCutAligner>(Vesk::kIID_VeskUnknown),
        };
        return table;
    }

    // An aligner for audio of `channelCount` channels, one sample every
    // `sampleRate` ticks. Throws Vesk::NullInterfaceException if it cannot be made.
    // With a tuning, every call uses it instead of reading the host's debug
    // database at its start.
    // `pictureAtKept`: the sound has a picture to stay with through the
    // tuning's kept ranges, so it is held to a bound around them (false for
    // sound alone, which is only kept free of edits there).
    static Vesk::InterfaceRef<IAudioCutAligner> Create(const quorl::FrameRate& sampleRate, std::uint32_t channelCount,
                                                       const std::optional<Tuning>& tuning = std::nullopt, bool pictureAtKept = true);

    Vesk::Result AlignCuts(const CutPointListRef& plannedCuts, const RenderFunction& render, const quorl::TickTime& rangeStart,
                           const quorl::TickTime& rangeEnd, const CutPointListRef& alignedCuts) override;
    std::uint32_t GetRenderBlockSize() override;
    void SetProgressCallback(const ProgressFunction& callback) override;
    void Cancel() override;

    // Tests only: evaluate the splice search lag by lag and the clearance test
    // interval by interval, as plainly written, instead of the SIMD lanes and
    // the merged exclusion zones. Both give identical results.
    void UseReferenceKernelsForTesting(bool on) { referenceKernels = on; }

    AudioCutAligner();

private:
    friend class Vesk::CountedObject<AudioCutAligner, IAudioCutAligner>;
    ~AudioCutAligner() override = default;

    // One placed audio edit: [start, start + length).
    struct Interval {
        quorl::TickTime start, length;
        quorl::TickTime End() const { return start + length; }
        friend bool operator<(const Interval& a, const Interval& b) { return a.start < b.start || (a.start == b.start && a.length < b.length); }
    };
    // A contiguous part of the placed-edit list, and the interval after it.
    struct NeighbourRange {
        std::size_t begin = 0, end = 0;  // [begin, end) of the placed list
        std::optional<std::size_t> follower;
    };
    struct Splice {
        quorl::TickTime length;
        float correlation = 0.0f;
    };

    void RefreshTuning();
    // The plan placed in [rangeStart, rangeEnd), by the placement held in
    // sync when it is set and the plan is of one kind, else by the main pass;
    // returns the planned time it left unplaced (negative: placed beyond it).
    quorl::TickTime AlignStretch(const CutPointList& plan, const RenderFunction& render, quorl::TickTime rangeStart, quorl::TickTime rangeEnd,
                                 CutPointList& out);
    // With kept ranges: each stretch between them aligned on its own, what
    // one leaves over carried to the next; fails where the sound could not
    // catch up with its picture before a kept range.
    Vesk::Result AlignAroundKept(const CutPointList& plan, const RenderFunction& render, quorl::TickTime rangeStart, quorl::TickTime rangeEnd,
                                 CutPointList& out);
    // The placement that keeps the sound within syncEarly / syncLate of the
    // picture (the tuning's SyncLimit), in place of the main
    // pass. See AudioCutAligner.cpp.
    // Returns the planned time it left unplaced.
    quorl::TickTime AlignInSync(const CutPointList& plan, const RenderFunction& render, quorl::TickTime rangeStart, quorl::TickTime rangeEnd,
                                CutPointList& out);
    // Its steps: the plan in time order with the bounds it is held to; the
    // window the next edit's join is searched in; the join (within the
    // spacing, up to the deadline when crowded, else the first that fits);
    // the least splice length that keeps up with the edits still to come.
    struct SyncPlan;
    struct SyncWindow;
    SyncPlan MakeSyncPlan(const CutPointList& unsortedPlan, quorl::TickTime rangeStart, quorl::TickTime rangeEnd) const;
    SyncWindow SyncSearchWindow(const SyncPlan& s, quorl::TickTime placedTotal, quorl::TickTime lastJoin,
                                const std::vector<Interval>& neighbours) const;
    std::optional<std::int64_t> FindSyncJoin(const SyncPlan& s, std::int64_t first, std::int64_t last, quorl::TickTime reach,
                                             const std::vector<Interval>& neighbours);
    std::int64_t SyncMinLength(const SyncPlan& s, quorl::TickTime join, quorl::TickTime placedTotal) const;
    // The result of a pass that left `left` of the planned time unplaced.
    Vesk::Result FinishPass(const CutPointList& plan, const RenderFunction& render, quorl::TickTime rangeStart, quorl::TickTime rangeEnd,
                            quorl::TickTime left, CutPointList& out);
    // With ExactAudioLength: one more edit, of `remainder`
    // rounded to whole samples (a removal or a repetition as its sign and
    // the plan's last kind say), at the quietest clear place after the
    // second-last planned edit, so that the audio edits add up to the plan
    // to the sample. False when there is no room for it.
    bool PlaceRemainder(const CutPointList& plan, const RenderFunction& render, quorl::TickTime rangeStart, quorl::TickTime rangeEnd,
                        quorl::TickTime remainder, CutPointList& out);
    // The candidate join in [first, last] (samples) whose crossfaded
    // neighbourhood is quietest: for a removal the samples from W + H before
    // the join to H after it, for a repetition from H before to W + H after,
    // H being half the shortest crossfade. Candidates pass the clearance test
    // against `neighbours` (with `margin`). Earliest of equal energies wins.
    std::optional<std::int64_t> FindQuietestJoin(std::int64_t first, std::int64_t last, std::int64_t W, quorl::TickTime win, bool duplicate,
                                                 const std::vector<Interval>& neighbours, quorl::TickTime margin);
    // With JoinMatch: the crossfade mix of an edit joined at
    // absolute sample `join` (the first sample after the join) removing or
    // repeating `length` samples, laid over `transitionSamples` centred on
    // the join as the edit application lays it; `correlation` is the splice's.
    float JoinMatchMix(std::int64_t join, std::int64_t length, bool duplicate, std::int64_t transitionSamples, float correlation);
    // Placed edits ending before this time can no longer come within
    // audioChunkMargin of an edit searched from `lo` on (with JoinMatch or
    // ExactLevels; by default they are let go from `lo` on).
    quorl::TickTime StaleBefore(quorl::TickTime lo) const;
    // A crossfade (and correlation window) length within the tuned limits, on the sample grid.
    quorl::TickTime ClampedTransition(quorl::TickTime t) const;
    void ClearAnalysis();
    void UpdateWindow(quorl::TickTime lo, quorl::TickTime hi, const RenderFunction& render);
    NeighbourRange FindNeighbours(const std::vector<Interval>& placed, quorl::TickTime s, quorl::TickTime span) const;
    // `length` (samples), when given, is the splice's length instead of the best-matching one.
    std::optional<CutPoint> AttemptEdit(quorl::TickTime s, quorl::TickTime span, const std::vector<Interval>& placed, const NeighbourRange& range,
                                        const CutPoint& planned, std::optional<std::int64_t> length = std::nullopt);
    std::optional<quorl::TickTime> FindQuietestPosition(quorl::TickTime s, quorl::TickTime span, std::int64_t W, quorl::TickTime win, bool duplicate,
                                                        const Interval* neighbours, std::size_t neighbourCount);
    // For c = from .. to, the energies of c+1 .. c+W as consider(c, e) would
    // see them in order: the ring's storage is read as at most three
    // contiguous stretches, and only each stretch's earliest smallest valid
    // energy is handed on (the only one that can replace a best so far).
    // consider(c, rank) gets the EnergyRank of the energy.
    template <class F>
    void ScanEnergies(std::int64_t from, std::int64_t to, std::int64_t W, F&& consider) const;
    template <class Sum, class F>
    void ScanEnergiesOf(const boost::circular_buffer<Sum>& sums, std::int64_t from, std::int64_t to, std::int64_t W, F&& consider) const;
    // The EnergyRank of the energy after absolute sample `from` up to and
    // including `to`, and the mean level of the n samples after `from`, both
    // from the running sums in use.
    std::int64_t EnergyRankOf(std::int64_t from, std::int64_t to) const {
        return exactLevels ? audio_kernels::EnergyRank(audio_kernels::WindowEnergy(exactEnergySums, Ring(from), Ring(to)))
                           : audio_kernels::EnergyRank(audio_kernels::WindowEnergy(energySums, Ring(from), Ring(to)));
    }
    float MeanLevelAfter(std::int64_t from, std::int64_t n) const {
        return exactLevels ? audio_kernels::MeanLevel(exactLevelSums, Ring(from), Ring(from + n), n)
                           : audio_kernels::MeanLevel(levelSums, Ring(from), Ring(from + n), n);
    }
    bool ClearanceTest(std::int64_t& c, quorl::TickTime win, bool duplicate, const Interval* neighbours, std::size_t neighbourCount) const;
    // `maxLength` and `minLength` (samples) narrow the lags tried within those the tuning allows.
    Splice ChooseSplice(std::int64_t P, std::int64_t maxLength = INT64_MAX, std::int64_t minLength = 0);
    // r of the join at P for lag L over a window of n samples (the window
    // must be held; NaN without variation).
    float CorrelationAt(std::int64_t P, std::int64_t L, std::int64_t n) const;
    // The aligned edit of a splice placed at `position` (its join), with its crossfade.
    CutPoint AudioEditAt(quorl::TickTime position, quorl::TickTime length, bool duplicate, float correlation);
    std::int64_t RefineOffset(std::int64_t P, std::int64_t L) const;

    // Ring index of absolute sample a, if the buffers hold it.
    bool Holds(std::int64_t a) const {
        const std::int64_t i = a - windowStartSample;
        return i >= 0 && i < static_cast<std::int64_t>(levels.size());
    }
    std::size_t Ring(std::int64_t a) const { return static_cast<std::size_t>(a - windowStartSample); }

    quorl::FrameRate sampleRate = INT64_MAX;
    Cantle::AudioBuffer renderBuffer{16, true};
    // The running sums: in single precision, or with ExactLevels in fixed
    // point (the other pair stays empty).
    boost::circular_buffer<float> energySums;
    boost::circular_buffer<float> levelSums;
    boost::circular_buffer<audio_kernels::RunningSum> exactEnergySums;
    boost::circular_buffer<audio_kernels::RunningSum> exactLevelSums;
    boost::circular_buffer<float> levels;
    quorl::TickTime windowStart = quorl::kTime_Zero;
    quorl::TickTime windowLength = quorl::kTime_Zero;
    std::int64_t windowStartSample = 0;
    ProgressFunction progressCallback;
    std::atomic<bool> cancelled{false};
    quorl::TickTime editChunkSize;
    quorl::TickTime editChunkTolerance;
    quorl::TickTime audioChunkMargin;
    quorl::TickTime minTransitionTime;
    quorl::TickTime maxTransitionTime;
    // Create's tuning; empty: every call reads the host's debug database.
    std::optional<Tuning> givenTuning;
    // How far the sound may run ahead of (early) or behind (late) its
    // picture; unset unless SyncLimit is given for the call.
    bool syncLimited = false;
    quorl::TickTime syncEarly, syncLate;
    // JoinMatch: joins that stay crossfaded and never lift
    // the sound above its own peak (off by default).
    bool joinMatch = false;
    // ExactAudioLength: the remainder below one chunk that
    // the pass leaves after the last planned edit is placed too (off unless
    // given for the call).
    bool exactLength = false;
    // ExactLevels: running sums in fixed point, and placed
    // edits kept in view up to the margin (off by default).
    bool exactLevels = false;
    // Stretches no sound edit or crossfade may reach (the tuning's keep).
    std::vector<KeptRange> keep;
    bool pictureAtKept = true;

    bool referenceKernels = false;
    // Scratch of the splice search, kept to avoid allocating per edit.
    std::vector<float> lagR;
    std::vector<std::uint8_t> lagTried;
    std::vector<float> scratchLevels, scratchX, scratchSxy, scratchSyy;
    std::vector<float> scratchOut, scratchIn;
};

template <class F>
void AudioCutAligner::ScanEnergies(std::int64_t from, std::int64_t to, std::int64_t W, F&& consider) const {
    if (exactLevels)
        ScanEnergiesOf(exactEnergySums, from, to, W, consider);
    else
        ScanEnergiesOf(energySums, from, to, W, consider);
}

template <class Sum, class F>
void AudioCutAligner::ScanEnergiesOf(const boost::circular_buffer<Sum>& sums, std::int64_t from, std::int64_t to, std::int64_t W,
                                     F&& consider) const {
    if (to < from) return;
    const auto one = sums.array_one();
    const auto two = sums.array_two();
    const std::size_t n1 = one.second;
    auto at = [&](std::size_t i) { return i < n1 ? one.first + i : two.first + (i - n1); };
    std::size_t i = Ring(from);
    const std::size_t end = Ring(to);
    const std::size_t w = static_cast<std::size_t>(W);  // W >= 0 here: the window's end lies after its start
    while (i <= end) {
        // Both i and i + W stay within one stretch up to segEnd.
        std::size_t segEnd = end;
        if (i < n1) segEnd = std::min(segEnd, n1 - 1);
        if (i + w < n1) segEnd = std::min(segEnd, n1 - 1 - w);
        const std::int64_t c0 = from + static_cast<std::int64_t>(i - Ring(from));
        decltype(audio_kernels::WindowEnergy(sums, 0, 0)) e;
        const std::int64_t j = audio_kernels::EarliestSmallestDifference(at(i + w), at(i), static_cast<std::int64_t>(segEnd - i + 1), &e);
        if (j >= 0) consider(c0 + j, audio_kernels::EnergyRank(e));
        i = segEnd + 1;
    }
}

}  // namespace Snugfit
