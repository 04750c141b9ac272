// The fit's HTML report: reduced curves, thumbnails, and the page as a real
// browser renders it.

#include "outputs/Report.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "planning/CutOptimizerGreedy.h"
#include "outputs/CutListJson.h"
#include "FitJobSupport.h"
#include "TestSupport.h"

namespace {

using testing_support::Quote;
using testing_support::RunCommand;
using testing_support::TempDir;

Snugfit::CutPoint Edit(std::uint32_t type, double atSeconds, double lengthSeconds, double transitionSeconds = 0.0) {
    Snugfit::CutPoint c;
    c.type = type;
    c.time = quorl::TickTime::FromSeconds(atSeconds);
    c.duration = quorl::TickTime::FromSeconds(lengthSeconds);
    c.transitionDuration = quorl::TickTime::FromSeconds(transitionSeconds);
    return c;
}

std::size_t Occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t p = 0; (p = text.find(what, p)) != std::string::npos; p += what.size()) ++n;
    return n;
}

// A clip made by the ffmpeg program: moving colour bars and a 440 Hz tone at
// half scale.
std::string MakeClip(const TempDir& dir, const std::string& name, double seconds, double amplitude) {
    const std::string path = dir.File(name);
    char sources[400];
    std::snprintf(sources, sizeof sources,
                  "-f lavfi -i testsrc2=size=320x180:rate=25:duration=%g -f lavfi -i sine=frequency=440:sample_rate=48000:duration=%g "
                  "-af volume=%g -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest",
                  seconds, seconds, amplitude * 8.0);  // sine's own level is 1/8
    const auto r = RunCommand("ffmpeg -nostdin -v error -y " + std::string(sources) + " " + Quote(path));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return path;
}

TEST(ReduceMinMax, EveryValueLandsInOneColumn) {
    struct Case {
        std::size_t n, columns, expectColumns;
    };
    for (const Case c : {Case{5, 1200, 5}, Case{2400, 1200, 1200}, Case{2401, 1200, 1200}, Case{1000003, 1200, 1200}}) {
        SCOPED_TRACE(c.n);
        // A ramp with one spike up and one down at places no column boundary favours.
        std::vector<float> v(c.n);
        for (std::size_t i = 0; i < c.n; ++i) v[i] = static_cast<float>(i) / static_cast<float>(c.n);
        v[c.n / 3] = 5.0f;
        v[c.n - 1] = -3.0f;
        const app::Envelope e = app::ReduceMinMax(v.data(), v.size(), 0.04, c.columns);
        ASSERT_EQ(e.lo.size(), c.expectColumns);
        EXPECT_NEAR(e.step * static_cast<double>(e.lo.size()), 0.04 * static_cast<double>(c.n), 1e-6);
        EXPECT_EQ(*std::max_element(e.hi.begin(), e.hi.end()), 5.0f);
        EXPECT_EQ(e.lo.back(), -3.0f);
        // The ramp's value at the start of each column is that column's minimum (the spikes aside).
        const std::size_t k = e.lo.size() / 2;
        EXPECT_NEAR(e.lo[k], static_cast<double>(k * c.n / e.lo.size()) / static_cast<double>(c.n), 1e-6);
        for (std::size_t i = 0; i < e.lo.size(); ++i) ASSERT_LE(e.lo[i], e.hi[i]);
    }
    EXPECT_TRUE(app::ReduceMinMax(nullptr, 0, 0.04, 1200).empty());
}

