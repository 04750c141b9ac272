// The Writer, checked by reading its files back with the ffprobe/ffmpeg
// programs: containers and codecs, exact frame timing, picture and sound
// content through lossless codecs, and that no failure leaves a file behind.

#include "media/write/Writer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <fstream>
#include <iterator>

#include "TestSupport.h"
#include "WriterTestSupport.h"

namespace {

using namespace writer_test;
using testing_support::TempDir;

// Synthetic pictures and a computed tone go into a media::Writer, which is then finished,
// discarded or simply dropped, and the outcome is judged from outside by probing, decoding or
// listing the temporary folder. FlatFrame and WriteClip supply material whose values depend on the
// frame or sample number, so a lost or misplaced frame can be told apart from its neighbours.
// Writers live in inner scopes or try blocks because the folder must be inspected after their
// destructors have run. The failure tests expect a std::runtime_error and then check that the
// folder holds no more than it did before the attempt.
media::VuyaFrame FlatFrame(int w, int h, std::uint8_t y, std::uint8_t u, std::uint8_t v) {
    media::VuyaFrame f;
    f.width = w;
    f.height = h;
    f.rowBytes = 4 * w;
    // The cast comes before the multiplication, so the byte count is computed as size_t; a 64x48
    // picture takes 256 * 48 = 12288 bytes.
    f.pixels.resize(static_cast<std::size_t>(f.rowBytes) * h);
    for (std::size_t i = 0; i < f.pixels.size(); i += 4) {
        // A pixel is four bytes in the order V, U, Y, alpha, so luma sits at offset 2 and 255
        // makes the pixel opaque.
        f.pixels[i] = v;
        f.pixels[i + 1] = u;
        f.pixels[i + 2] = y;
        f.pixels[i + 3] = 255;
    }
    return f;
}

// Writes `frames` pictures and the matching length of a 440 Hz tone, the
// sound written after each picture up to that picture's end, as the exporter does.
void WriteClip(media::Writer& w, const media::WriterFormat& f, int frames) {
    // Length of one sample in ticks. This runs before the check for sound, so the format needs a
    // nonzero sample rate even for a picture-only clip.
    const std::int64_t sampleTicks = quorl::kTicksPerSecond / f.sampleRate;
    std::vector<std::vector<float>> ch(f.channels);
    std::int64_t written = 0;
    for (int k = 0; k < frames; ++k) {
        // Luma climbs by 3 per picture to keep neighbours distinct: the 50 pictures of the
        // container test run from 40 to 187. The byte would wrap from k = 72 on.
        if (w.HasVideo()) w.WriteVideo(FlatFrame(f.width, f.height, static_cast<std::uint8_t>(40 + 3 * k), 90, 160));
        if (!w.HasAudio()) continue;
        // frameRate is the length of one picture in ticks. The target is counted from the start of
        // the clip and the part already written is subtracted, so rounding never adds up. At 25
        // fps and 48000 Hz this gives 1920 samples per picture; where a picture is not a whole
        // number of samples, the counts differ by one from call to call.
        const std::int64_t until = (static_cast<std::int64_t>(k + 1) * f.frameRate) / sampleTicks;
        const std::int64_t n = until - written;
        std::vector<float*> ptrs;
        for (int c = 0; c < f.channels; ++c) {
            ch[c].resize(n);
            // The phase comes from the absolute sample number, written + i, so the tone runs on
            // without a click where one call ends and the next begins.
            for (std::int64_t i = 0; i < n; ++i) ch[c][i] = 0.5f * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(written + i) / f.sampleRate);
            // The pointer is taken after the resize, which may have moved the buffer.
            ptrs.push_back(ch[c].data());
        }
        w.WriteAudio(ptrs.data(), n);
        written = until;
    }
}

