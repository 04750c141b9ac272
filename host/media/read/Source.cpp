/*
 * Gives readers, converters and sources the behaviour they fall back on, and opens an input by its
 * name. A reader has to supply FrameAt. PictureAt then wraps the finished frame in a picture, and
 * the converter from CreateConverter copies it out again. A reader that decodes into its own
 * pictures works the other way round: it overrides PictureAt and CreateConverter, and answers
 * FrameAt through ConvertedFrameAt. The free functions word damage reports, recognise paths that
 * are not plain files and recount timecodes.
 */
#include "media/read/Source.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "media/read/FileSource.h"

namespace media {

namespace {

// For readers without a decode step of their own: the picture is the
// converted frame itself, and converting copies it.
class ConvertedPicture final : public Picture {
public:
    VuyaFrame frame;
};

class CopyConverter final : public FrameConverter {
public:
    void Convert(const Picture& picture, VuyaFrame& out) override {
        // The reference cast throws std::bad_cast for a picture of another type, so a reader that
        // returns its own pictures must supply its own converter too.
        const auto& p = dynamic_cast<const ConvertedPicture&>(picture);
        out.width = p.frame.width;
        out.height = p.frame.height;
        out.rowBytes = p.frame.rowBytes;
        // assign reuses the capacity `out` already has, so repeated frames of one size need no new
        // allocation.
        out.pixels.assign(p.frame.pixels.begin(), p.frame.pixels.end());
        out.sourceTime = p.frame.sourceTime;
    }
};

}  // namespace

void FrameConverter::ConvertLuma(const Picture& picture, LumaFrame& out) {
    Convert(picture, scratch_);
    out.width = scratch_.width;
    out.height = scratch_.height;
    out.rowBytes = scratch_.width;
    out.sourceTime = scratch_.sourceTime;
    out.pixels.resize(static_cast<std::size_t>(out.rowBytes) * static_cast<std::size_t>(out.height));
    for (int y = 0; y < out.height; ++y) {
        // Rows are stepped by the scratch frame's own rowBytes, which may exceed 4 x width, while
        // the luma rows are packed at one byte a pixel.
        const std::uint8_t* src = scratch_.pixels.data() + static_cast<std::ptrdiff_t>(y) * scratch_.rowBytes + 2;
        std::uint8_t* dst = out.pixels.data() + static_cast<std::ptrdiff_t>(y) * out.rowBytes;
        for (int x = 0; x < out.width; ++x) dst[x] = src[4 * x];
    }
}

std::shared_ptr<const Picture> VideoReader::PictureAt(quorl::TickTime t) {
    auto p = std::make_shared<ConvertedPicture>();
    if (!FrameAt(t, p->frame)) return nullptr;
    p->sourceTime = p->frame.sourceTime;
    return p;
}

std::unique_ptr<FrameConverter> VideoReader::CreateConverter() const { return std::make_unique<CopyConverter>(); }

// A reader whose FrameAt calls this must override PictureAt: the default PictureAt calls FrameAt,
// and the two would recurse without end.
bool VideoReader::ConvertedFrameAt(quorl::TickTime t, VuyaFrame& out) {
    auto pic = PictureAt(t);
    if (!pic) return false;
    if (!ownConverter_) ownConverter_ = CreateConverter();
    ownConverter_->Convert(*pic, out);
    return true;
}

// The layout is ignored here: channels come in whatever order OpenAudio gives them.
std::unique_ptr<AudioReader> Source::OpenAudioStream(int n, int sampleRate, int channels, const std::string&) {
    if (n != 0) throw std::runtime_error(Info().name + ": has no audio stream " + std::to_string(n));
    return OpenAudio(sampleRate, channels);
}

namespace {

std::string Seconds(quorl::TickTime t) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", t.ToSeconds());
    return text;
}

}  // namespace