// Frames without a value are drawn at the value before them (the first ones
// at the first value there is), never at the huge marker value.
TEST(ReduceMinMax, ActionCurvesDrawUnmeasuredFramesAtTheValueBefore) {
    const float u = Snugfit::kUnknownAction;
    auto store = Snugfit::CreateActionData(0);
    for (float v : {u, u, 2.0f, 3.0f, u, 5.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f})
        store->AppendAction(v);
    // Smoothed as the planners smooth it, the way the module hands it out.
    std::vector<float> kernel;
    Snugfit::MakeGaussianKernel(Snugfit::kActionSmoothingSigma, &kernel);
    auto calm = store->Clone();
    calm->Smooth(kernel);
    app::Envelope action, smoothed;
    app::ActionEnvelopes(store, calm, 0.04, 100, &action, &smoothed);
    ASSERT_EQ(action.lo.size(), 20u);
    EXPECT_EQ(std::vector<float>(action.hi.begin(), action.hi.begin() + 7), (std::vector<float>{2, 2, 2, 3, 3, 5, 1}));
    EXPECT_DOUBLE_EQ(action.step, 0.04);
    ASSERT_EQ(smoothed.hi.size(), 20u);
    // The smoothing window reaches an unmeasured frame up to frame 11; the
    // first smoothed value after that is drawn for all of them.
    for (float v : smoothed.hi) {
        EXPECT_TRUE(std::isfinite(v));
        EXPECT_LT(v, 6.0f);
    }
    EXPECT_EQ(smoothed.hi.front(), smoothed.hi[12]);
}

TEST(ReportMedia, WaveformFollowsEachInputsLevel) {
    TempDir dir;
    auto loud = media::OpenSource(MakeClip(dir, "loud.mp4", 2.0, 0.5));
    auto quiet = media::OpenSource(MakeClip(dir, "quiet.mp4", 2.0, 0.05));
    const app::Envelope e = app::WaveformOf({{loud, 0.0, 2.0}, {quiet, 2.0, 2.0}}, 4.0, 400);
    ASSERT_EQ(e.hi.size(), 400u);
    // Away from the joins and the encoder's first and last frames.
    for (std::size_t k : {20u, 100u, 180u}) {
        EXPECT_NEAR(e.hi[k], 0.5, 0.06) << k;
        EXPECT_NEAR(e.lo[k], -0.5, 0.06) << k;
    }
    for (std::size_t k : {220u, 300u, 380u}) EXPECT_NEAR(e.hi[k], 0.05, 0.02) << k;
}

TEST(ReportMedia, ThumbnailsAreTheFramesAroundTheEditsOfMostAction) {
    TempDir dir;
    auto clip = media::OpenSource(MakeClip(dir, "clip.mp4", 3.0, 0.5));
    auto edit = [](std::uint32_t type, double at, double length, float action, double transition = 0.0) {
        Snugfit::CutPoint c = Edit(type, at, length, transition);
        c.action = action;
        return c;
    };
    // The longest edit (0.4 s, 3 frames) is at little action: action, not length, picks.
    const Snugfit::CutPointList cuts = {edit(Snugfit::kCutPointType_Cut, 0.4, 0.12, 0.5f), edit(Snugfit::kCutPointType_Cut, 1.0, 0.04, 9.0f),
                                        edit(Snugfit::kCutPointType_CutBlend, 1.6, 0.08, 2.0f, 0.16),
                                        edit(Snugfit::kCutPointType_Duplicate, 2.2, 0.04, 7.0f)};
    const auto thumbs = app::ThumbnailsAtLargestEdits({{clip, 0.0, 3.0}}, cuts, 2, 160);
    ASSERT_EQ(thumbs.size(), 2u);
    // Removing frame 24 ([0.96, 1.0)): frame 23 before it, frame 25 after;
    // repeating frame 54 ([2.16, 2.2)): it before, it again after.
    EXPECT_NEAR(thumbs[0].time, 0.94, 1e-9);
    EXPECT_NEAR(thumbs[0].afterTime, 1.02, 1e-9);
    EXPECT_NEAR(thumbs[1].time, 2.18, 1e-9);
    EXPECT_NEAR(thumbs[1].afterTime, 2.18, 1e-9);
    EXPECT_EQ(thumbs[0].label, "removed 1 frame (40.0 ms) at 0:01.000, action 9");
    EXPECT_FALSE(thumbs[0].afterData.empty());
    // Equal actions (calm footage) are taken evenly over the programme.
    Snugfit::CutPointList even;
    for (int i = 0; i < 8; ++i) even.push_back(edit(Snugfit::kCutPointType_Cut, 0.2 + 0.3 * i, 0.04, 1.0f));
    even.push_back(edit(Snugfit::kCutPointType_Cut, 2.9, 0.04, 3.0f));
    const auto spread = app::ThumbnailsAtLargestEdits({{clip, 0.0, 3.0}}, even, 3, 160);
    ASSERT_EQ(spread.size(), 3u);
    EXPECT_NEAR(spread[0].time, 0.2 + 0.3 * 2 - 0.06, 1e-9);
    EXPECT_NEAR(spread[1].time, 0.2 + 0.3 * 6 - 0.06, 1e-9);
    EXPECT_NEAR(spread[2].time, 2.9 - 0.06, 1e-9);

    // Decodes back with FFmpeg's own decoder at the asked size.
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
    ASSERT_NE(codec, nullptr);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ASSERT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    ASSERT_EQ(av_new_packet(pkt, static_cast<int>(thumbs[0].data.size())), 0);
    std::copy(thumbs[0].data.begin(), thumbs[0].data.end(), pkt->data);
    EXPECT_EQ(avcodec_send_packet(ctx, pkt), 0);
    EXPECT_EQ(avcodec_receive_frame(ctx, frame), 0);
    EXPECT_EQ(frame->width, 160);
    EXPECT_EQ(frame->height, 90);
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
}

