/*
 * Turns a "demo:" option string into a source whose pictures and sound are computed from frame and
 * sample numbers. OpenDemoSource parses the options, lays the two scripts out over the requested
 * length and draws the random scene parameters once, into a DemoShared that readers and converters
 * then hold as const. For video, PictureAt turns a time into a frame number and DemoConverter
 * paints that frame; for audio, Read asks SampleAt for the samples inside the duration. Random
 * values come from Mix on fixed seeds, and what a reader remembers between calls just saves work,
 * so results do not depend on read order.
 */
#include "media/read/DemoSource.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <sstream>
#include <stdexcept>

#include "media/read/FileSource.h"

namespace media {
namespace demo {
namespace {

using quorl::kTicksPerSecond;
using quorl::TickTime;

// The script repeats every 20 s; a longer demo cycles through it, each
// cycle's scenes with new pictures.
struct SceneStep {
    double seconds;
    SceneKind kind;
};
// The steps add up to 20 s. Editing a step moves the later ones and changes what tests that check
// against VideoScenes see.
constexpr SceneStep kSceneScript[] = {
    {3.0, SceneKind::Pan},     {2.5, SceneKind::Shapes}, {1.5, SceneKind::Still}, {3.0, SceneKind::PanShapes}, {1.0, SceneKind::Still},
    {2.0, SceneKind::FastPan}, {3.0, SceneKind::Shapes}, {2.0, SceneKind::Still}, {2.0, SceneKind::Pan},
};
struct SoundStep {
    double seconds;
    SoundKind kind;
    // Read by SampleAt for Tone steps alone; the other kinds leave it 0.
    double pitch;  // tone frequency in Hz
};
// Also 20 s in total. SampleAt finds a tone's pitch by its position here, so AudioSegments must
// produce one segment per step, in this order.
constexpr SoundStep kSoundScript[] = {
    {2.0, SoundKind::Tone, 440.0}, {0.6, SoundKind::Silence, 0},  {3.5, SoundKind::Speech, 0}, {0.8, SoundKind::Silence, 0},
    {2.5, SoundKind::Tone, 330.0}, {0.4, SoundKind::Silence, 0},  {4.0, SoundKind::Speech, 0}, {1.2, SoundKind::Silence, 0},
    {3.0, SoundKind::Speech, 0},   {2.0, SoundKind::Tone, 550.0},
};

// Unsigned arithmetic wraps by definition, so the result is the same on every platform.
// Neighbouring inputs give unrelated outputs, which lets plain counters serve as seeds.
std::uint64_t Mix(std::uint64_t x) {  // splitmix64 finaliser
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}
// A uniform number in [lo, hi) from a seed and a slot.
double Uniform(std::uint64_t seed, int slot, double lo, double hi) {
    // The shift leaves 53 bits, as many as a double holds exactly, and 2^-53 scales them to [0,
    // 1). Slots below 131 keep one seed's inputs apart from the next seed's.
    return lo + (hi - lo) * static_cast<double>(Mix(seed * 131 + static_cast<std::uint64_t>(slot)) >> 11) * 0x1.0p-53;
}

}  // namespace

std::vector<Scene> VideoScenes(quorl::FrameRate rate, std::int64_t frameCount) {
    std::vector<Scene> scenes;
    if (rate <= 0) return scenes;
    double fps = static_cast<double>(kTicksPerSecond) / static_cast<double>(rate);
    double at = 0;
    for (std::size_t i = 0;; ++i) {
        const SceneStep& step = kSceneScript[i % std::size(kSceneScript)];
        std::int64_t first = std::llround(at * fps);
        at += step.seconds;
        std::int64_t end = std::min<std::int64_t>(frameCount, std::llround(at * fps));
        if (first >= frameCount) break;
        // At very low rates a step can round to no frames; it is dropped, and the following scene
        // still begins at the same frame. The first scene kept therefore starts at frame 0, which
        // Convert relies on.
        if (end > first) scenes.push_back({first, end, step.kind});
    }
    return scenes;
}

// Cuts the repeating sound script at `duration`, shortening the last segment. A zero duration
// gives an empty list.
std::vector<Sound> AudioSegments(TickTime duration) {
    std::vector<Sound> sounds;
    double at = 0;
    for (std::size_t i = 0;; ++i) {
        const SoundStep& step = kSoundScript[i % std::size(kSoundScript)];
        // Boundaries on whole milliseconds, exact in ticks.
        TickTime start(std::llround(at * 1000) * (kTicksPerSecond / 1000));
        at += step.seconds;
        TickTime end = std::min(duration, TickTime(std::llround(at * 1000) * (kTicksPerSecond / 1000)));
        if (start >= duration) break;
        // Pushed without a filter, so that segment i always comes from script step i modulo the
        // script's length; skipping one here would give later tones the wrong pitch in SampleAt.
        sounds.push_back({start, end, step.kind});
    }
    return sounds;
}

}  // namespace demo

namespace {

using demo::Mix;
using demo::SceneKind;
using demo::SoundKind;
using demo::Uniform;
using quorl::kTicksPerSecond;
using quorl::TickTime;

// What an empty option string yields: 20 s, exactly one pass through both scripts.
struct DemoSettings {
    double duration = 20.0;
    std::int64_t fpsNum = 25, fpsDen = 1;
    int width = 640, height = 360;
    int rate = 48000, channels = 2;
    bool video = true, audio = true;
};

// Throws in every case, so the checks in ParseSettings can go on to use a value after the call
// without an else branch.
[[noreturn]] void BadOption(const std::string& text, const std::string& problem) {
    throw std::runtime_error("'demo:" + text + "': " + problem +
                             " (options: duration=SECONDS, fps=N or N/D, size=WxH, rate=HZ, channels=N, video=0|1, "
                             "audio=0|1, comma-separated)");
}

// Reads key=value items from left to right over the defaults. Empty items are skipped, so a
// trailing comma is accepted, and a repeated key takes its last value.
DemoSettings ParseSettings(const std::string& text) {
    DemoSettings s;
    std::stringstream items(text);
    std::string item;
    while (std::getline(items, item, ',')) {
        if (item.empty()) continue;
        auto eq = item.find('=');
        if (eq == std::string::npos) BadOption(text, "option '" + item + "' has no value");
        std::string key = item.substr(0, eq), value = item.substr(eq + 1);
        const char* v = value.c_str();
        char* end = nullptr;
        // The empty test is needed because strtol reads "" as 0 and leaves `end` on the
        // terminator, which would pass as a full parse. Range is checked on the long, before
        // narrowing; a number too big for long is clamped by strtol and fails there too.
        auto whole = [&](long lo, long hi) {
            long n = std::strtol(v, &end, 10);
            if (value.empty() || *end || n < lo || n > hi)
                BadOption(text, "'" + key + "' must be a whole number from " + std::to_string(lo) + " to " + std::to_string(hi));
            return static_cast<int>(n);
        };
        if (key == "duration") {
            double d = std::strtod(v, &end);
            // Written as !(d >= 0) so that NaN, which strtod accepts, is refused as well; infinity
            // fails the upper bound.
            if (value.empty() || *end || !(d >= 0) || d > 24 * 3600.0) BadOption(text, "'duration' must be a number of seconds from 0 to 86400");
            s.duration = d;
        } else if (key == "fps") {
            long n = std::strtol(v, &end, 10), d = 1;
            // "30000/1001" stops first at the slash and then reads 1001. "25/" reads a denominator
            // of 0, which the next check refuses before it divides.
            if (*end == '/') d = std::strtol(end + 1, &end, 10);
            if (value.empty() || *end || n <= 0 || d <= 0 || n > 1000000 || d > 1000000 || static_cast<double>(n) / static_cast<double>(d) > 1000)
                BadOption(text, "'fps' must be a rate like 25 or 30000/1001");
            s.fpsNum = n, s.fpsDen = d;
        } else if (key == "size") {
            int w = 0, h = 0;
            char x = 0, extra = 0;
            std::istringstream in(value);
            // The read of `extra` must fail: it catches trailing text, as in "640x360p". The
            // stream skips blanks, so "640 x 360" passes.
            if (!(in >> w >> x >> h) || x != 'x' || (in >> extra) || w < 2 || h < 2 || w > 8192 || h > 8192)
                BadOption(text, "'size' must be WIDTHxHEIGHT, each from 2 to 8192");
            s.width = w, s.height = h;
        } else if (key == "rate") {
            s.rate = whole(1000, 384000);
        } else if (key == "channels") {
            s.channels = whole(1, 16);
        } else if (key == "video") {
            s.video = whole(0, 1) != 0;
        } else if (key == "audio") {
            s.audio = whole(0, 1) != 0;
        } else {
            BadOption(text, "unknown option '" + key + "'");
        }
    }
    if (!s.video && !s.audio) BadOption(text, "video=0 and audio=0 leave nothing");
    return s;
}

// ------------------------------------------------------------------ video

struct Rect {
    // The position is where the rectangle's top left corner stands at the scene's start; Convert
    // works out later positions from it with Bounce.
    double x0, y0, w, h, vx, vy;  // start position, size and speed, in demo pixels (per second)
    int y, u, v;
};

// All the random choices for one scene, drawn once so that its frames share them. Convert adds
// just the time since firstFrame.
struct ScenePlan {
    std::int64_t firstFrame = 0;
    SceneKind kind = SceneKind::Pan;
    int luma = 128, tileShift = 6, u = 128, v = 128;
    double panX = 0, panY = 0;  // pixels per second
    std::vector<Rect> rects;
};

// Draws a scene's look from its index alone, so a scene in a later script cycle gets new pictures.
// Every property has a fixed slot: reusing a slot would tie two properties together, and
// renumbering one changes the generated pictures.
ScenePlan PlanScene(const demo::Scene& scene, std::size_t index, int width, int height) {
    ScenePlan p;
    p.firstFrame = scene.firstFrame;
    p.kind = scene.kind;
    std::uint64_t seed = 1000 + index;
    // 50 to 149. Convert adds at most 39 for the gradient, 40 for the checker and 45 for a line,
    // so the sum can pass 235 and is capped there, but never falls below 50.
    p.luma = static_cast<int>(Uniform(seed, 0, 50, 150));
    p.tileShift = 5 + static_cast<int>(Uniform(seed, 1, 0, 3));  // tiles of 32, 64 or 128 pixels
    p.u = static_cast<int>(Uniform(seed, 2, 70, 186));
    p.v = static_cast<int>(Uniform(seed, 3, 70, 186));
    double dir = Uniform(seed, 4, 0, 2 * std::numbers::pi);
    double speed = 0;
    switch (scene.kind) {
        case SceneKind::Pan:
            speed = Uniform(seed, 5, 40, 90);
            break;
        case SceneKind::PanShapes:
            speed = Uniform(seed, 5, 20, 50);
            break;
        case SceneKind::FastPan:
            speed = Uniform(seed, 5, 250, 400);
            break;
        default:
            break;
    }
    p.panX = speed * std::cos(dir);
    // Vertical speed is held to 0.3 of the horizontal factor, which keeps pans mostly sideways.
    p.panY = 0.3 * speed * std::sin(dir);
    // Stills get rectangles too; their speeds have no effect, because Convert holds the time at 0.
    bool shapes = scene.kind == SceneKind::Shapes || scene.kind == SceneKind::PanShapes || scene.kind == SceneKind::Still;
    if (shapes) {
        // 3 to 5 rectangles, within the 8 boxes Convert has room for.
        int n = 3 + static_cast<int>(Uniform(seed, 6, 0, 3));
        for (int i = 0; i < n; ++i) {
            // Ten slots per rectangle, starting at 10 to stay clear of the scene's own slots 0 to
            // 6; nine are used.
            int s = 10 + 10 * i;
            Rect r;
            r.w = Uniform(seed, s, 0.05, 0.2) * width;
            r.h = Uniform(seed, s + 1, 0.08, 0.3) * height;
            // Starts inside the range that Bounce covers, so the rectangle is wholly in the
            // picture from the first frame.
            r.x0 = Uniform(seed, s + 2, 0, width - r.w);
            r.y0 = Uniform(seed, s + 3, 0, height - r.h);
            r.vx = Uniform(seed, s + 4, -160, 160);
            r.vy = Uniform(seed, s + 5, -80, 80);
            r.y = static_cast<int>(Uniform(seed, s + 6, 30, 225));
            r.u = static_cast<int>(Uniform(seed, s + 7, 40, 216));
            r.v = static_cast<int>(Uniform(seed, s + 8, 40, 216));
            p.rects.push_back(r);
        }
    }
    return p;
}

// Position on [0, span] moving at constant speed and bouncing off both ends.
double Bounce(double x, double span) {
    if (span <= 0) return 0;
    double period = 2 * span;
    double m = std::fmod(x, period);
    // fmod keeps the sign of x, so movement to the left or up needs lifting into [0, period).
    if (m < 0) m += period;
    return m <= span ? m : period - m;
}

// Filled by DemoSource's constructor and const from then on, so several readers can use it without
// locking. They share ownership and may outlive the source. plans[i] belongs to scenes[i], in
// rising order of firstFrame.
struct DemoShared {
    SourceInfo info;
    DemoSettings settings;
    std::int64_t frameCount = 0;
    std::vector<demo::Scene> scenes;
    std::vector<ScenePlan> plans;
    std::vector<demo::Sound> sounds;
};

// Holds a frame number instead of samples; painting waits until a DemoConverter knows the output
// size.
class DemoPicture final : public Picture {
public:
    std::int64_t frame = 0;
};

// Paints a frame directly at the output size: it evaluates the pattern at the demo pixel under
// each output pixel, rather than drawing at full size and scaling.
class DemoConverter final : public FrameConverter {
public:
    DemoConverter(std::shared_ptr<const DemoShared> shared, int width, int height)
        : shared_(std::move(shared)), width_(width), height_(height), ux_(width), vy_(height) {
        // Output pixel to demo pixel (nearest), fixed per converter.
        const int W = shared_->info.width, H = shared_->info.height;
        // Samples at pixel centres. From 640 to 320 wide, columns 0, 1 and 2 map to 1, 3 and 5; at
        // equal widths x maps to itself. The table never decreases and stays below W, which the
        // binary searches in Convert need.
        for (int x = 0; x < width; ++x) ux_[x] = static_cast<int>((2 * x + 1) * static_cast<std::int64_t>(W) / (2 * width));
        for (int y = 0; y < height; ++y) vy_[y] = static_cast<int>((2 * y + 1) * static_cast<std::int64_t>(H) / (2 * height));
    }