// A stream that is both cut short and damaged gives two lines, the cut first.
std::vector<std::string> DescribeDamage(const Source& source) {
    std::vector<std::string> lines;
    const std::string name = "'" + source.Info().name + "': ";
    for (const StreamDamage& d : source.Damage()) {
        if (d.cutShort)
            lines.push_back(name + d.stream + " ends at " + Seconds(d.dataEnd) + ", where the file states " + Seconds(d.statedEnd) +
                            " (the file is cut short)");
        if (d.damaged > 0) {
            const bool pictures = d.kind == StreamDamage::Kind::Video;
            lines.push_back(name + d.stream + ": " + std::to_string(d.damaged) + (pictures ? " picture(s)" : " block(s) of sound") +
                            " did not decode cleanly, the first at " + Seconds(d.firstDamaged));
        }
    }
    return lines;
}

const char* ReadOnlyOnce(const std::string& path) {
    std::error_code ec;
    // Asks for the type without opening the path, so a FIFO cannot make it wait; symbolic links
    // are followed to their target.
    const auto st = std::filesystem::status(path, ec);
    if (ec) return nullptr;
    return std::filesystem::is_fifo(st)             ? "a pipe"
           : std::filesystem::is_socket(st)         ? "a socket"
           : std::filesystem::is_character_file(st) ? "a device"
                                                    : nullptr;
}

std::shared_ptr<Source> OpenSource(const std::string& nameOrPath) { return OpenSource(nameOrPath, SourceOptions{}); }

std::string TimecodeAtRate(const std::string& label, quorl::FrameRate from, quorl::FrameRate to) {
    // Equal rates return the label unparsed, even a malformed one.
    if (label.empty() || from == to) return label;
    if (from <= 0 || to <= 0) return {};
    int hh = 0, mm = 0, ss = 0, ff = 0;
    char sep = 0;
    int used = 0;
    // %n stores how many characters were read, so a label with anything after the frame field is
    // refused.
    if (std::sscanf(label.c_str(), "%2d:%2d:%2d%c%3d%n", &hh, &mm, &ss, &sep, &ff, &used) != 5 || used != static_cast<int>(label.size()) ||
        (sep != ':' && sep != ';' && sep != '.') || hh < 0 || mm < 0 || mm > 59 || ss < 0 || ss > 59 || ff < 0)
        return {};
    // Frames a timecode second: the rate rounded (30 at 29.97 fps).
    auto nominal = [](quorl::FrameRate ticks) { return static_cast<int>((quorl::kTicksPerSecond + ticks / 2) / ticks); };
    // Rates are ticks per frame, so a very slow one rounds to 0 frames a second; the floor of 1
    // keeps the division below valid.
    const int a = std::max(1, nominal(from)), b = std::max(1, nominal(to));
    // Rounds ff x b / a to nearest, halves up, in integers. Frame 49 at 50 fps going to 25 gives
    // 2500 / 100 = 25, which belongs to the next second, so it is held at 24.
    int f = std::min(b - 1, (2 * ff * b + a) / (2 * a));
    // Cross-multiplied to stay in integers: true only when a frame lasts exactly 1001/30000 or
    // 1001/60000 of a second.
    const bool dropRate = to * 30000 == quorl::kTicksPerSecond * 1001 || to * 60000 == quorl::kTicksPerSecond * 1001;
    const bool drop = sep != ':' && dropRate;
    // Drop frame leaves out the first labels of every minute but each tenth.
    if (drop && ss == 0 && mm % 10 != 0) f = std::max(f, b / 15);
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d%c%02d", hh, mm, ss, drop ? ';' : ':', f);
    return text;
}

std::shared_ptr<Source> OpenSource(const std::string& nameOrPath, const SourceOptions& options) {
    static constexpr std::string_view kDemo = "demo:";
    // The options do not reach the demo source, which is set up only by the text after the colon.
    if (nameOrPath.compare(0, kDemo.size(), kDemo) == 0) return OpenDemoSource(nameOrPath.substr(kDemo.size()));
    return OpenFileSource(nameOrPath, options);
}

}  // namespace media