TEST(ReportMedia, JpegStretchesVideoLevelsToFullRange) {
    // Video black and white (16 and 235) come back as 0 and 255 when decoded.
    media::VuyaFrame f;
    f.width = 16, f.height = 16, f.rowBytes = 64;
    f.pixels.resize(64 * 16);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            std::uint8_t* p = &f.pixels[y * 64 + 4 * x];
            p[0] = p[1] = 128, p[2] = x < 8 ? 16 : 235, p[3] = 255;
        }
    const auto jpeg = app::EncodeJpeg(f);
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ASSERT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    ASSERT_EQ(av_new_packet(pkt, static_cast<int>(jpeg.size())), 0);
    std::copy(jpeg.begin(), jpeg.end(), pkt->data);
    ASSERT_EQ(avcodec_send_packet(ctx, pkt), 0);
    ASSERT_EQ(avcodec_receive_frame(ctx, frame), 0);
    EXPECT_NEAR(frame->data[0][8 * frame->linesize[0] + 2], 0, 3);
    EXPECT_NEAR(frame->data[0][8 * frame->linesize[0] + 13], 255, 3);
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
}

// Opens the page in headless Chromium and returns the DOM after its script ran.
std::string RenderedDom(const std::string& page, const TempDir& dir, bool* skipped) {
    *skipped = RunCommand("command -v chromium").exitCode != 0;
    if (*skipped) return {};
    std::string flags = "--headless --disable-gpu --no-first-run --disable-background-networking --disable-component-update --disable-sync";
    if (::geteuid() == 0) flags += " --no-sandbox";  // the sandbox refuses to start as root
    const auto r = RunCommand("chromium " + flags + " --user-data-dir=" + Quote(dir.File("profile")) + " --dump-dom " + Quote("file://" + page) +
                              " 2>/dev/null");
    EXPECT_EQ(r.exitCode, 0);
    return r.output;
}