    void Convert(const Picture& picture, VuyaFrame& out) override {
        // A picture of another kind throws std::bad_cast here.
        const auto& pic = dynamic_cast<const DemoPicture&>(picture);
        const DemoShared& d = *shared_;
        out.width = width_;
        out.height = height_;
        out.rowBytes = 4 * width_;
        // A caller that passes the same VuyaFrame again reuses its memory.
        out.pixels.resize(static_cast<std::size_t>(out.rowBytes) * height_);
        out.sourceTime = pic.sourceTime;
        auto it = std::upper_bound(d.plans.begin(), d.plans.end(), pic.frame, [](std::int64_t f, const ScenePlan& p) { return f < p.firstFrame; });
        // The last plan starting at or before the frame. One exists because plans begin at frame 0
        // and PictureAt yields no negative frame.
        const ScenePlan& p = *(it - 1);
        // Seconds into the scene; a still holds its first picture.
        double tau = p.kind == SceneKind::Still ? 0.0
                                                : static_cast<double>(pic.frame - p.firstFrame) * static_cast<double>(d.info.frameRate) /
                                                      static_cast<double>(kTicksPerSecond);
        const int W = d.info.width, H = d.info.height;
        // Offsets are computed from the scene's start, not added up frame by frame, so a frame
        // looks the same however it is reached.
        const int px = static_cast<int>(std::lround(p.panX * tau)), py = static_cast<int>(std::lround(p.panY * tau));
        const int tile = 1 << p.tileShift, mask = tile - 1;
        // Rectangles in output pixels for this frame.
        struct Box {
            int x0, x1, y0, y1, y, u, v;
        };
        Box boxes[8];
        int nb = 0;
        for (const Rect& r : p.rects) {
            double x = Bounce(r.x0 + r.vx * tau, W - r.w), y = Bounce(r.y0 + r.vy * tau, H - r.h);
            // The first output column whose demo pixel is at or past v. Both edges use it, giving
            // a half-open range within the output. At half of 640, edges 100 and 200 become
            // columns 50 and 100.
            auto ox = [&](double v) { return static_cast<int>(std::lower_bound(ux_.begin(), ux_.end(), static_cast<int>(v)) - ux_.begin()); };
            auto oy = [&](double v) { return static_cast<int>(std::lower_bound(vy_.begin(), vy_.end(), static_cast<int>(v)) - vy_.begin()); };
            if (nb < 8) boxes[nb++] = {ox(x), ox(x + r.w), oy(y), oy(y + r.h), r.y, r.u, r.v};
        }
        for (int oy = 0; oy < height_; ++oy) {
            const int b = vy_[oy] + py;
            const int rowTile = b >> p.tileShift;  // arithmetic shift: floor also below 0
            // The mask also works below 0: with tiles of 64, -1 gives 63, the last row of the tile
            // above. Lines are 3 demo pixels thick on the tile's top and left edges.
            const bool rowLine = (b & mask) < 3;
            // Taken from the row without the pan, so the gradient stays fixed to the picture while
            // the tiles move.
            const int grad = vy_[oy] * 40 / H;
            std::uint8_t* o = out.pixels.data() + static_cast<std::ptrdiff_t>(oy) * out.rowBytes;
            for (int ox = 0; ox < width_; ++ox) {
                const int a = ux_[ox] + px;
                const int checker = ((a >> p.tileShift) ^ rowTile) & 1;
                int Y = p.luma + grad + checker * 40 + ((rowLine || (a & mask) < 3) ? 45 : 0);
                o[4 * ox + 0] = static_cast<std::uint8_t>(p.v);
                o[4 * ox + 1] = static_cast<std::uint8_t>(p.u + checker * 12);
                o[4 * ox + 2] = static_cast<std::uint8_t>(std::min(Y, 235));
                o[4 * ox + 3] = 255;
            }
            // Goes over the finished backdrop row, so later rectangles cover earlier ones. Alpha
            // keeps the 255 written above.
            for (int i = 0; i < nb; ++i) {
                const Box& bx = boxes[i];
                if (oy < bx.y0 || oy >= bx.y1) continue;
                for (int ox = bx.x0; ox < bx.x1; ++ox) {
                    o[4 * ox + 0] = static_cast<std::uint8_t>(bx.v);
                    o[4 * ox + 1] = static_cast<std::uint8_t>(bx.u);
                    o[4 * ox + 2] = static_cast<std::uint8_t>(bx.y);
                }
            }
        }
    }

private:
    std::shared_ptr<const DemoShared> shared_;
    int width_, height_;
    std::vector<int> ux_, vy_;
};

// Needs no seeking: any time leads straight to its frame number by division.
class DemoVideoReader final : public VideoReader {
public:
    DemoVideoReader(std::shared_ptr<const DemoShared> shared, int width, int height) : shared_(std::move(shared)), width_(width), height_(height) {}