// Reads the whole file into memory without newline translation. A file that cannot be opened gives
// an empty string.
std::string ReadBytes(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// One output type and what the writer must choose for it. The file name does double duty: its
// extension selects the container, and the name itself becomes the test's name.
struct ContainerCase {
    const char* file;
    quorl::FrameRate rate;
    const char* videoCodec;  // expected in the file; "" for none
    const char* audioCodec;
    bool indexFirst;  // the mp4 family: 'moov' before 'mdat'
};

// GoogleTest finds this by argument-dependent lookup and prints the file name for a failing case;
// otherwise it would dump the struct's raw bytes.
void PrintTo(const ContainerCase& c, std::ostream* os) { *os << c.file; }

class WriterContainers : public ::testing::TestWithParam<ContainerCase> {};

TEST_P(WriterContainers, ExactFramesAndDurationsAndNothingLeftBeside) {
    const ContainerCase& c = GetParam();
    TempDir dir;
    const std::string out = dir.File(c.file);
    // Video is requested even for the sound-only types, so HasVideo() has to reflect what the
    // container can take and not what the format asked for.
    media::WriterFormat f{true, 64, 48, c.rate, true, 48000, 2};
    const int frames = 50;
    {
        media::Writer w(out, f, {});
        EXPECT_EQ(w.HasVideo(), *c.videoCodec != 0);
        EXPECT_FALSE(std::filesystem::exists(out)) << "the output name must appear only when complete";
        WriteClip(w, f, frames);
        w.Finish();
    }
    // Comparing the complete listing proves two things at once: the output now exists under its
    // final name, and no temporary file remains beside it.
    EXPECT_EQ(FolderListing(dir.path()), std::vector<std::string>{c.file});
    // rate is ticks per picture, so at 25 fps the 50 pictures last 2 s and one frame lasts 0.04 s.
    const double seconds = frames * static_cast<double>(c.rate) / quorl::kTicksPerSecond;
    const double frame = static_cast<double>(c.rate) / quorl::kTicksPerSecond;

    // A missing stream is no failure here: Probe returns its defaults with present false, which is
    // what the sound-only cases expect.
    StreamProbe v = Probe(out, "v:0");
    StreamProbe a = Probe(out, "a:0");
    if (*c.videoCodec) {
        ASSERT_TRUE(v.present);
        EXPECT_EQ(v.codec, c.videoCodec);
        EXPECT_EQ(v.pixelFormat, "yuv420p");
        EXPECT_EQ(v.width, 64);
        EXPECT_EQ(v.height, 48);
        // Packets are counted from the container and frames by decoding, so a packet that is
        // stored but yields no picture makes the two checks disagree.
        EXPECT_EQ(v.packets, frames);
        EXPECT_EQ(CountFrames(out), frames);
        // Matroska holds no negative times, so libavformat shifts both streams
        // by the AAC encoder's 1024-sample priming; length and sync stay. The
        // mp4 family starts at 0.
        if (std::string(c.file).ends_with(".mkv")) {
            // 1024 / 48000 is about 0.0213 s; the tolerance of 1 ms allows for the container's
            // millisecond stamps.
            EXPECT_NEAR(v.start, 1024.0 / 48000, 1e-3);
        } else {
            EXPECT_NEAR(v.start, 0.0, 1e-9);
        }
        // Matroska stamps in milliseconds; the mp4 family is exact.
        EXPECT_NEAR(v.end - v.start, seconds, 1e-3);
        EXPECT_NEAR(ParseRational(v.frameRate), 1.0 / frame, 1e-6);
    } else {
        EXPECT_FALSE(v.present);
    }
    ASSERT_TRUE(a.present);
    EXPECT_EQ(a.codec, c.audioCodec);
    EXPECT_EQ(a.sampleRate, 48000);
    EXPECT_EQ(a.channels, 2);
    // The sound's end is measured against the picture's own end, so a shift common to both streams
    // cancels out. Without a picture stream the nominal length takes its place.
    EXPECT_LT(std::abs(a.end - (v.present ? v.end : seconds)), frame) << "sound and picture must end within one frame";
    // What a decoder actually plays: the samples written, give or take one frame.
    const std::vector<float> pcm = DecodeAudio(out, dir.path());
    // The decoded samples are interleaved, hence the division by 2 channels before the division by
    // the rate.
    EXPECT_LT(std::abs(static_cast<double>(pcm.size()) / 2 / 48000 - seconds), frame);
    if (c.indexFirst) {
        const std::string bytes = ReadBytes(out);
        // Finds the first occurrence of each box name in the raw bytes. Both must be found before
        // their order means anything, as npos would compare as the largest position.
        const auto moov = bytes.find("moov"), mdat = bytes.find("mdat");
        ASSERT_NE(moov, std::string::npos);
        ASSERT_NE(mdat, std::string::npos);
        EXPECT_LT(moov, mdat) << "the index must come first so the file plays while it loads";
    }
}

INSTANTIATE_TEST_SUITE_P(Types, WriterContainers,
                         ::testing::Values(ContainerCase{"out.mp4", quorl::kFrameRate_25, "h264", "aac", true},
                                           ContainerCase{"out.mov", quorl::kFrameRate_VideoNTSC, "h264", "aac", true},
                                           ContainerCase{"out.mkv", quorl::kFrameRate_25, "h264", "aac", false},
                                           ContainerCase{"out.m4a", quorl::kFrameRate_25, "", "aac", true},
                                           ContainerCase{"out.wav", quorl::kFrameRate_25, "", "pcm_s16le", false},
                                           ContainerCase{"OUT.FLAC", quorl::kFrameRate_25, "", "flac", false}),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores in a
                             // parameter name, so out.mp4 becomes out_mp4. The cast matters
                             // because isalnum is undefined for negative char values.
                             std::string n = info.param.file;
                             for (char& ch : n)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

// Lossless codecs (chosen by name) make every byte checkable: frame k must come
// back as frame k, VUYA's V and U must land in the right planes, and the sound
// must come back sample for sample.
TEST(Writer, LosslessCodecsReturnEveryPictureAndSampleInOrder) {
    TempDir dir;
    const std::string out = dir.File("lossless.mkv");
    const int w = 32, h = 16, frames = 12, rate = 48000;
    media::WriterFormat f{true, w, h, quorl::kFrameRate_25, true, rate, 1};
    media::EncodeOptions o;
    o.videoCodec = "ffv1";
    o.audioCodec = "flac";
    // Declared outside the writer's block because the decoded sound is compared with it after the
    // file is complete.
    std::vector<float> tone;
    {
        media::Writer wr(out, f, o);
        // The chroma planes have half the width and half the height, so each holds a quarter of
        // the luma plane's bytes: 128 against 512 here.
        std::vector<std::uint8_t> Y(w * h), U(w * h / 4), V(w * h / 4);
        for (int k = 0; k < frames; ++k) {
            // Over 12 frames y runs from 20 to 207, u from 100 to 111 and v from 200 down to 189.
            // The ranges fit a byte and change with each frame, which exposes swapped planes and
            // reordered frames.
            const std::uint8_t y = static_cast<std::uint8_t>(20 + 17 * k), u = static_cast<std::uint8_t>(100 + k),
                               v = static_cast<std::uint8_t>(200 - k);
            // Even frames go in packed and odd frames planar, so both WriteVideo overloads feed
            // one stream and must agree on order and plane layout.
            if (k % 2 == 0) {
                wr.WriteVideo(FlatFrame(w, h, y, u, v));
            } else {
                std::fill(Y.begin(), Y.end(), y);
                std::fill(U.begin(), U.end(), u);
                std::fill(V.begin(), V.end(), v);
                // The view only points at the three vectors, with row strides w, w / 2 and w / 2.
                // The next odd frame overwrites them, so a picture read from them too late would
                // come back with the wrong values.
                media::Yuv420View view{{Y.data(), U.data(), V.data()}, {w, w / 2, w / 2}};
                wr.WriteVideo(view);
            }
        }
        // An odd count and a value beyond full scale, which must clip rather than wrap.
        tone.resize(rate * frames / 25 - 7);
        // There are 48000 * 12 / 25 - 7 = 23033 samples. An amplitude of 0.25 keeps the ordinary
        // ones far from full scale, so only the two planted next can clip.
        for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<float>(0.25 * std::sin(0.01 * i));
        tone[100] = 1.7f;
        tone[101] = -3.0f;
        const float* p = tone.data();
        // The whole tone goes in with one call after the last picture, unlike WriteClip, which
        // interleaves the two.
        wr.WriteAudio(&p, static_cast<std::int64_t>(tone.size()));
        EXPECT_EQ(wr.FramesWritten(), frames);
        EXPECT_EQ(wr.SamplesWritten(), static_cast<std::int64_t>(tone.size()));
        wr.Finish();
    }
    auto decoded = DecodeYuv420(out, w, h, dir.path());
    // The count is asserted first because the loop below indexes decoded by frame number.
    ASSERT_EQ(decoded.size(), static_cast<std::size_t>(frames));
    for (int k = 0; k < frames; ++k) {
        SCOPED_TRACE("frame " + std::to_string(k));
        EXPECT_EQ(decoded[k][0], 20 + 17 * k);
        // The last luma byte is checked as well as the first, which catches a picture that was
        // filled only in part.
        EXPECT_EQ(decoded[k][w * h - 1], 20 + 17 * k);
        // The decoded bytes are planar: Y fills 0 to 511, U starts at 512 and V at 640.
        EXPECT_EQ(decoded[k][w * h], 100 + k) << "U plane";
        EXPECT_EQ(decoded[k][w * h + w * h / 4], 200 - k) << "V plane";
    }
    std::vector<float> pcm = DecodeAudio(out, dir.path());
    ASSERT_EQ(pcm.size(), tone.size());
    double worst = 0;
    for (std::size_t i = 0; i < pcm.size(); ++i)
        if (i != 100 && i != 101) worst = std::max(worst, std::abs(static_cast<double>(pcm[i] - tone[i])));
    EXPECT_LE(worst, 1.0 / 32768) << "16-bit quantisation is the only loss";
    // The largest positive 16-bit sample is 32767 / 32768, exactly one step below 1, so the
    // tolerance is needed here. A wrapped sample would land far from full scale.
    EXPECT_NEAR(pcm[100], 1.0f, 1.0 / 32768);
    EXPECT_NEAR(pcm[101], -1.0f, 1.0 / 32768);
}

// The refused or impossible outputs: each error names the output, and the
// folder holds afterwards exactly what it held before.
TEST(Writer, RefusedOutputsLeaveNothingBehind) {
    TempDir dir;
    const std::string input = dir.File("input.mp4");
    { std::ofstream(input) << "source material"; }
    // Needed twice: as the output that is itself a folder, and as a real step in sub/../input.mp4,
    // which reaches the input by another spelling.
    std::filesystem::create_directory(dir.File("sub"));

    struct Case {
        std::string output, expectInMessage;
    };
    std::vector<Case> cases = {
        {input, "one of the inputs"}, {dir.File("sub/../input.mp4"), "one of the inputs"}, {dir.File("missing/out.mp4"), "does not exist"},
        {dir.File("sub"), "folder"},  {dir.File("out.xyz"), "unknown output type"},
    };
    const auto before = FolderListing(dir.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        media::EncodeOptions o;
        o.inputs = {input};
        try {
            media::Writer w(c.output, media::WriterFormat{true, 64, 48, quorl::kFrameRate_25, true, 48000, 2}, o);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            const std::string msg = e.what();
            // rfind with position 0 tests for a prefix: the message must begin with the path
            // exactly as the caller spelled it.
            EXPECT_EQ(msg.rfind(c.output, 0), 0u) << msg;
            EXPECT_NE(msg.find(c.expectInMessage), std::string::npos) << msg;
        }
        EXPECT_EQ(FolderListing(dir.path()), before);
    }
    // The listing shows only names, so the content is compared too; an input opened for writing
    // and truncated would still be listed.
    EXPECT_EQ(ReadBytes(input), "source material");
}

TEST(Writer, ReadOnlyFolderIsANamedErrorAndStaysEmpty) {
    TempDir dir;
    const std::string readOnly = dir.File("readonly");
    std::filesystem::create_directory(readOnly);
    ::chmod(readOnly.c_str(), 0555);
    // Root writes into a 0555 folder anyway; the immutable attribute stops
    // root too, where the filesystem has it.
    bool immutable = false;
    // access() succeeds here only for a process that ignores the permission bits, and only then is
    // chattr tried.
    if (::access(readOnly.c_str(), W_OK) == 0) immutable = testing_support::RunCommand("chattr +i " + Quote(readOnly)).exitCode == 0;
    // Undoes the protection on every way out, including the skip. It is declared after dir and so
    // is destroyed first, while the folder still exists. The immutable attribute has to go before
    // chmod, which it would block.
    struct Restore {
        std::string path;
        bool immutable;
        ~Restore() {
            if (immutable) testing_support::RunCommand("chattr -i " + Quote(path));
            ::chmod(path.c_str(), 0755);
        }
    } restore{readOnly, immutable};
    // An actual attempt to create a file decides whether the folder is read-only, whatever chmod
    // and chattr reported.
    if (!std::ofstream(readOnly + "/probe").fail()) {
        std::filesystem::remove(readOnly + "/probe");
        GTEST_SKIP() << "cannot make a folder read-only here (root without chattr)";
    }
    const std::string out = readOnly + "/out.mp4";
    try {
        media::Writer w(out, media::WriterFormat{true, 64, 48, quorl::kFrameRate_25, true, 48000, 2}, {});
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind(out, 0), 0u) << e.what();
        EXPECT_NE(std::string(e.what()).find("cannot create"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(FolderListing(readOnly).empty());
}

// A write that fails part way (here the file-size limit, which fails writes
// the way a full disk does) must surface as an error naming the output and
// take the partial temporary file with it.
TEST(Writer, AWriteThatFailsMidwayLeavesNoFile) {
    TempDir dir;
    const std::string out = dir.File("big.mkv");
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // By default SIGXFSZ ends the process. Once it is ignored, the write past the limit returns an
    // error that the writer can report.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Only the soft limit is lowered, so it can be raised again without privileges. It applies to
    // the whole process and must be restored before other files are written.
    small.rlim_cur = 256 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // Stays empty if nothing is thrown, in which case the prefix check below fails. The checks
    // wait until the limit and the signal handler are back.
    std::string message;
    try {
        media::EncodeOptions o;
        o.videoCodec = "ffv1";  // lossless noise: megabytes within a few frames
        media::WriterFormat f{true, 320, 240, quorl::kFrameRate_25, false, 0, 0};
        media::Writer w(out, f, o);
        media::VuyaFrame noise = FlatFrame(320, 240, 0, 0, 0);
        std::uint32_t s = 12345;
        for (int k = 0; k < 100; ++k) {
            // A linear congruential generator with a fixed start value gives the same noise on
            // every run. The unsigned arithmetic wraps by definition, and the top byte is used
            // because the low bits of such a generator repeat quickly.
            for (auto& b : noise.pixels) b = static_cast<std::uint8_t>((s = s * 1664525u + 1013904223u) >> 24);
            w.WriteVideo(noise);
        }
        w.Finish();
    } catch (const std::runtime_error& e) {
        message = e.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(message.rfind(out, 0), 0u) << message;
    EXPECT_NE(message.find("File too large"), std::string::npos) << message;
    EXPECT_TRUE(FolderListing(dir.path()).empty());
}

TEST(Writer, AbandonedOrDiscardedWriteLeavesNoFile) {
    TempDir dir;
    media::WriterFormat f{true, 64, 48, quorl::kFrameRate_25, true, 48000, 2};
    {
        media::Writer w(dir.File("a.mp4"), f, {});
        WriteClip(w, f, 10);
        // Shows that a temporary file really existed, so the empty listing at the end means it was
        // removed and not that it was never made.
        EXPECT_TRUE(std::filesystem::exists(w.TemporaryPath()));
    }
    {
        media::Writer w(dir.File("b.mp4"), f, {});
        WriteClip(w, f, 10);
        w.Discard();
        // Discarding is final: a later Finish must throw instead of producing a file.
        EXPECT_THROW(w.Finish(), std::runtime_error);
    }
    EXPECT_TRUE(FolderListing(dir.path()).empty());
}

// An encoder the container is known not to hold is refused by name before
// anything is written.
TEST(Writer, CodecsTheContainerCannotHoldAreRefusedByName) {
    TempDir dir;
    struct Case {
        const char* file;
        const char* videoCodec;
        const char* audioCodec;
        const char* expect;
    };
    // The expected text carries both the codec and the encoder, which can differ: libx264 is
    // reported as h264 video.
    const Case cases[] = {
        {"a.mp4", "prores_ks", "", "a .mp4 file cannot hold prores video (the encoder prores_ks)"},
        {"b.mp4", "", "pcm_s24le", "a .mp4 file cannot hold pcm_s24le audio (the encoder pcm_s24le)"},
        {"c.webm", "libx264", "", "a .webm file cannot hold h264 video (the encoder libx264)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        media::EncodeOptions o;
        o.videoCodec = c.videoCodec;
        o.audioCodec = c.audioCodec;
        try {
            media::Writer w(dir.File(c.file), media::WriterFormat{true, 64, 48, quorl::kFrameRate_25, true, 48000, 2}, o);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.expect), std::string::npos) << e.what();
        }
    }
    EXPECT_TRUE(FolderListing(dir.path()).empty());
}

TEST(Writer, UnknownEncoderAndOddSizeAreNamedErrors) {
    TempDir dir;
    media::EncodeOptions o;
    o.videoCodec = "no-such-encoder";
    // The inner catch checks the message and rethrows, so that EXPECT_THROW can still check the
    // type.
    EXPECT_THROW(
        {
            try {
                media::Writer(dir.File("x.mp4"), media::WriterFormat{true, 64, 48, quorl::kFrameRate_25, false, 0, 0}, o);
            } catch (const std::runtime_error& e) {
                EXPECT_NE(std::string(e.what()).find("no-such-encoder"), std::string::npos);
                throw;
            }
        },
        std::runtime_error);
    // A width of 63 cannot be halved evenly for 4:2:0 chroma. Only the error's type is checked
    // here.
    EXPECT_THROW(media::Writer(dir.File("y.mp4"), media::WriterFormat{true, 63, 48, quorl::kFrameRate_25, false, 0, 0}, {}), std::runtime_error);
    EXPECT_TRUE(FolderListing(dir.path()).empty());
}

}  // namespace
