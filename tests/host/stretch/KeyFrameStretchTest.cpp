// The time stretch by a key-frame map, on sound made here, through the real
// stretch library: lengths, the map's times, continuity, phase-locked
// channels, refused maps, and many stretches on several threads.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "stretch/KeyFrameStretch.h"
#include "stretch/StretchAtOnce.h"

using stretch::KeyFrame;
using stretch::KeyFrameMap;
using stretch::KeyFrameStretch;
using stretch::StretchError;

namespace {

constexpr std::uint32_t kRate = 48000;

using Channel = std::vector<float>;

// Clicks: one sample of 0.8 every 0.25 s from 0.25 s on, silence between.
Channel ClickTrain(std::int64_t length) {
    Channel x(length, 0.0f);
    for (std::int64_t i = kRate / 4; i < length; i += kRate / 4) x[i] = 0.8f;
    return x;
}

// An exponential sine sweep, amplitude 0.5, from 100 Hz to 4 kHz over the
// whole length (phase integrated exactly, so the source has no step of its own).
Channel Sweep(std::int64_t length) {
    Channel x(length);
    const double f0 = 100.0, f1 = 4000.0, seconds = static_cast<double>(length) / kRate;
    const double k = std::log(f1 / f0) / seconds;
    for (std::int64_t i = 0; i < length; ++i) {
        const double t = static_cast<double>(i) / kRate;
        x[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * f0 * (std::exp(k * t) - 1.0) / k));
    }
    return x;
}

// Where the map plays source sample s: linear within its span.
double MapTime(const KeyFrameMap& map, double s) {
    auto hi = std::upper_bound(map.begin(), map.end(), s, [](double v, const KeyFrame& f) { return v < static_cast<double>(f.source); });
    if (hi == map.end()) return static_cast<double>(map.back().output);
    auto lo = std::prev(hi);
    return static_cast<double>(lo->output) +
           (s - static_cast<double>(lo->source)) * static_cast<double>(hi->output - lo->output) / static_cast<double>(hi->source - lo->source);
}

std::vector<Channel> Render(const KeyFrameStretch& s, const std::vector<Channel>& input) {
    std::vector<Channel> output(s.Channels(), Channel(s.OutputLength(), 0.0f));
    std::vector<const float*> in;
    std::vector<float*> out;
    for (auto& c : input) in.push_back(c.data());
    for (auto& c : output) out.push_back(c.data());
    s.Render(in.data(), out.data());
    return output;
}

// The largest step from one sample to the next in [from, to) of x.
float MaxStep(const Channel& x, std::int64_t from, std::int64_t to) {
    float m = 0.0f;
    for (std::int64_t i = std::max<std::int64_t>(from, 1); i < std::min<std::int64_t>(to, x.size()); ++i) m = std::max(m, std::fabs(x[i] - x[i - 1]));
    return m;
}

// The worst 10-ms block of `output` by its largest sample-to-sample step
// against the source's largest step around the same place (the block mapped
// back through the map, 10 ms wider each side): a jump where the stretch
// joined two pieces out of phase stands out against the sweep's own steps,
// which grow with its frequency. Returns the worst ratio.
double WorstStepRatio(const Channel& source, const Channel& output, const KeyFrameMap& map) {
    constexpr std::int64_t kBlock = kRate / 100;
    auto back = [&](double o) {  // output sample -> source sample, by the inverse of the map
        for (std::size_t k = 0; k + 1 < map.size(); ++k)
            if (o <= static_cast<double>(map[k + 1].output))
                return static_cast<double>(map[k].source) + (o - static_cast<double>(map[k].output)) *
                                                                static_cast<double>(map[k + 1].source - map[k].source) /
                                                                static_cast<double>(map[k + 1].output - map[k].output);
        return static_cast<double>(map.back().source);
    };
    double worst = 0.0;
    for (std::int64_t b = 0; b < static_cast<std::int64_t>(output.size()); b += kBlock) {
        const auto from = static_cast<std::int64_t>(back(static_cast<double>(b))) - kBlock;
        const auto to = static_cast<std::int64_t>(back(static_cast<double>(b + kBlock))) + kBlock;
        worst = std::max(worst, static_cast<double>(MaxStep(output, b, b + kBlock)) / MaxStep(source, from, to));
    }
    return worst;
}