    bool FrameAt(TickTime t, VuyaFrame& out) override { return ConvertedFrameAt(t, out); }

    std::shared_ptr<const Picture> PictureAt(TickTime t) override {
        const DemoShared& d = *shared_;
        if (d.frameCount <= 0) return nullptr;
        // Frame k is shown from k * rate until the next; before 0 the first.
        std::int64_t ticks = t.GetTicks();
        std::int64_t k = ticks < 0 ? 0 : ticks / d.info.frameRate;
        // Times past the end show the last frame. At 500 frames, anything from frame 500 on gives
        // 499.
        k = std::min(k, d.frameCount - 1);
        // Asking for the same frame again returns the same object. A new frame gets a new object
        // instead of changing the old one, which a caller may still hold.
        if (!last_ || last_->frame != k) {
            auto p = std::make_shared<DemoPicture>();
            p->frame = k;
            p->sourceTime = TickTime(k * d.info.frameRate);
            last_ = std::move(p);
        }
        return last_;
    }

    std::unique_ptr<FrameConverter> CreateConverter() const override { return std::make_unique<DemoConverter>(shared_, width_, height_); }

private:
    std::shared_ptr<const DemoShared> shared_;
    int width_, height_;
    std::shared_ptr<DemoPicture> last_;
};

// ------------------------------------------------------------------ audio

struct Syllable {
    double start, end, f0, formant;
};

// Generates sound at the reader's own rate, so there is no resampling, and gives every channel the
// same signal. Syllables are planned once in the constructor and looked up by SampleAt.
class DemoAudioReader final : public AudioReader {
public:
    DemoAudioReader(std::shared_ptr<const DemoShared> shared, int rate, int channels) : shared_(std::move(shared)), rate_(rate), channels_(channels) {
        if (rate <= 0 || channels <= 0) throw std::invalid_argument("audio reader: rate and channels must be positive");
        const DemoShared& d = *shared_;
        std::int64_t total = d.info.audioDuration.GetTicks();
        // The product is taken in 128 bits so that ticks times rate cannot overflow.
        endSample_ = static_cast<std::int64_t>(static_cast<__int128>(total) * rate / kTicksPerSecond);
        // Speech: syllables of 120-280 ms with 20-80 ms between them, and
        // after one in five a word gap of 250-400 ms.
        std::uint64_t seed = 7;
        for (const auto& s : d.sounds) {
            double a = s.start.ToSeconds(), b = s.end.ToSeconds();
            if (s.kind != SoundKind::Speech) continue;
            int slot = 0;
            double at = a + 0.05;
            // A segment of 0.15 s or less gets no syllable. Otherwise the last one is cut 0.05 s
            // before the segment's end and keeps at least 0.05 s, so SampleAt never divides by a
            // zero length.
            while (at < b - 0.1) {
                double len = Uniform(seed, slot++, 0.12, 0.28);
                double end = std::min(at + len, b - 0.05);
                // Braces evaluate from left to right, so the two slots go to pitch and formant in
                // a fixed order; function arguments would not guarantee that. Segments come in
                // time order, which leaves the list sorted for SampleAt's search.
                syllables_.push_back({at, end, Uniform(seed, slot++, 100, 190), Uniform(seed, slot++, 400, 900)});
                bool wordGap = Uniform(seed, slot++, 0, 1) < 0.2;
                at = end + (wordGap ? Uniform(seed, slot++, 0.25, 0.4) : Uniform(seed, slot++, 0.02, 0.08));
            }
            // Gives the next speech segment other syllables.
            ++seed;
        }
    }