TEST(Report, RendersOneMarkerPerEditInABrowser) {
    TempDir dir;
    auto clip = media::OpenSource(MakeClip(dir, "clip.mp4", 4.0, 0.5));
    app::ReportData d;
    d.title = "clip.mp4 <fitted>";
    d.sourceSeconds = 4.0, d.targetSeconds = 3.8, d.outputSeconds = 3.8, d.frameRate = 25.0;
    // A long action curve (two hours at 25 fps): the page still carries only one column per pixel.
    std::vector<float> action(180000);
    for (std::size_t i = 0; i < action.size(); ++i) action[i] = static_cast<float>(0.5 + 0.5 * std::sin(i * 0.001));
    d.action = app::ReduceMinMax(action.data(), action.size(), 4.0 / action.size(), 1200);
    d.smoothed = app::ReduceMinMax(action.data(), action.size(), 4.0 / action.size(), 1200);
    d.waveform = app::WaveformOf({{clip, 0.0, 4.0}}, 4.0, 1200);
    using namespace Snugfit;
    d.videoEdits = {Edit(kCutPointType_Cut, 0.5, 0.04), Edit(kCutPointType_CutBlend, 1.0, 0.04, 0.16), Edit(kCutPointType_Cut, 1.5, 0.08),
                    Edit(kCutPointType_Cut, 2.0, 0.04), Edit(kCutPointType_Duplicate, 2.5, 0.04),      Edit(kCutPointType_Cut, 3.5, 0.04)};
    d.audioEdits = {Edit(kCutPointType_Cut, 0.51, 0.04), Edit(kCutPointType_CutBlend, 1.02, 0.045, 0.02), Edit(kCutPointType_Cut, 1.49, 0.07),
                    Edit(kCutPointType_Cut, 2.01, 0.04)};
    d.thumbnails = app::ThumbnailsAtLargestEdits({{clip, 0.0, 4.0}}, d.videoEdits, 3, 160);
    ASSERT_EQ(d.thumbnails.size(), 3u);

    const std::string page = dir.File("report.html");
    app::WriteReport(page, d);
    std::ifstream in(page);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string html = ss.str();
    EXPECT_LT(html.size(), 400u * 1024) << "the page grew with the length of the curve";
    EXPECT_EQ(Occurrences(html, "src=\"http"), 0u);
    EXPECT_EQ(Occurrences(html, "<fitted>"), 0u) << "the title is not escaped";

    bool skipped = false;
    const std::string dom = RenderedDom(page, dir, &skipped);
    if (skipped) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it)";
    EXPECT_EQ(Occurrences(dom, "class=\"marker video-edit "), 6u);
    EXPECT_EQ(Occurrences(dom, "class=\"marker audio-edit "), 4u);
    EXPECT_EQ(Occurrences(dom, "data-kind=\"cut-blend\""), 2u);
    EXPECT_EQ(Occurrences(dom, "data-kind=\"repeat\""), 1u);
    EXPECT_NE(dom.find("drawn: 6 planned edits, 4 audio edits"), std::string::npos);
    EXPECT_EQ(Occurrences(dom, "class=\"action\""), 1u);
    EXPECT_EQ(Occurrences(dom, "class=\"smoothed\""), 1u);
    EXPECT_EQ(Occurrences(dom, "class=\"wave\""), 1u);
    EXPECT_EQ(Occurrences(dom, "class=\"thumbnail\""), 3u);
    EXPECT_EQ(Occurrences(dom, "class=\"thumbnail-after\""), 3u);
    // Durations carry their units; the action curve its scale; the sound's
    // markers keep to the strip above the waveform; lip sync has its lane.
    EXPECT_NE(dom.find("id=\"target-duration\">3.800 s = 95 frames<"), std::string::npos);
    EXPECT_NE(dom.find(" action</text>"), std::string::npos);
    EXPECT_EQ(Occurrences(dom, "height=\"14\" data-time="), 4u) << "an audio marker reaches into the waveform";
    EXPECT_EQ(Occurrences(dom, "class=\"sync\""), 1u);
    EXPECT_NE(dom.find("lip sync at "), std::string::npos);
    // The last time label ends at its tick instead of past the panel.
    EXPECT_NE(dom.find("text-anchor=\"end\">4.0 s</text>"), std::string::npos);
}