// Four spans of 1.5 s at 0.95, 1.05, 0.95 and 1.00 (6 s in, 5.925 s out):
// a fit's ratios, each change of ratio at a key frame.
KeyFrameMap FourSpans() { return {{0, 0}, {72000, 68400}, {144000, 144000}, {216000, 212400}, {288000, 284400}}; }

TEST(KeyFrameStretchTest, ClicksComeOutWhereTheMapPutsThem) {
    const KeyFrameMap map = FourSpans();
    const KeyFrameStretch s(1, kRate, map);
    const Channel clicks = ClickTrain(s.SourceLength());
    const auto out = Render(s, {clicks});
    ASSERT_EQ(out[0].size(), 284400u);
    int found = 0;
    for (std::int64_t i = kRate / 4; i < s.SourceLength(); i += kRate / 4) {
        // The output's largest sample within 10 ms of where the map puts the
        // click (clicks are 250 ms apart: no other click is that near).
        const double want = MapTime(map, static_cast<double>(i));
        const auto lo = static_cast<std::int64_t>(want) - kRate / 100, hi = static_cast<std::int64_t>(want) + kRate / 100;
        const auto peak = std::max_element(out[0].begin() + lo, out[0].begin() + hi, [](float a, float b) { return std::fabs(a) < std::fabs(b); });
        const double errorMs = (static_cast<double>(peak - out[0].begin()) - want) * 1000.0 / kRate;
        SCOPED_TRACE("click at source " + stretch::DescribeSample(i, kRate) + ", map's output sample " + std::to_string(want) + ", error " +
                     std::to_string(errorMs) + " ms, peak " + std::to_string(*peak));
        // A click comes out smeared over the engine's window; its peak stays
        // above a quarter of the click (0.36 to 0.80 measured). Errors
        // measured: at most 0.48 ms.
        EXPECT_GT(std::fabs(*peak), 0.2f);
        EXPECT_LE(std::fabs(errorMs), 1.0);
        ++found;
    }
    EXPECT_EQ(found, 23);  // 0.25 s to 5.75 s, three of them on key frames
}

TEST(KeyFrameStretchTest, SweepComesOutWithoutAJumpOfItsOwn) {
    // 4 s in, 4.1 s out: spans at 0.95, 1.05, 0.90, 1.20.
    const KeyFrameMap map{{0, 0}, {48000, 45600}, {96000, 96000}, {144000, 139200}, {192000, 196800}};
    const KeyFrameStretch s(1, kRate, map);
    const Channel sweep = Sweep(s.SourceLength());
    const auto out = Render(s, {sweep});
    ASSERT_EQ(out[0].size(), 196800u);
    // The stretch keeps the pitch, so it keeps the sweep's steps too: no
    // 10-ms block's largest step above 1.5 times the source's nearby
    // (measured 1.19, at the sweep's top, where the engine's level runs up
    // to a fifth above the source's).
    EXPECT_LE(WorstStepRatio(sweep, out[0], map), 1.5);

    // The measure sees a jump: the same output with 100 samples cut out of
    // it at 0.5 s, where the sweep is at 160 Hz, breaks the bound many times over.
    Channel spliced = out[0];
    spliced.erase(spliced.begin() + 24000, spliced.begin() + 24100);
    spliced.resize(out[0].size(), 0.0f);
    EXPECT_GT(WorstStepRatio(sweep, spliced, map), 3.0);  // measured 70
}

TEST(KeyFrameStretchTest, ChannelsArePhaseLocked) {
    // Left and right the same sweep plus clicks, a third channel a sweep
    // alone: the two alike come out alike to float noise, and the third
    // neither disturbs them nor becomes them.
    const KeyFrameMap map = FourSpans();
    const KeyFrameStretch s(3, kRate, map);
    Channel mix = Sweep(s.SourceLength());
    const Channel clicks = ClickTrain(s.SourceLength());
    for (std::size_t i = 0; i < mix.size(); ++i) mix[i] = 0.5f * mix[i] + clicks[i];
    const auto out = Render(s, {mix, mix, Sweep(s.SourceLength())});
    ASSERT_EQ(out.size(), 3u);
    float lr = 0.0f, lThird = 0.0f;
    for (std::size_t i = 0; i < out[0].size(); ++i) {
        lr = std::max(lr, std::fabs(out[0][i] - out[1][i]));
        lThird = std::max(lThird, std::fabs(out[0][i] - out[2][i]));
    }
    EXPECT_LE(lr, 1e-6f);
    EXPECT_GT(lThird, 0.1f);
}