    void Read(std::int64_t start, std::int64_t count, float* const* out) override {
        const DemoShared& d = *shared_;
        for (std::int64_t i = 0; i < count; ++i) {
            std::int64_t n = start + i;
            // Indices before 0 or past the end are valid and give silence.
            float v = (n >= 0 && n < endSample_) ? SampleAt(d, n) : 0.0f;
            for (int c = 0; c < channels_; ++c) out[c][i] = v;
        }
    }

private:
    float SampleAt(const DemoShared& d, std::int64_t n) {
        const double t = static_cast<double>(n) / rate_;
        const TickTime tt(static_cast<std::int64_t>(static_cast<__int128>(n) * kTicksPerSecond / rate_));
        // sound_ remembers the last segment, so sequential reads skip the search. Its starting
        // value SIZE_MAX fails the size test first, so nothing is indexed before a search has
        // succeeded.
        if (sound_ >= d.sounds.size() || tt < d.sounds[sound_].start || tt >= d.sounds[sound_].end) {
            auto it = std::upper_bound(d.sounds.begin(), d.sounds.end(), tt, [](TickTime x, const demo::Sound& s) { return x < s.start; });
            if (it == d.sounds.begin()) return 0.0f;
            sound_ = static_cast<std::size_t>(it - d.sounds.begin()) - 1;
            if (tt >= d.sounds[sound_].end) return 0.0f;
        }
        const demo::Sound& s = d.sounds[sound_];
        const double twoPi = 2 * std::numbers::pi;
        if (s.kind == SoundKind::Tone) {
            // Segment 14, for example, is script step 4, at 330 Hz.
            double f = demo::kSoundScript[sound_ % std::size(demo::kSoundScript)].pitch;
            // 10 ms ramps at both ends: no clicks at the edges of the tone.
            double a = s.start.ToSeconds(), b = s.end.ToSeconds();
            double ramp = std::min({1.0, (t - a) / 0.01, (b - t) / 0.01});
            // Dividing by 1.3, the sum of the two partials' weights, keeps the peak within 0.3.
            // The phase runs from time 0 of the demo, so a sample needs no state from the one
            // before.
            return static_cast<float>(0.3 * ramp * (std::sin(twoPi * f * t) + 0.3 * std::sin(twoPi * 1.5 * f * t)) / 1.3);
        }
        if (s.kind != SoundKind::Speech) return 0.0f;
        auto it = std::upper_bound(syllables_.begin(), syllables_.end(), t, [](double x, const Syllable& y) { return x < y.start; });
        if (it == syllables_.begin()) return 0.0f;
        const Syllable& y = *(it - 1);
        if (t >= y.end) return 0.0f;
        // Squared, this rises smoothly from 0 to 1 at mid-syllable and back to 0, so syllables
        // start and stop without clicks.
        double env = std::sin(std::numbers::pi * (t - y.start) / (y.end - y.start));
        env *= env;
        double voiced = 0;
        for (int k = 1; k <= 8; ++k) {
            double fk = k * y.f0;
            // Harmonics near the formant are strongest, and 0.15 / k keeps the others audible.
            // With f0 100 and formant 400, the fourth gets 1 + 0.0375.
            double w = std::exp(-((fk - y.formant) * (fk - y.formant)) / (2 * 300.0 * 300.0)) + 0.15 / k;
            voiced += w * std::sin(twoPi * fk * t);
        }
        // Scaled to [-1, 1) and keyed by the sample index, so the noise repeats exactly when a
        // stretch is read again.
        double noise = static_cast<double>(Mix(static_cast<std::uint64_t>(n)) >> 11) * 0x1.0p-52 - 1.0;
        return static_cast<float>(env * (0.25 * voiced + 0.08 * noise));
    }

