// A fit whose pictures are rendered in segments and joined by copy, through
// the real module, against the same fit rendered in one pass: a clip whose
// every frame carries its own number as a barcode is fitted -10 % with
// dissolves into H.264 with B-frames. Both show the same source frame at
// every output frame, have as many frames and samples, and the joined file
// decodes cleanly with rising decoding times; at every boundary (a keyframe
// the one pass does not have) the frames either side are untouched source
// frames that follow each other, so no transition or edit was split.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "../TestSupport.h"
#include "FitJobSupport.h"

namespace {
using testing_support::Quote;
using testing_support::RunCommand;
using testing_support::RunFitInProcess;
using testing_support::TempDir;

constexpr int kW = 320, kH = 180, kBits = 10, kCell = kW / kBits, kBarHeight = 24;

// The barcode of every frame of `path`: per bit, the mean luma of the middle
// of its cell (white 235 for a one, black 16 for a zero; a dissolve blends them).
std::vector<std::vector<double>> Barcodes(const std::string& path, const std::string& raw) {
    auto r = RunCommand("ffmpeg -nostdin -v error -y -i " + Quote(path) + " -vf format=gray -f rawvideo " + Quote(raw));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    std::ifstream in(raw, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::vector<double>> codes;
    for (std::size_t at = 0; at + kW * kH <= bytes.size(); at += kW * kH) {
        std::vector<double> cells(kBits, 0.0);
        for (int b = 0; b < kBits; ++b) {
            int n = 0;
            for (int y = 4; y < kBarHeight - 4; ++y)
                for (int x = b * kCell + 6; x < (b + 1) * kCell - 6; ++x, ++n) cells[b] += bytes[at + static_cast<std::size_t>(y) * kW + x];
            cells[b] /= n;
        }
        codes.push_back(cells);
    }
    return codes;
}

// The frame number a barcode names, or -1 where a cell is neither black nor white (a blend).
int Number(const std::vector<double>& cells) {
    int n = 0;
    for (int b = 0; b < kBits; ++b) {
        if (cells[b] > 60 && cells[b] < 190) return -1;
        if (cells[b] >= 190) n |= 1 << b;
    }
    return n;
}

std::vector<std::string> VideoPackets(const std::string& file) {
    auto r = RunCommand("ffprobe -v error -select_streams v:0 -show_entries packet=pts,dts,flags -of csv=p=0 " + Quote(file));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    std::vector<std::string> lines;
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

std::int64_t CountSamples(const std::string& file) {
    auto r = RunCommand("ffprobe -v error -select_streams a:0 -show_entries frame=nb_samples -of csv=p=0 " + Quote(file));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    std::int64_t total = 0;
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) total += std::stoll(line);
    return total;
}

TEST(FitSegmentsTest, SegmentedFitShowsTheOnePassFramesAndSplitsNoTransition) {
    TempDir dir;
    const std::string in = dir.File("barcode.mp4"), one = dir.File("one.mp4"), joined = dir.File("joined.mp4");
    // 8 s of test pattern (its moving parts give the analysis action), the
    // frame's number in ten black or white cells along the top, with sound.
    const std::string bar = "if(lt(Y\\," + std::to_string(kBarHeight) + ")\\,";
    auto gen = RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i \"testsrc2=size=320x180:rate=25:duration=8,format=yuv420p,geq=lum='" + bar +
                          "if(bitand(N\\,pow(2\\,floor(X/" + std::to_string(kCell) + ")))\\,235\\,16)\\,lum(X\\,Y))':cb='" + bar +
                          "128\\,cb(X\\,Y))':cr='" + bar + "128\\,cr(X\\,Y))'\" -f lavfi -i \"sine=frequency=440:sample_rate=48000:duration=8\" " +
                          "-ac 2 -c:v libx264 -preset ultrafast -qp 0 -c:a aac " + Quote(in));
    ASSERT_EQ(gen.exitCode, 0) << gen.output;
    // superfast codes B-frames (ultrafast does not).
    const std::string common = Quote(in) + " --target -10% --preset superfast --crf 16 --quiet ";
    app::fit::FitResult a, b;
    auto r = RunFitInProcess(common + "-o " + Quote(one) + " --render-segments 1", &a);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    r = RunFitInProcess(common + "-o " + Quote(joined) + " --render-segments 3", &b);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(a.frames, 180);
    EXPECT_EQ(b.frames, a.frames);
    EXPECT_EQ(b.samples, a.samples);
    EXPECT_EQ(CountSamples(joined), CountSamples(one));

    const auto source = Barcodes(in, dir.File("in.gray"));
    for (std::size_t s = 0; s < source.size(); ++s) ASSERT_EQ(Number(source[s]), static_cast<int>(s)) << "the barcode reads back";
    const auto x = Barcodes(one, dir.File("one.gray")), y = Barcodes(joined, dir.File("joined.gray"));
    ASSERT_EQ(x.size(), 180u);
    ASSERT_EQ(y.size(), x.size());
    int blends = 0;
    for (std::size_t k = 0; k < x.size(); ++k) {
        SCOPED_TRACE("output frame " + std::to_string(k));
        EXPECT_EQ(Number(y[k]), Number(x[k]));
        blends += Number(x[k]) < 0;
        for (int c = 0; c < kBits; ++c) EXPECT_NEAR(y[k][c], x[k][c], 12.0) << "cell " << c;
    }
    EXPECT_GT(blends, 0) << "the fit made dissolves";

    // Decoding times rise; the boundaries are the keyframes the one pass lacks.
    const auto packets = VideoPackets(joined), onePackets = VideoPackets(one);
    ASSERT_EQ(packets.size(), 180u);
    std::int64_t lastDts = INT64_MIN;
    std::vector<std::int64_t> keyPts;
    std::int64_t ptsPerFrame = 0;
    for (const std::string& p : packets) {
        const std::int64_t pts = std::stoll(p.substr(0, p.find(','))), dts = std::stoll(p.substr(p.find(',') + 1));
        EXPECT_GT(dts, lastDts);
        lastDts = dts;
        if (p.find('K') != std::string::npos) keyPts.push_back(pts);
        if (pts > 0 && (ptsPerFrame == 0 || pts < ptsPerFrame)) ptsPerFrame = pts;
    }
    ASSERT_GT(ptsPerFrame, 0);
    int oneKeys = 0;
    for (const std::string& p : onePackets) oneKeys += p.find('K') != std::string::npos;
    ASSERT_GE(keyPts.size(), static_cast<std::size_t>(oneKeys) + 2) << "two boundaries, each a keyframe";
    for (std::int64_t pts : keyPts) {
        const std::int64_t k = pts / ptsPerFrame;
        if (k == 0) continue;
        SCOPED_TRACE("keyframe at output frame " + std::to_string(k));
        const int before = Number(y[static_cast<std::size_t>(k - 1)]), at = Number(y[static_cast<std::size_t>(k)]);
        EXPECT_GE(before, 0) << "not in a dissolve";
        EXPECT_EQ(at, before + 1) << "the same clip plays on";
    }
    auto decode = RunCommand("ffmpeg -nostdin -v error -xerror -i " + Quote(joined) + " -f null -");
    EXPECT_EQ(decode.exitCode, 0) << decode.output;
    EXPECT_EQ(decode.output, "");
}

TEST(FitSegmentsTest, RenderSegmentsTakesAutoOrACountOfOneOrMore) {
    for (const char* bad : {"0", "-2", "some", ""}) {
        auto r = RunFitInProcess(std::string("demo: --target 2 -o out.mp4 --render-segments '") + bad + "'");
        EXPECT_EQ(r.exitCode, app::kExitUsage) << bad;
        EXPECT_NE(r.output.find("--render-segments"), std::string::npos) << r.output;
    }
    EXPECT_EQ(app::FitRequestFromArguments({"demo:", "--target", "2", "-o", "out.mp4"}).renderSegments, 1) << "one pass unless asked";
    EXPECT_EQ(app::FitRequestFromArguments({"demo:", "--target", "2", "-o", "out.mp4", "--render-segments", "auto"}).renderSegments, 0);
    EXPECT_EQ(app::FitRequestFromArguments({"demo:", "--target", "2", "-o", "out.mp4", "--render-segments", "4"}).renderSegments, 4);
}

}  // namespace