TEST(KeyFrameStretchTest, InterleavedIsPlanarInterleaved) {
    const KeyFrameMap map{{0, 0}, {24000, 22800}, {48000, 48000}};
    const KeyFrameStretch s(2, kRate, map);
    const Channel left = Sweep(48000), right = ClickTrain(48000);
    const auto planar = Render(s, {left, right});
    std::vector<float> in(2 * 48000), out(2 * 48000, -1.0f);
    for (std::size_t i = 0; i < 48000; ++i) {
        in[2 * i] = left[i];
        in[2 * i + 1] = right[i];
    }
    s.RenderInterleaved(in.data(), out.data());
    for (std::size_t i = 0; i < 48000; ++i) {
        ASSERT_EQ(out[2 * i], planar[0][i]) << "left, sample " << i;
        ASSERT_EQ(out[2 * i + 1], planar[1][i]) << "right, sample " << i;
    }
}

struct LengthCase {
    const char* name;
    std::uint32_t rate;
    std::uint32_t channels;
    KeyFrameMap map;
};

void PrintTo(const LengthCase& c, std::ostream* os) { *os << c.name; }

class StretchLengthTest : public ::testing::TestWithParam<LengthCase> {};

// Exactly the map's output length, whatever the engine's own rounding and
// however short the sound (the engine alone gives nothing for under ~100
// samples), the sweep's level kept (the output is not silence).
TEST_P(StretchLengthTest, OutputIsTheMapsLength) {
    const LengthCase& c = GetParam();
    const KeyFrameStretch s(c.channels, c.rate, c.map);
    const Channel sweep = Sweep(s.SourceLength());
    const auto out = Render(s, std::vector<Channel>(c.channels, sweep));
    for (const auto& ch : out) {
        ASSERT_EQ(static_cast<std::int64_t>(ch.size()), c.map.back().output);
        if (s.SourceLength() >= 1000) {
            EXPECT_GT(*std::max_element(ch.begin(), ch.end()), 0.2f);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, StretchLengthTest,
                         ::testing::Values(LengthCase{"one_sample", 48000, 1, {{0, 0}, {1, 1}}},
                                           LengthCase{"ten_to_fifteen", 48000, 2, {{0, 0}, {10, 15}}},
                                           LengthCase{"hundred_to_ninety_five", 48000, 1, {{0, 0}, {100, 95}}},
                                           // 1023 × 0.5 = 511.5: the engine's rounding decides alone.
                                           LengthCase{"half_of_odd", 48000, 1, {{0, 0}, {1023, 512}}},
                                           LengthCase{"cd_rate_uneven", 44100, 2, {{0, 0}, {13001, 12345}, {44101, 46000}}},
                                           LengthCase{"low_rate", 8000, 1, {{0, 0}, {8000, 8400}}},
                                           LengthCase{"high_rate_six_channels", 192000, 6, {{0, 0}, {96000, 91200}, {192000, 192001}}},
                                           LengthCase{"doubled_then_halved", 48000, 1, {{0, 0}, {4800, 9600}, {9600, 12000}}}),
                         [](const auto& info) { return std::string(info.param.name); });

struct RefusedCase {
    const char* name;
    std::uint32_t channels;
    std::uint32_t rate;
    KeyFrameMap map;
    const char* says;  // a part of the message: the place and the fault
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class StretchRefusedTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(StretchRefusedTest, NamesThePlace) {
    const RefusedCase& c = GetParam();
    try {
        KeyFrameStretch s(c.channels, c.rate, c.map);
        FAIL() << "accepted";
    } catch (const StretchError& e) {
        EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StretchRefusedTest,
    ::testing::Values(RefusedCase{"one_key_frame", 1, 48000, {{0, 0}}, "needs at least two key frames"},
                      RefusedCase{
                          "not_from_zero", 1, 48000, {{480, 0}, {48000, 48000}}, "must start at source 0 -> output 0; it starts at source 0.010 s"},
                      RefusedCase{"source_repeats",
                                  1,
                                  48000,
                                  {{0, 0}, {48000, 48000}, {48000, 50000}, {96000, 96000}},
                                  "the span from source 1.000 s (sample 48000) has no length"},
                      RefusedCase{"output_goes_back",
                                  1,
                                  48000,
                                  {{0, 0}, {48000, 48000}, {96000, 47000}, {144000, 144000}},
                                  "the span from source 1.000 s (sample 48000) has no length"},
                      RefusedCase{"too_slow",
                                  2,
                                  48000,
                                  {{0, 0}, {48000, 48000}, {72000, 108000}, {96000, 120000}},
                                  "the span from source 1.000 s (sample 48000) to 1.500 s (sample 72000) would play 2.500 times as long"},
                      RefusedCase{"too_fast",
                                  1,
                                  44100,
                                  {{0, 0}, {44100, 44100}, {88200, 61740}},
                                  "from source 1.000 s (sample 44100) to 2.000 s (sample 88200) would play 0.400"},
                      RefusedCase{"no_channels", 0, 48000, {{0, 0}, {100, 100}}, "the sound has no channels"},
                      RefusedCase{"rate_too_low", 1, 4000, {{0, 0}, {100, 100}}, "a sample rate of 4000 Hz is outside the 8000 to 192000 Hz"}),
    [](const auto& info) { return std::string(info.param.name); });

// Eight stretches of 1 s (stereo: a sweep and clicks, each its own map) on
// four threads: each comes out as it does alone, bit for bit.
TEST(StretchAtOnceTest, ManyAtOnceAsEachAlone) {
    constexpr int kCount = 8;
    std::vector<KeyFrameStretch> stretches;
    for (int k = 0; k < kCount; ++k) stretches.emplace_back(2, kRate, KeyFrameMap{{0, 0}, {24000, 24000 - 300 * k}, {48000, 48000 + 500 * (k - 4)}});
    const Channel left = Sweep(48000), right = ClickTrain(48000);
    std::vector<std::vector<Channel>> outputs;
    std::vector<stretch::StretchTask> tasks;
    for (auto& s : stretches) outputs.emplace_back(2, Channel(s.OutputLength(), 0.0f));
    for (int k = 0; k < kCount; ++k) tasks.push_back({&stretches[k], {left.data(), right.data()}, {outputs[k][0].data(), outputs[k][1].data()}});
    stretch::RenderAtOnce(tasks, 4);
    for (int k = 0; k < kCount; ++k) {
        SCOPED_TRACE("stretch " + std::to_string(k));
        const auto alone = Render(stretches[k], {left, right});
        EXPECT_EQ(outputs[k], alone);
    }
}

// A cancel from another thread stops every stretch at its next block, and
// the call ends (its threads with it) with StretchCancelled; a task that
// cannot run is refused before any starts, naming it.
TEST(StretchAtOnceTest, CancelStopsAllAndBadTaskIsNamed) {
    const KeyFrameStretch s(1, kRate, {{0, 0}, {10 * 48000, 10 * 45600}});
    const Channel sweep = Sweep(s.SourceLength());
    std::vector<Channel> outputs(6, Channel(s.OutputLength(), 0.0f));
    std::vector<stretch::StretchTask> tasks;
    for (auto& o : outputs) tasks.push_back({&s, {sweep.data()}, {o.data()}});
    std::atomic<int> asked{0};
    // Cancelled once the stretches have asked 200 times between them (each
    // 10-s stretch asks about 2000 times): all six under way or waiting.
    EXPECT_THROW(stretch::RenderAtOnce(tasks, 3, [&] { return asked.fetch_add(1, std::memory_order_relaxed) >= 200; }), stretch::StretchCancelled);
    EXPECT_LT(asked.load(), 6 * 1000);

    tasks[4].output.push_back(nullptr);
    try {
        stretch::RenderAtOnce(tasks, 3);
        FAIL() << "accepted";
    } catch (const StretchError& e) {
        EXPECT_NE(std::string(e.what()).find("time stretch 5 of 6: the task needs"), std::string::npos) << e.what();
    }
}

}  // namespace