    std::shared_ptr<const DemoShared> shared_;
    int rate_, channels_;
    std::int64_t endSample_ = 0;
    std::vector<Syllable> syllables_;
    std::size_t sound_ = SIZE_MAX;
};

class DemoSource final : public Source {
public:
    explicit DemoSource(const std::string& text) {
        auto d = std::make_shared<DemoShared>();
        d->settings = ParseSettings(text);
        const DemoSettings& s = d->settings;
        d->info.name = "demo:" + text;
        if (s.video) {
            d->info.hasVideo = true;
            d->info.width = s.width;
            d->info.height = s.height;
            d->info.frameRate = quorl::FrameRateFromFraction(s.fpsNum, s.fpsDen);
            // Rounded to whole frames: 1 s at 30000/1001 gives 30. A very short duration can give
            // 0 frames, and PictureAt then returns null.
            d->frameCount = std::llround(s.duration * static_cast<double>(s.fpsNum) / static_cast<double>(s.fpsDen));
            d->info.videoDuration = TickTime(d->frameCount, d->info.frameRate);
            d->scenes = demo::VideoScenes(d->info.frameRate, d->frameCount);
            for (std::size_t i = 0; i < d->scenes.size(); ++i) d->plans.push_back(PlanScene(d->scenes[i], i, s.width, s.height));
            d->info.videoStreamIndex = 0;
        }
        if (s.audio) {
            d->info.hasAudio = true;
            d->info.sampleRate = s.rate;
            d->info.channels = s.channels;
            std::int64_t samples = std::llround(s.duration * s.rate);
            d->info.audioDuration = TickTime(static_cast<std::int64_t>(static_cast<__int128>(samples) * kTicksPerSecond / s.rate));
            d->sounds = demo::AudioSegments(d->info.audioDuration);
            // Numbered as in a file with the video stream first.
            d->info.audioStreamIndex = s.video ? 1 : 0;
        }
        // As for a file: the picture, where there is one, gives the length.
        d->info.duration = d->info.hasVideo && d->info.videoDuration > TickTime(0) ? d->info.videoDuration : d->info.audioDuration;
        shared_ = std::move(d);
    }

    const SourceInfo& Info() const override { return shared_->info; }

    std::unique_ptr<VideoReader> OpenVideo(int width, int height) override {
        if (!shared_->info.hasVideo) throw std::runtime_error("'" + shared_->info.name + "': has no video stream");
        // DemoConverter sizes its tables by these values and divides by them. OpenAudio leaves the
        // matching check to the reader's constructor.
        if (width <= 0 || height <= 0) throw std::invalid_argument("video reader: size must be positive");
        return std::make_unique<DemoVideoReader>(shared_, width, height);
    }

    std::unique_ptr<AudioReader> OpenAudio(int sampleRate, int channels) override {
        if (!shared_->info.hasAudio) throw std::runtime_error("'" + shared_->info.name + "': has no audio stream");
        return std::make_unique<DemoAudioReader>(shared_, sampleRate, channels);
    }

private:
    std::shared_ptr<const DemoShared> shared_;
};

}  // namespace

// `options` is the text after "demo:". A bad option throws std::runtime_error from here, before
// any reader exists.
std::shared_ptr<Source> OpenDemoSource(const std::string& options) { return std::make_shared<DemoSource>(options); }

}  // namespace media