// Sound alone: no picture panel, frames or lip-sync lane; the sound's edits
// are drawn all the same.
TEST(Report, ASoundOnlyFitShowsNoPicture) {
    TempDir dir;
    app::ReportData d;
    d.title = "speech.wav";
    d.sourceSeconds = 4.0, d.targetSeconds = 3.8, d.outputSeconds = 3.8;
    std::vector<float> wave(4000);
    for (std::size_t i = 0; i < wave.size(); ++i) wave[i] = static_cast<float>(0.5 * std::sin(i * 0.3));
    d.waveform = app::ReduceMinMax(wave.data(), wave.size(), 0.001, 1200);
    d.audioEdits = {Edit(Snugfit::kCutPointType_Cut, 0.51, 0.04), Edit(Snugfit::kCutPointType_CutBlend, 1.02, 0.045, 0.02)};
    const std::string page = dir.File("report.html");
    app::WriteReport(page, d);
    bool skipped = false;
    const std::string dom = RenderedDom(page, dir, &skipped);
    if (skipped) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it)";
    EXPECT_EQ(dom.find("id=\"action-panel\""), std::string::npos);
    EXPECT_EQ(dom.find("id=\"sync-panel\""), std::string::npos);
    EXPECT_EQ(dom.find("class=\"thumbnail"), std::string::npos);
    EXPECT_EQ(dom.find("<td>video</td>"), std::string::npos);
    EXPECT_NE(dom.find("id=\"output-duration\">3.800 s<"), std::string::npos);
    EXPECT_EQ(Occurrences(dom, "class=\"marker audio-edit "), 2u);
    EXPECT_NE(dom.find("drawn: 0 planned edits, 2 audio edits"), std::string::npos);
}

}  // namespace

namespace {

// The whole path: a real file fitted by the program, its report opened in
// the browser, one marker per edit in the cut lists the same run wrote.
TEST(FitReport, OneMarkerPerPlannedAndAlignedEdit) {
    TempDir dir;
    const std::string clip = MakeClip(dir, "clip.mp4", 6.0, 0.5);
    const auto r =
        testing_support::RunFitInProcess(Quote(clip) + " --target -8% -o " + Quote(dir.File("out.mp4")) + " -q --cuts " + Quote(dir.File("v.json")) +
                                         " --audio-cuts " + Quote(dir.File("a.json")) + " --report " + Quote(dir.File("r.html")));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const std::size_t planned = app::ReadCutListFile(dir.File("v.json")).cuts.size();
    const std::size_t aligned = app::ReadCutListFile(dir.File("a.json")).cuts.size();
    EXPECT_EQ(planned, 12u);  // 8 % of 150 frames
    ASSERT_GT(aligned, 0u);
    bool skipped = false;
    const std::string dom = RenderedDom(dir.File("r.html"), dir, &skipped);
    if (skipped) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it)";
    EXPECT_EQ(Occurrences(dom, "class=\"marker video-edit "), planned);
    EXPECT_EQ(Occurrences(dom, "class=\"marker audio-edit "), aligned);
    EXPECT_EQ(Occurrences(dom, "class=\"thumbnail\""), 8u);
    EXPECT_EQ(Occurrences(dom, "class=\"wave\""), 1u);
    // The action curve of the run and its smoothed form.
    EXPECT_EQ(Occurrences(dom, "class=\"action\""), 1u);
    EXPECT_EQ(Occurrences(dom, "class=\"smoothed\""), 1u);
    EXPECT_EQ(dom.find("No action values"), std::string::npos);
    EXPECT_NE(dom.find("id=\"output-duration\">5.520 s = 138 frames<"), std::string::npos);
    EXPECT_EQ(Occurrences(dom, "class=\"thumbnail-after\""), 8u);
    EXPECT_EQ(Occurrences(dom, "class=\"sync\""), 1u);
}

}  // namespace
