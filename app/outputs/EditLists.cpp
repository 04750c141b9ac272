#include "common/TimeArgs.h"
#include "media/read/Source.h"
#include "outputs/EditLists.h"
#include "outputs/Markup.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

namespace app {

namespace {

using quorl::TickTime;
using Spindle::kMediaType_Audio;
using Spindle::kMediaType_Video;

// ---------------------------------------------------------------------------
// What the writers share: the sources, and each track as clips with the
// dissolve (if any) over the join after each clip.

struct SourceEntry {
    const media::Source* source = nullptr;
    std::string name;  // as opened: a path or "demo:..."
    bool isFile = false;
    std::string path;  // absolute, for files
    std::string stem;  // file name without its extension (or the name)
    // Where the source's start timecode puts its first frame: the label of
    // its timecode track or tag read at its own rate; zero without one.
    TickTime timecode = quorl::kTime_Zero;
};

// A start timecode's label ("10:00:00:00", drop frame "01:00:00;00") as a
// time, counting frames of `rate`; zero for none, or for a label the rate
// cannot hold.
TickTime TimecodeStart(const std::string& label, quorl::FrameRate rate) {
    if (label.empty() || rate <= 0) return quorl::kTime_Zero;
    try {
        return ParseTime(label, rate);
    } catch (const std::invalid_argument&) {
        return quorl::kTime_Zero;
    }
}

class SourceTable {
public:
    std::size_t IndexOf(const std::shared_ptr<media::Source>& s) {
        auto it = index_.find(s.get());
        if (it != index_.end()) return it->second;
        SourceEntry e;
        e.source = s.get();
        e.name = s ? s->Info().name : std::string();
        std::error_code ec;
        e.isFile = !e.name.empty() && std::filesystem::is_regular_file(e.name, ec);
        if (e.isFile) {
            e.path = std::filesystem::absolute(e.name, ec).lexically_normal().string();
            e.stem = std::filesystem::path(e.name).stem().string();
            e.timecode = TimecodeStart(s->Info().video.timecode, s->Info().frameRate);
        } else {
            // "demo:duration=4" is the demo source: its kind names the clip and the reel.
            e.stem = e.name.substr(0, e.name.find(':'));
            if (e.stem.empty()) e.stem = e.name;
        }
        index_.emplace(s.get(), entries_.size());
        entries_.push_back(e);
        return entries_.size() - 1;
    }
    const SourceEntry& operator[](std::size_t i) const { return entries_[i]; }
    std::size_t size() const { return entries_.size(); }

private:
    std::map<const media::Source*, std::size_t> index_;
    std::vector<SourceEntry> entries_;
};

struct Join {
    TickTime start, end;  // the transition over the join, on the timeline
};

struct TrackClips {
    std::vector<Spindle::TrackItemRecord> clips;
    std::vector<std::optional<Join>> joins;  // joins[i]: between clips[i] and clips[i + 1]
    // How much of its source each clip plays: its own length, or for a piece
    // of a retimed clip the source its two key frames span.
    std::vector<TickTime> played;
};

// A retimed clip as the formats can say it: one piece between each two key
// frames, each playing its stretch of source evenly faster or slower. The
// clip's join to the next clip goes with its last piece.
TrackClips SplitRetimedClips(TrackClips t) {
    TrackClips out;
    for (std::size_t i = 0; i < t.clips.size(); ++i) {
        Spindle::TrackItemRecord& c = t.clips[i];
        if (c.retime.size() < 2) {
            out.played.push_back(c.end - c.start);
            out.clips.push_back(std::move(c));
            out.joins.push_back(t.joins[i]);
            continue;
        }
        const Spindle::RetimeMap map = std::move(c.retime);
        c.retime.clear();
        for (std::size_t k = 0; k + 1 < map.size(); ++k) {
            Spindle::TrackItemRecord piece = c;
            piece.start = c.start + map[k].timeline;
            piece.end = c.start + map[k + 1].timeline;
            piece.sourceIn = c.sourceIn + map[k].source;
            out.played.push_back(map[k + 1].source - map[k].source);
            out.clips.push_back(std::move(piece));
            out.joins.push_back(k + 2 == map.size() ? t.joins[i] : std::nullopt);
        }
    }
    return out;
}

// A track's clips in timeline order, each transition attached to the join it
// lies over: two clips that meet (one ends where the next starts) with the
// meeting point inside the transition. A transition over no join has
// nothing to blend and is left out.
TrackClips ReadTrack(const Spindle::Sequence& seq, const Brio::MediaType& type, std::size_t k) {
    TrackClips t;
    std::vector<Spindle::TrackItemRecord> transitions;
    for (auto& r : seq.Items(type, k)) (r.kind == Spindle::kTrackItemKind_Clip ? t.clips : transitions).push_back(std::move(r));
    t.joins.resize(t.clips.size());
    for (const auto& tr : transitions) {
        // Clips do not overlap, so their ends rise: start at the first clip
        // ending within the transition and stop past its end.
        const auto first =
            std::lower_bound(t.clips.begin(), t.clips.end(), tr.start, [](const Spindle::TrackItemRecord& c, TickTime t) { return c.end < t; });
        for (std::size_t i = static_cast<std::size_t>(first - t.clips.begin()); i + 1 < t.clips.size() && t.clips[i].end <= tr.end; ++i) {
            const TickTime j = t.clips[i].end;
            if (j == t.clips[i + 1].start && tr.start <= j && j <= tr.end && !t.joins[i]) {
                t.joins[i] = Join{tr.start, tr.end};
                break;
            }
        }
    }
    return SplitRetimedClips(std::move(t));
}

// The sequence's end: the latest clip end over every track.
TickTime SequenceEnd(const Spindle::Sequence& seq) {
    TickTime end = quorl::kTime_Zero;
    for (const auto& type : {kMediaType_Video, kMediaType_Audio})
        for (std::size_t k = 0; k < seq.TrackCount(type); ++k) end = std::max(end, seq.TrackEnd(type, k));
    return end;
}

// The source of the earliest clip of a kind (the lowest track on a tie), or null.
std::shared_ptr<media::Source> EarliestSource(const Spindle::Sequence& seq, const Brio::MediaType& type) {
    std::shared_ptr<media::Source> first;
    TickTime start = quorl::kTime_Max;
    for (std::size_t k = 0; k < seq.TrackCount(type); ++k)
        for (const auto& r : seq.Items(type, k))
            if (r.kind == Spindle::kTrackItemKind_Clip && r.source && r.start < start) {
                start = r.start;
                first = r.source;
            }
    return first;
}

// The audio streams of the inputs beside the one the fit played, as
// positions in SourceInfo::audioStreams: those of the earliest sound's
// source, in file order, as the output carries them. A clip plays stream
// `p` of its own source where it has one, and is silent there otherwise.
std::vector<std::size_t> OtherAudioStreams(const Spindle::Sequence& seq) {
    std::vector<std::size_t> others;
    const auto first = EarliestSource(seq, kMediaType_Audio);
    if (!first) return others;
    const media::SourceInfo& info = first->Info();
    for (std::size_t p = 0; p < info.audioStreams.size(); ++p)
        if (info.audioStreams[p].streamIndex != info.audioStreamIndex) others.push_back(p);
    return others;
}

// The video frame rate, which MLT and EDL count in. An audio-only sequence
// keeps its settings' frame rate (25 fps unless set).
quorl::FrameRate FrameGrid(const Spindle::Sequence& seq) { return seq.Settings().frameRate > 0 ? seq.Settings().frameRate : quorl::kFrameRate_25; }

// The start timecode the output carries: the label of the source its
// pictures are described from (the earliest picture's) at the sequence's
// rate, as the exporter writes it.
std::string OutputTimecode(const Spindle::Sequence& seq) {
    const auto first = EarliestSource(seq, kMediaType_Video);
    return first ? media::TimecodeAtRate(first->Info().video.timecode, first->Info().frameRate, FrameGrid(seq)) : std::string();
}

// Nearest frame of a time (half way rounds up), floor-based so that negative
// times round the same way.
std::int64_t NearestFrame(TickTime t, quorl::FrameRate rate) {
    const std::int64_t x = t.GetTicks() + rate / 2;
    std::int64_t q = x / rate;
    if (x % rate != 0 && x < 0) --q;
    return q;
}

std::int64_t FramesUp(TickTime t, quorl::FrameRate rate) {
    const std::int64_t x = t.GetTicks();
    return x / rate + (x % rate > 0 ? 1 : 0);
}

// A track on the frame grid. Every boundary is rounded on its own, so clips
// that meet still meet and the track's length stays its rounded end.
struct FrameClip {
    std::size_t source = 0;
    std::int64_t start = 0, end = 0;  // timeline frames [start, end)
    std::int64_t in = 0;              // source frame shown at `start`
    // A piece of a retimed clip, which plays faster or slower: the source
    // frames it plays over [start, end). None: a frame a frame.
    std::optional<std::int64_t> played;
    bool Retimed() const { return played.has_value(); }
};
struct FrameJoin {
    std::int64_t start = 0, end = 0;  // the dissolve, timeline frames
};
struct FrameTrack {
    std::vector<FrameClip> clips;
    std::vector<std::optional<FrameJoin>> joins;  // as TrackClips::joins
};

// Rounded to frames, a clip can vanish (audio pieces shorter than half a
// frame) and a short crossfade can shrink to nothing; such a crossfade is
// kept one frame long. A dissolve that no longer fits between the ones
// around it, or past either clip's visible part, becomes a plain cut: the
// formats cannot overlap two transitions.
FrameTrack ToFrames(const TrackClips& t, quorl::FrameRate rate, SourceTable& sources) {
    FrameTrack f;
    for (std::size_t i = 0; i < t.clips.size(); ++i) {
        const auto& c = t.clips[i];
        // The source in-point follows the rounded start by the clip's own
        // offset, rounded once: the sound stays within half a frame of
        // where it plays in the sequence.
        FrameClip fc{sources.IndexOf(c.source), NearestFrame(c.start, rate), NearestFrame(c.end, rate), 0, std::nullopt};
        fc.in = std::max<std::int64_t>(0, fc.start + NearestFrame(c.sourceIn - c.start, rate));
        // A piece that plays faster or slower: its source rounded on its own.
        if (t.played[i] != c.end - c.start) fc.played = std::max<std::int64_t>(1, NearestFrame(c.sourceIn + t.played[i], rate) - fc.in);
        if (fc.end <= fc.start) {
            // Gone: whatever joined it to its neighbours goes with it.
            if (!f.joins.empty()) f.joins.back().reset();
            continue;
        }
        std::optional<FrameJoin> j;
        if (t.joins[i] && t.joins[i]->end > t.joins[i]->start)
            j = FrameJoin{NearestFrame(t.joins[i]->start, rate), NearestFrame(t.joins[i]->end, rate)};
        if (j && j->end <= j->start) {
            if (j->start == fc.end)
                j->end = j->start + 1;
            else
                j->start = j->end - 1;
        }
        f.clips.push_back(fc);
        f.joins.push_back(j);
    }
    // The last clip has no join after it.
    if (!f.joins.empty()) f.joins.back().reset();
    std::int64_t visibleStart = f.clips.empty() ? 0 : f.clips[0].start;
    for (std::size_t i = 0; i < f.clips.size(); ++i) {
        if (i > 0 && !f.joins[i - 1]) visibleStart = f.clips[i].start;
        auto& j = f.joins[i];
        if (!j) continue;
        const std::int64_t meet = f.clips[i].end;
        const bool fits = i + 1 < f.clips.size() && f.clips[i + 1].start == meet && j->start >= visibleStart && j->start <= meet && meet <= j->end &&
                          j->end <= f.clips[i + 1].end;
        if (!fits) {
            j.reset();
            continue;
        }
        visibleStart = j->end;
    }
    return f;
}

// Where the picture goes from one input to the next, the sound does so at
// the same frame. In the sequence the sound's join lies where the audio
// edits before it put it, a fraction of a frame or two from the picture's
// (the sound's sync error there, within the fit's limits); an editor reading
// the list sees one input end and the next begin, so the sound's join is
// moved onto the picture's. The sound after the join keeps its offset
// against the timeline (it is trimmed or extended at its head, never at
// its source's start), the sound before it is cut or extended at its tail.
// Joins under a transition, or whose move would reach a transition or use
// up a clip, stay where they are.
void MeetPictureAtJoins(const FrameTrack& picture, FrameTrack& sound, std::int64_t reach) {
    std::size_t k = 0;
    for (std::size_t i = 0; i + 1 < picture.clips.size(); ++i) {
        const FrameClip &a = picture.clips[i], &b = picture.clips[i + 1];
        if (a.source == b.source || picture.joins[i] || a.end != b.start) continue;
        const std::int64_t join = b.start;
        while (k + 1 < sound.clips.size() && sound.clips[k].end < join - reach) ++k;
        for (std::size_t m = k; m + 1 < sound.clips.size() && sound.clips[m].end <= join + reach; ++m) {
            FrameClip &x = sound.clips[m], &y = sound.clips[m + 1];
            if (x.source != a.source || y.source != b.source || x.end != y.start || sound.joins[m] || x.Retimed() || y.Retimed()) continue;
            const std::int64_t headroom = (m > 0 && sound.joins[m - 1]) ? sound.joins[m - 1]->end : x.start;
            const std::int64_t tailroom = sound.joins[m + 1] ? sound.joins[m + 1]->start : y.end;
            if (join <= headroom || join >= tailroom) break;
            y.in = std::max<std::int64_t>(0, y.in + (join - y.start));
            x.end = y.start = join;
            break;
        }
    }
}

// A piece that goes on where the one before it ends, in the same source, is
// one clip on the frame grid: the edit between them (an audio edit shorter
// than half a frame) rounded away, and a crossfade over it would blend a
// frame into itself.
void JoinContinuousPieces(FrameTrack& f) {
    FrameTrack out;
    for (std::size_t i = 0; i < f.clips.size(); ++i) {
        const FrameClip& c = f.clips[i];
        if (!out.clips.empty()) {
            FrameClip& prev = out.clips.back();
            if (prev.source == c.source && prev.end == c.start && prev.in + (prev.end - prev.start) == c.in && !prev.Retimed() && !c.Retimed()) {
                prev.end = c.end;
                out.joins.back() = f.joins[i];
                continue;
            }
        }
        out.clips.push_back(c);
        out.joins.push_back(f.joins[i]);
    }
    f = std::move(out);
}

// A track's clips as they play stream `p` of their sources (a position in
// SourceInfo::audioStreams): a clip of a source without one is left out,
// with the dissolves at its joins.
FrameTrack OnStream(const FrameTrack& f, const SourceTable& sources, std::size_t p) {
    FrameTrack out;
    for (std::size_t i = 0; i < f.clips.size(); ++i) {
        const SourceEntry& s = sources[f.clips[i].source];
        if (s.isFile && p < s.source->Info().audioStreams.size()) {
            out.clips.push_back(f.clips[i]);
            out.joins.push_back(f.joins[i]);
        } else if (!out.joins.empty()) {
            out.joins.back().reset();
        }
    }
    return out;
}

// Every track of the sequence on the frame grid, video tracks first; each
// audio track's joins of inputs met with the first video track's.
struct FrameTracks {
    std::vector<FrameTrack> video, audio;
};

FrameTracks OnFrameGrid(const Spindle::Sequence& seq, quorl::FrameRate rate, SourceTable& sources) {
    FrameTracks t;
    for (std::size_t k = 0; k < seq.TrackCount(kMediaType_Video); ++k)
        t.video.push_back(ToFrames(ReadTrack(seq, kMediaType_Video, k), rate, sources));
    for (std::size_t k = 0; k < seq.TrackCount(kMediaType_Audio); ++k)
        t.audio.push_back(ToFrames(ReadTrack(seq, kMediaType_Audio, k), rate, sources));
    // A tenth of a second covers any sync error the fit lets through.
    const std::int64_t reach = std::max<std::int64_t>(2, FramesUp(TickTime(quorl::kTicksPerSecond / 10), rate));
    for (auto& a : t.audio) {
        if (!t.video.empty()) MeetPictureAtJoins(t.video.front(), a, reach);
        JoinContinuousPieces(a);
    }
    for (auto& v : t.video) JoinContinuousPieces(v);
    return t;
}

// 25, 29.97, 23.98: a frame rate as people write it.
std::string ShortRate(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.4g", v);
    return buf;
}

// ---------------------------------------------------------------------------
// OpenTimelineIO

using ojson = nlohmann::ordered_json;

// value at rate: exact (an integer) whenever the time is whole units.
ojson RationalTime(TickTime t, quorl::FrameRate unit) {
    const std::int64_t ticks = t.GetTicks();
    const double value = ticks % unit == 0 ? static_cast<double>(ticks / unit) : static_cast<double>(ticks) / static_cast<double>(unit);
    const Fraction f = RateFraction(unit);
    return ojson{{"OTIO_SCHEMA", "RationalTime.1"}, {"rate", static_cast<double>(f.num) / static_cast<double>(f.den)}, {"value", value}};
}

ojson OtioTimeRange(TickTime start, TickTime duration, quorl::FrameRate unit) {
    return ojson{{"OTIO_SCHEMA", "TimeRange.1"}, {"duration", RationalTime(duration, unit)}, {"start_time", RationalTime(start, unit)}};
}

std::string FileUrl(const std::string& path) {
    static const char* hex = "0123456789ABCDEF";
    std::string url = "file://";
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            url += static_cast<char>(c);
        } else {
            url += '%';
            url += hex[c >> 4];
            url += hex[c & 15];
        }
    }
    return url;
}

ojson MediaReference(const SourceEntry& s, const Brio::MediaType& type, quorl::FrameRate unit) {
    const media::SourceInfo& info = s.source->Info();
    const TickTime available = type == kMediaType_Video ? info.videoDuration : info.audioDuration;
    if (s.isFile)
        return ojson{{"OTIO_SCHEMA", "ExternalReference.1"},
                     {"metadata", ojson::object()},
                     {"name", s.stem},
                     {"available_range", OtioTimeRange(s.timecode, available, unit)},
                     {"target_url", FileUrl(s.path)}};
    return ojson{{"OTIO_SCHEMA", "GeneratorReference.1"},
                 {"metadata", ojson::object()},
                 {"name", s.name},
                 {"available_range", OtioTimeRange(quorl::kTime_Zero, available, unit)},
                 {"generator_kind", "snugfit_demo"},
                 {"parameters", ojson{{"source", s.name}}}};
}

ojson Item(const char* schema, const std::string& name) { return ojson{{"OTIO_SCHEMA", schema}, {"metadata", ojson::object()}, {"name", name}}; }

ojson Gap(TickTime duration, quorl::FrameRate unit) {
    ojson g = Item("Gap.1", "");
    g["source_range"] = OtioTimeRange(quorl::kTime_Zero, duration, unit);
    g["effects"] = ojson::array();
    g["markers"] = ojson::array();
    g["enabled"] = true;
    return g;
}

ojson OtioTrack(const Spindle::Sequence& seq, const Brio::MediaType& type, std::size_t k, TickTime end, SourceTable& sources) {
    const bool video = type == kMediaType_Video;
    const quorl::FrameRate unit = video ? FrameGrid(seq) : seq.Settings().audioSampleRate;
    const TrackClips t = ReadTrack(seq, type, k);
    ojson children = ojson::array();
    TickTime cursor = quorl::kTime_Zero;
    for (std::size_t i = 0; i < t.clips.size(); ++i) {
        const auto& c = t.clips[i];
        if (c.start > cursor) children.push_back(Gap(c.start - cursor, unit));
        const SourceEntry& s = sources[sources.IndexOf(c.source)];
        ojson clip = Item("Clip.2", s.stem);
        // In the media's own time, which starts at its start timecode.
        clip["source_range"] = OtioTimeRange(c.sourceIn + s.timecode, c.end - c.start, unit);
        clip["effects"] = ojson::array();
        if (t.played[i] != c.end - c.start) {
            // A piece of a retimed clip: over its length on the track it plays
            // time_scalar times as much of its source.
            ojson warp = Item("LinearTimeWarp.1", "");
            warp["effect_name"] = "LinearTimeWarp";
            warp["time_scalar"] = t.played[i] / (c.end - c.start);
            clip["effects"].push_back(std::move(warp));
        }
        clip["markers"] = ojson::array();
        clip["enabled"] = true;
        clip["media_references"] = ojson{{"DEFAULT_MEDIA", MediaReference(s, type, unit)}};
        clip["active_media_reference_key"] = "DEFAULT_MEDIA";
        children.push_back(std::move(clip));
        if (t.joins[i]) {
            // A dissolve lies over the join: in_offset reaches back into the
            // clip before it, out_offset on into the clip after it.
            ojson tr = Item("Transition.1", video ? "Cross Dissolve" : "Crossfade");
            tr["in_offset"] = RationalTime(c.end - t.joins[i]->start, unit);
            tr["out_offset"] = RationalTime(t.joins[i]->end - c.end, unit);
            tr["transition_type"] = "SMPTE_Dissolve";
            children.push_back(std::move(tr));
        }
        cursor = c.end;
    }
    // Every track runs to the sequence's end, so that each one's duration is the programme's.
    if (end > cursor) children.push_back(Gap(end - cursor, unit));
    ojson track = Item("Track.1", (video ? "V" : "A") + std::to_string(k + 1));
    track["source_range"] = nullptr;
    track["effects"] = ojson::array();
    track["markers"] = ojson::array();
    track["enabled"] = true;
    track["children"] = std::move(children);
    track["kind"] = video ? "Video" : "Audio";
    return track;
}

// ---------------------------------------------------------------------------
// MLT XML

std::string Xml(const std::string& s) { return EscapeMarkup(s); }

void Property(std::ostream& os, const char* indent, const std::string& name, const std::string& value) {
    os << indent << "<property name=\"" << Xml(name) << "\">" << Xml(value) << "</property>\n";
}

// The profile: the sequence's frame size (square pixels) and rate.
void WriteProfile(std::ostream& os, const Spindle::Sequence& seq, Fraction fps) {
    const Brio::Rect& b = seq.Settings().frameBounds;
    int width = b.right - b.left, height = b.bottom - b.top;
    if (width <= 0 || height <= 0) width = 640, height = 360;  // sound only: any picture size will do
    const int g = std::gcd(width, height);
    os << "  <profile description=\"" << width << "x" << height << " " << ShortRate(static_cast<double>(fps.num) / fps.den) << " fps\" width=\""
       << width << "\" height=\"" << height << "\" progressive=\"1\" sample_aspect_num=\"1\" sample_aspect_den=\"1\" display_aspect_num=\""
       << width / g << "\" display_aspect_den=\"" << height / g << "\" frame_rate_num=\"" << fps.num << "\" frame_rate_den=\"" << fps.den
       << "\" colorspace=\"" << (height >= 720 ? 709 : 601) << "\"/>\n";
}

// Black picture and silence for `total` frames: what shows under the tracks.
void BlackProducer(std::ostream& os, const char* id, std::int64_t total, const std::string& length, const char* eof, const char* resource) {
    os << "  <producer id=\"" << id << "\" in=\"0\" out=\"" << std::max<std::int64_t>(0, total - 1) << "\">\n";
    Property(os, "    ", "length", length);
    Property(os, "    ", "eof", eof);
    Property(os, "    ", "resource", resource);
    Property(os, "    ", "aspect_ratio", "1");
    Property(os, "    ", "mlt_service", "color");
    Property(os, "    ", "mlt_image_format", "rgba");
    Property(os, "    ", "set.test_audio", "0");
    os << "  </producer>\n";
}

// A source's length in whole frames (a last part frame counts).
std::int64_t SourceFrames(const SourceEntry& s, quorl::FrameRate rate) {
    return std::max<std::int64_t>(1, FramesUp(s.source->Info().duration, rate));
}

// What plays a source: the file through `fileService` (its sound from
// `stream` alone where one is given), or for a source that is not a file a
// grey picture of the same length.
void SourceProperties(std::ostream& os, const SourceEntry& s, std::int64_t length, const char* fileService, const media::AudioStreamInfo* stream) {
    const media::SourceInfo& info = s.source->Info();
    Property(os, "    ", "length", std::to_string(length));
    Property(os, "    ", "eof", "pause");
    if (s.isFile) {
        Property(os, "    ", "resource", s.path);
        Property(os, "    ", "mlt_service", fileService);
        Property(os, "    ", "seekable", "1");
        // The streams the fit used (stream indexes of the file).
        Property(os, "    ", "video_index", std::to_string(info.hasVideo && !stream ? info.videoStreamIndex : -1));
        Property(os, "    ", "audio_index", std::to_string(stream ? stream->streamIndex : info.hasAudio ? info.audioStreamIndex : -1));
    } else {
        Property(os, "    ", "resource", "0x404040ff");
        Property(os, "    ", "mlt_service", "color");
        Property(os, "    ", "set.test_audio", "0");
        Property(os, "    ", "snugfit:source", s.name);
    }
}

// The elements of an MLT document as both dialects write them: names and
// values in the order they are written.
using Pairs = std::vector<std::pair<std::string, std::string>>;

void Properties(std::ostream& os, const char* indent, const Pairs& properties) {
    for (const auto& [name, value] : properties) Property(os, indent, name, value);
}

std::string Attributes(const Pairs& attributes) {
    std::string text;
    for (const auto& [name, value] : attributes) text += " " + name + "=\"" + Xml(value) + "\"";
    return text;
}

// A playlist's item: a blank of `length` frames, or frames [in, out] of a producer.
struct MltEntry {
    std::string producer;  // empty: a blank
    std::int64_t length = 0, in = 0, out = 0;
    Pairs properties;
};

struct MltPlaylist {
    std::string id;
    Pairs properties;
    std::vector<MltEntry> entries;
};

void WritePlaylist(std::ostream& os, const MltPlaylist& p) {
    os << "  <playlist id=\"" << Xml(p.id) << "\">\n";
    Properties(os, "    ", p.properties);
    for (const MltEntry& e : p.entries) {
        if (e.producer.empty()) {
            os << "    <blank length=\"" << e.length << "\"/>\n";
            continue;
        }
        os << "    <entry producer=\"" << Xml(e.producer) << "\" in=\"" << e.in << "\" out=\"" << e.out << "\""
           << (e.properties.empty() ? "/>\n" : ">\n");
        if (e.properties.empty()) continue;
        Properties(os, "      ", e.properties);
        os << "    </entry>\n";
    }
    os << "  </playlist>\n";
}

struct MltTransition {
    Pairs attributes;  // id, and in and out where it does not span the tractor
    Pairs properties;
};

// A tractor: its tracks (playlists, producers or other tractors) one above
// the other, and the transitions that blend them.
struct MltTractor {
    Pairs attributes;  // id, title, in, out
    Pairs properties;
    std::vector<Pairs> tracks;
    std::vector<MltTransition> transitions;
    // Written as shotcut:markers, each its own properties (text, start, end in frames, color).
    std::vector<Pairs> markers = {};
};

void WriteTractor(std::ostream& os, const MltTractor& t) {
    os << "  <tractor" << Attributes(t.attributes) << ">\n";
    Properties(os, "    ", t.properties);
    if (!t.markers.empty()) {
        os << "    <properties name=\"shotcut:markers\">\n";
        for (std::size_t k = 0; k < t.markers.size(); ++k) {
            os << "      <properties name=\"" << k << "\">\n";
            Properties(os, "        ", t.markers[k]);
            os << "      </properties>\n";
        }
        os << "    </properties>\n";
    }
    for (const Pairs& track : t.tracks) os << "    <track" << Attributes(track) << "/>\n";
    for (const MltTransition& tr : t.transitions) {
        os << "    <transition" << Attributes(tr.attributes) << ">\n";
        Properties(os, "      ", tr.properties);
        os << "    </transition>\n";
    }
    os << "  </tractor>\n";
}

// The producer of source `i`, or of its audio stream at position `stream`
// of SourceInfo::audioStreams (-1: the one the fit played).
std::string ProducerId(std::size_t i, std::ptrdiff_t stream) {
    return "producer" + std::to_string(i) + (stream < 0 ? std::string() : "_a" + std::to_string(stream));
}

// A source's producer, playing it as `fileService` and named for the
// dialect's editor by `clip`.
void WriteSourceProducer(std::ostream& os, std::size_t i, const SourceEntry& s, std::int64_t length, const char* fileService, const Pairs& clip,
                         std::ptrdiff_t stream = -1) {
    os << "  <producer id=\"" << ProducerId(i, stream) << "\" in=\"0\" out=\"" << length - 1 << "\">\n";
    SourceProperties(os, s, length, fileService, stream < 0 ? nullptr : &s.source->Info().audioStreams[static_cast<std::size_t>(stream)]);
    Properties(os, "    ", clip);
    os << "  </producer>\n";
}

// The document's head: the XML declaration in the dialect's quotes, the
// root element with the dialect's attributes, the profile.
void WriteHead(std::ostream& os, const char* declaration, const std::string& rootAttributes, const Spindle::Sequence& seq, Fraction fps) {
    os << declaration << "\n";
    os << "<mlt LC_NUMERIC=\"C\"" << rootAttributes << ">\n";
    WriteProfile(os, seq, fps);
}

std::string Last(std::int64_t frames) { return std::to_string(std::max<std::int64_t>(0, frames - 1)); }

// One line of the sequence on the frame grid, for either dialect.
struct GridTrack {
    bool video;
    std::size_t number;  // V1, A2 ...
    const FrameTrack* frames;
    std::ptrdiff_t stream = -1;  // the audio stream it plays (ProducerId)
};

// The audio tracks: the sequence's (A1 ...), then each of them again for
// every other audio stream of the inputs, numbered on.
struct AudioLanes {
    std::vector<FrameTrack> streams;  // what the tracks after the sequence's play
    std::vector<GridTrack> tracks;
};

AudioLanes AudioTracks(const Spindle::Sequence& seq, const FrameTracks& grid, const SourceTable& sources) {
    AudioLanes lanes;
    const std::vector<std::size_t> others = OtherAudioStreams(seq);
    for (std::size_t p : others)
        for (const FrameTrack& f : grid.audio) lanes.streams.push_back(OnStream(f, sources, p));
    for (std::size_t k = 0; k < grid.audio.size(); ++k) lanes.tracks.push_back({false, k + 1, &grid.audio[k]});
    for (std::size_t n = 0; n < lanes.streams.size(); ++n)
        lanes.tracks.push_back({false, lanes.tracks.size() + 1, &lanes.streams[n], static_cast<std::ptrdiff_t>(others[n / grid.audio.size()])});
    return lanes;
}

// The producers of the other audio streams, one for each source that has the stream.
void WriteStreamProducers(std::ostream& os, const SourceTable& sources, const AudioLanes& lanes, const std::vector<std::int64_t>& sourceFrames,
                          const char* fileService, const std::function<Pairs(std::size_t)>& clip) {
    std::vector<std::ptrdiff_t> written;
    for (const GridTrack& t : lanes.tracks) {
        if (t.stream < 0 || std::find(written.begin(), written.end(), t.stream) != written.end()) continue;
        written.push_back(t.stream);
        for (std::size_t i = 0; i < sources.size(); ++i)
            if (sources[i].isFile && static_cast<std::size_t>(t.stream) < sources[i].source->Info().audioStreams.size())
                WriteSourceProducer(os, i, sources[i], sourceFrames[i], fileService, clip(i), t.stream);
    }
}

// A piece of a retimed clip plays through a producer of its own that plays
// its source faster or slower (MLT's timewarp), counted in its own frames:
// frame n of it shows source frame n x speed.
double Speed(const FrameClip& c) { return c.played ? static_cast<double>(*c.played) / static_cast<double>(c.end - c.start) : 1.0; }

std::string WarpId(std::size_t source, std::ptrdiff_t stream, double speed) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", speed);
    return ProducerId(source, stream) + "_warp" + text;
}

// The producer and the in-point that play clip `c` of track `t` from its
// start: the source's own, or for a piece of a retimed clip of a file its
// timewarp producer.
std::pair<std::string, std::int64_t> PlayedFrom(const FrameClip& c, std::ptrdiff_t stream, const SourceTable& sources) {
    if (!c.Retimed() || !sources[c.source].isFile) return {ProducerId(c.source, stream), c.in};
    return {WarpId(c.source, stream, Speed(c)), std::llround(static_cast<double>(c.in) / Speed(c))};
}

// The timewarp producers the tracks' retimed pieces play, once each.
void WriteWarpProducers(std::ostream& os, const SourceTable& sources, const std::vector<GridTrack>& tracks,
                        const std::vector<std::int64_t>& sourceFrames, const std::function<Pairs(std::size_t)>& clip) {
    std::vector<std::string> written;
    for (const GridTrack& t : tracks)
        for (const FrameClip& c : t.frames->clips) {
            if (!c.Retimed() || !sources[c.source].isFile) continue;
            const double speed = Speed(c);
            const std::string id = WarpId(c.source, t.stream, speed);
            if (std::find(written.begin(), written.end(), id) != written.end()) continue;
            written.push_back(id);
            const SourceEntry& s = sources[c.source];
            const media::SourceInfo& info = s.source->Info();
            const media::AudioStreamInfo* stream = t.stream < 0 ? nullptr : &info.audioStreams[static_cast<std::size_t>(t.stream)];
            const auto length = static_cast<std::int64_t>(std::ceil(static_cast<double>(sourceFrames[c.source]) / speed));
            char speedText[32];
            std::snprintf(speedText, sizeof speedText, "%.6f", speed);
            os << "  <producer id=\"" << id << "\" in=\"0\" out=\"" << length - 1 << "\">\n";
            Properties(os, "    ",
                       {{"length", std::to_string(length)},
                        {"eof", "pause"},
                        {"resource", std::string(speedText) + ":" + s.path},
                        {"mlt_service", "timewarp"},
                        {"warp_speed", speedText},
                        {"warp_resource", s.path},
                        // Resampled, not pitch-kept: MLT's pitch keeping puts the
                        // sound far off its time (half a second, seen with melt 7.12).
                        {"warp_pitch", "0"},
                        {"seekable", "1"},
                        {"video_index", std::to_string(t.video && info.hasVideo ? info.videoStreamIndex : -1)},
                        {"audio_index", std::to_string(stream          ? stream->streamIndex
                                                       : info.hasAudio ? info.audioStreamIndex
                                                                       : -1)}});
            Properties(os, "    ", clip(c.source));
            os << "  </producer>\n";
        }
}

// ---------------------------------------------------------------------------
// CMX 3600

// The EDL's lanes: the first video track (V), the first audio track and
// the same events for every channel of the other audio streams.
struct EdlLane {
    std::string channel;
    FrameTrack frames;
};

std::vector<EdlLane> EdlLanes(const Spindle::Sequence& seq, quorl::FrameRate rate, SourceTable& sources) {
    std::vector<EdlLane> lanes;
    FrameTracks grid = OnFrameGrid(seq, rate, sources);
    if (!grid.video.empty()) lanes.push_back({"V", std::move(grid.video.front())});
    if (grid.audio.empty()) return lanes;
    // The sound the fit played on channels 1 and 2 (AA), or 1 (A); every
    // channel of the other audio streams on the channels after it, one
    // event line each (A3, A4, ...).
    const std::uint32_t played = seq.Settings().audioChannels;
    std::uint32_t channel = std::max<std::uint32_t>(1, played);
    for (std::size_t p : OtherAudioStreams(seq)) {
        const int count = EarliestSource(seq, kMediaType_Audio)->Info().audioStreams[p].channels;
        const FrameTrack stream = OnStream(grid.audio.front(), sources, p);
        for (int c = 0; c < count; ++c) lanes.push_back({"A" + std::to_string(++channel), stream});
    }
    lanes.insert(lanes.begin() + (grid.video.empty() ? 0 : 1), {played >= 2 ? "AA" : "A", std::move(grid.audio.front())});
    return lanes;
}

// The source out of clip `c` played until record frame `end`; a piece of a
// retimed clip plays its source faster or slower.
std::int64_t SourceOut(const FrameClip& c, std::int64_t end) {
    if (!c.played) return c.in + (end - c.start);
    return c.in + (*c.played * (end - c.start) + (c.end - c.start) / 2) / (c.end - c.start);
}

// The motion line after an event that plays its source at `speed` source
// frames a second from `sourceIn`.
std::string MotionLine(const std::string& reel, double speed, const std::string& sourceIn) {
    char motion[120];
    std::snprintf(motion, sizeof motion, "M2   %-8s       %05.1f                %s\n", reel.c_str(), speed, sourceIn.c_str());
    return motion;
}

// Reel names: at most 8 characters, letters and digits, one per source.
std::vector<std::string> ReelNames(const SourceTable& sources) {
    std::vector<std::string> reels;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        std::string r;
        for (unsigned char c : sources[i].stem)
            if (std::isalnum(c) && r.size() < 8) r += static_cast<char>(std::toupper(c));
        if (r.empty()) r = "AX";
        std::string unique = r;
        for (int n = 2; std::find(reels.begin(), reels.end(), unique) != reels.end(); ++n) {
            const std::string suffix = std::to_string(n);
            unique = r.substr(0, 8 - std::min<std::size_t>(8, suffix.size())) + suffix;
        }
        reels.push_back(unique);
    }
    return reels;
}

}  // namespace

Fraction RateFraction(quorl::FrameRate ticksPerFrame) {
    if (ticksPerFrame <= 0) return {};
    const std::int64_t g = std::gcd(quorl::kTicksPerSecond, ticksPerFrame);
    return {quorl::kTicksPerSecond / g, ticksPerFrame / g};
}

std::string Timecode(std::int64_t frames, Fraction rate, bool dropFrame) {
    const std::int64_t base = std::max<std::int64_t>(1, (rate.num + rate.den / 2) / rate.den);
    std::int64_t n = std::max<std::int64_t>(0, frames);
    if (dropFrame) {
        // Frame numbers skipped at the start of each minute but every tenth
        // keep the clock within a frame or two of real time at 1000/1001 speed.
        const std::int64_t drop = base / 15;  // 2 at 30000/1001, 4 at 60000/1001
        const std::int64_t per10 = base * 600 - 9 * drop;
        const std::int64_t perMinute = base * 60 - drop;
        const std::int64_t d = n / per10, m = n % per10;
        n += 9 * drop * d + (m > drop ? drop * ((m - drop) / perMinute) : 0);
    }
    const std::int64_t ff = n % base, ss = (n / base) % 60, mm = (n / (base * 60)) % 60, hh = n / (base * 3600);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld%c%02lld", static_cast<long long>(hh), static_cast<long long>(mm), static_cast<long long>(ss),
                  dropFrame ? ';' : ':', static_cast<long long>(ff));
    return buf;
}

std::string OtioTimeline(const Spindle::Sequence& seq, const std::string& title, const EditListMarkers& markers) {
    SourceTable sources;
    const TickTime end = SequenceEnd(seq);
    ojson tracks = ojson::array();
    for (const auto& type : {kMediaType_Video, kMediaType_Audio})
        for (std::size_t k = 0; k < seq.TrackCount(type); ++k) tracks.push_back(OtioTrack(seq, type, k, end, sources));
    ojson stack = Item("Stack.1", "tracks");
    stack["source_range"] = nullptr;
    stack["effects"] = ojson::array();
    stack["markers"] = ojson::array();
    for (const EditListMarker& m : markers) {
        ojson marker = Item("Marker.2", m.name);
        marker["marked_range"] = OtioTimeRange(m.start, m.end - m.start, FrameGrid(seq));
        marker["color"] = "RED";
        marker["comment"] = "";
        stack["markers"].push_back(std::move(marker));
    }
    stack["enabled"] = true;
    stack["children"] = std::move(tracks);
    ojson timeline = Item("Timeline.1", title);
    // The programme starts where the output's timecode does.
    timeline["global_start_time"] = RationalTime(TimecodeStart(OutputTimecode(seq), FrameGrid(seq)), FrameGrid(seq));
    timeline["tracks"] = std::move(stack);
    return timeline.dump(4) + "\n";
}

namespace {

// MLT's own dialect. Each dissolve is a small tractor of the two clips'
// overlapping material (the handles beyond the join) with a luma wipe (a
// dissolve, without a luma map) for the picture and a mix for the sound,
// both from the clip before the join to the clip after it; the track plays
// it between the clips' visible parts.
MltPlaylist MltTrackPlaylist(std::ostream& os, const GridTrack& t, std::size_t ti, const SourceTable& sources, int& transitionId) {
    const FrameTrack& f = *t.frames;
    MltPlaylist playlist{"playlist" + std::to_string(ti),
                         {{t.video ? "shotcut:video" : "shotcut:audio", "1"}, {"shotcut:name", (t.video ? "V" : "A") + std::to_string(t.number)}},
                         {}};
    std::vector<MltEntry>& out = playlist.entries;
    std::int64_t cursor = 0;
    for (std::size_t i = 0; i < f.clips.size(); ++i) {
        const FrameClip& c = f.clips[i];
        std::int64_t visibleStart = c.start;
        if (i > 0 && f.joins[i - 1]) {
            visibleStart = f.joins[i - 1]->end;
        } else if (c.start > cursor) {
            out.push_back({"", c.start - cursor, 0, 0, {}});
        }
        const std::int64_t visibleEnd = f.joins[i] ? f.joins[i]->start : c.end;
        if (visibleEnd > visibleStart) {
            const auto [producer, from] = PlayedFrom(c, t.stream, sources);
            const std::int64_t in = from + (visibleStart - c.start);
            out.push_back({producer, 0, in, in + (visibleEnd - visibleStart) - 1, {}});
        }
        cursor = visibleEnd;
        if (!f.joins[i]) continue;
        const FrameJoin& j = *f.joins[i];
        const FrameClip& next = f.clips[i + 1];
        const std::int64_t length = j.end - j.start;
        const std::int64_t inA = c.in + (j.start - c.start);
        // A clip that starts at its source's first frame has no material
        // before it: the dissolve then starts it there.
        const std::int64_t inB = std::max<std::int64_t>(0, next.in + (j.start - next.start));
        const std::string id = "transition" + std::to_string(transitionId++);
        const std::string last = std::to_string(length - 1);
        WriteTractor(os,
                     {{{"id", id}, {"in", "0"}, {"out", last}},
                      {{"shotcut:transition", "lumaMix"}},
                      {{{"producer", ProducerId(c.source, t.stream)}, {"in", std::to_string(inA)}, {"out", std::to_string(inA + length - 1)}},
                       {{"producer", ProducerId(next.source, t.stream)}, {"in", std::to_string(inB)}, {"out", std::to_string(inB + length - 1)}}},
                      {{{{"id", id + "_luma"}, {"out", last}}, {{"a_track", "0"}, {"b_track", "1"}, {"factory", "loader"}, {"mlt_service", "luma"}}},
                       {{{"id", id + "_mix"}, {"out", last}},
                        {{"a_track", "0"}, {"b_track", "1"}, {"start", "-1"}, {"accepts_blanks", "1"}, {"mlt_service", "mix"}}}}});
        out.push_back({id, 0, 0, length - 1, {}});
        cursor = j.end;
    }
    return playlist;
}

// The programme: black, then the tracks bottom to top. Video tracks give
// only their picture and audio tracks only their sound (a file's sound is on
// the audio tracks with its own edits); the sound of every track is summed,
// and an upper video track covers the ones below it.
MltTractor MltProgramme(const std::vector<GridTrack>& tracks, const std::string& title, std::int64_t total) {
    MltTractor t{{{"id", "tractor0"}, {"title", title}, {"in", "0"}, {"out", Last(total)}}, {{"shotcut", "1"}}, {{{"producer", "background"}}}, {}};
    for (std::size_t ti = 0; ti < tracks.size(); ++ti)
        t.tracks.push_back({{"producer", "playlist" + std::to_string(ti)}, {"hide", tracks[ti].video ? "audio" : "video"}});
    std::size_t firstVideo = 0;
    for (std::size_t ti = 0; ti < tracks.size(); ++ti) {
        const std::string index = std::to_string(ti + 1);
        if (!tracks[ti].video) {
            t.transitions.push_back(
                {{{"id", "mix" + index}}, {{"a_track", "0"}, {"b_track", index}, {"mlt_service", "mix"}, {"always_active", "1"}, {"sum", "1"}}});
        } else if (!firstVideo) {
            firstVideo = ti + 1;
        } else {
            t.transitions.push_back(
                {{{"id", "composite" + index}}, {{"a_track", std::to_string(firstVideo)}, {"b_track", index}, {"mlt_service", "qtblend"}}});
        }
    }
    return t;
}

}  // namespace

std::string MltProject(const Spindle::Sequence& seq, const std::string& title, const EditListMarkers& markers) {
    const quorl::FrameRate rate = FrameGrid(seq);
    SourceTable sources;
    const FrameTracks grid = OnFrameGrid(seq, rate, sources);
    const AudioLanes audio = AudioTracks(seq, grid, sources);
    std::vector<GridTrack> tracks;
    for (std::size_t k = 0; k < grid.video.size(); ++k) tracks.push_back({true, k + 1, &grid.video[k]});
    tracks.insert(tracks.end(), audio.tracks.begin(), audio.tracks.end());
    const std::int64_t total = NearestFrame(SequenceEnd(seq), rate);

    std::ostringstream os;
    WriteHead(os, "<?xml version=\"1.0\" encoding=\"utf-8\"?>", " version=\"7.12.0\" title=\"" + Xml(title) + "\"", seq, RateFraction(rate));
    // An empty bin: editors that keep one take the file as a project.
    WritePlaylist(os, {"main_bin", {{"xml_retain", "1"}}, {}});
    // Black under every track: gaps show black and silence, and the
    // programme runs to the sequence's end even where the tracks end earlier.
    BlackProducer(os, "black", total, std::to_string(std::max<std::int64_t>(1, total)), "pause", "0");
    MltPlaylist background{"background", {}, {}};
    if (total > 0) background.entries.push_back({"black", 0, 0, total - 1, {}});
    WritePlaylist(os, background);
    std::vector<std::int64_t> sourceFrames;
    for (std::size_t i = 0; i < sources.size(); ++i) sourceFrames.push_back(SourceFrames(sources[i], rate));
    for (std::size_t i = 0; i < sources.size(); ++i)
        WriteSourceProducer(os, i, sources[i], sourceFrames[i], "avformat", {{"shotcut:caption", sources[i].stem}});
    WriteStreamProducers(os, sources, audio, sourceFrames, "avformat", [&](std::size_t i) { return Pairs{{"shotcut:caption", sources[i].stem}}; });
    WriteWarpProducers(os, sources, tracks, sourceFrames, [&](std::size_t i) { return Pairs{{"shotcut:caption", sources[i].stem}}; });
    // The dissolves' tractors come before the playlists that play them.
    std::vector<MltPlaylist> playlists;
    int transitionId = 0;
    for (std::size_t ti = 0; ti < tracks.size(); ++ti) playlists.push_back(MltTrackPlaylist(os, tracks[ti], ti, sources, transitionId));
    for (const MltPlaylist& p : playlists) WritePlaylist(os, p);
    MltTractor programme = MltProgramme(tracks, title, total);
    for (const EditListMarker& m : markers)
        programme.markers.push_back({{"text", m.name},
                                     {"start", std::to_string(NearestFrame(m.start, rate))},
                                     {"end", std::to_string(std::max(NearestFrame(m.start, rate), NearestFrame(m.end, rate) - 1))},
                                     {"color", "#ff0000"}});
    WriteTractor(os, programme);
    os << "</mlt>\n";
    return os.str();
}

namespace {

// ---------------------------------------------------------------------------
// Kdenlive

// A track as Kdenlive lays it out: two playlists ("sub-tracks"), every clip
// one entry on one of them. Clips follow each other on the first; a
// dissolve (a "mix") puts the clip after it on the other sub-track, the two
// overlapping for the dissolve's length, and the clip after a plain cut goes
// back to the first.
struct KdenliveEntry {
    std::size_t source = 0;
    std::int64_t start = 0, end = 0, in = 0;  // timeline frames [start, end); source frame at start
    FrameClip clip;                           // what it plays (a retimed piece: through its timewarp producer)
};
struct KdenliveMix {
    std::int64_t start = 0, end = 0, cut = 0;  // the overlap [start, end) and the join inside it
    bool reverse = false;                      // from the second sub-track to the first
};
struct KdenliveTrack {
    std::vector<KdenliveEntry> sub[2];
    std::vector<KdenliveMix> mixes;
    std::int64_t end = 0;
};

KdenliveTrack KdenliveLayout(const FrameTrack& f, const std::vector<std::int64_t>& sourceFrames) {
    KdenliveTrack k;
    std::vector<KdenliveEntry> entries;
    std::vector<std::optional<KdenliveMix>> mixes(f.clips.size());
    for (const FrameClip& c : f.clips) entries.push_back({c.source, c.start, c.end, c.in, c});
    for (std::size_t i = 0; i + 1 < f.clips.size(); ++i) {
        if (!f.joins[i]) continue;
        const FrameClip &a = f.clips[i], &b = f.clips[i + 1];
        // One entry plays each clip, so the overlap holds only what both
        // sources have: the clip after from its source's first frame, the
        // clip before up to its source's last.
        std::int64_t start = std::max(f.joins[i]->start, b.start - b.in);
        std::int64_t end = std::min(f.joins[i]->end, a.start - a.in + sourceFrames[a.source]);
        // Kdenlive refuses a mix of one frame (it takes the clip after it
        // for one without a mix and cuts it): a crossfade that rounded to a
        // frame lasts two, into the clip after it where there is room.
        if (end - start == 1) {
            const std::int64_t nextMix = i + 1 < f.joins.size() && f.joins[i + 1] ? f.joins[i + 1]->start : b.end;
            const std::int64_t limit = std::min({b.end, a.start - a.in + sourceFrames[a.source], nextMix});
            if (end + 1 <= limit) ++end;
        }
        if (end - start < 2 || start > a.end || end < b.start) continue;
        entries[i].end = end;
        entries[i + 1].in += start - entries[i + 1].start;
        entries[i + 1].start = start;
        mixes[i] = KdenliveMix{start, end, a.end, false};
    }
    int sub = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) sub = mixes[i - 1] ? 1 - sub : 0;
        k.sub[sub].push_back(entries[i]);
        if (mixes[i]) {
            mixes[i]->reverse = sub == 1;
            k.mixes.push_back(*mixes[i]);
        }
        k.end = std::max(k.end, entries[i].end);
    }
    return k;
}

// A stable identity from text: the same sources give the same project.
std::uint64_t Fnv1a(const std::string& text, std::uint64_t h = 14695981039346656037ull) {
    for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
    return h;
}

std::string UuidOf(const std::string& text) {
    const std::uint64_t a = Fnv1a(text), b = Fnv1a(text, a ^ 0x9e3779b97f4a7c15ull);
    char buf[48];
    std::snprintf(buf, sizeof buf, "{%08x-%04x-%04x-%04x-%012llx}", static_cast<unsigned>(a >> 32), static_cast<unsigned>((a >> 16) & 0xffff),
                  static_cast<unsigned>(0x4000 | (a & 0x0fff)), static_cast<unsigned>(0x8000 | ((b >> 48) & 0x3fff)),
                  static_cast<unsigned long long>(b & 0xffffffffffffull));
    return buf;
}

// Bin clip ids: Kdenlive keeps 1 for its own use and numbers clips from 2.
std::string KdenliveId(std::size_t source) { return std::to_string(source + 2); }

}  // namespace

namespace {

// A track's two sub-track playlists and the tractor that plays them, with
// the mixes between them, as Kdenlive writes them.
void KdenliveTrackTractor(std::ostream& os, const GridTrack& t, std::size_t ti, const SourceTable& sources,
                          const std::vector<std::int64_t>& sourceFrames, int& playlistId, int& mixId) {
    const KdenliveTrack layout = KdenliveLayout(*t.frames, sourceFrames);
    MltTractor tractor{{{"id", "tractor" + std::to_string(ti)}, {"in", "0"}, {"out", Last(layout.end)}}, {}, {}, {}};
    if (!t.video) tractor.properties.push_back({"kdenlive:audio_track", "1"});
    tractor.properties.insert(tractor.properties.end(), {{"kdenlive:track_name", (t.video ? "V" : "A") + std::to_string(t.number)},
                                                         {"kdenlive:trackheight", "67"},
                                                         {"kdenlive:timeline_active", "1"},
                                                         {"kdenlive:collapsed", "0"}});
    for (int sub = 0; sub < 2; ++sub) {
        MltPlaylist playlist{"playlist" + std::to_string(playlistId++), {}, {}};
        if (!t.video) playlist.properties.push_back({"kdenlive:audio_track", "1"});
        std::int64_t cursor = 0;
        for (const KdenliveEntry& e : layout.sub[sub]) {
            if (e.start > cursor) playlist.entries.push_back({"", e.start - cursor, 0, 0, {}});
            // A retimed piece keeps its whole length (no mix moves it).
            const auto [producer, in] = e.clip.Retimed() ? PlayedFrom(e.clip, t.stream, sources) : std::pair{ProducerId(e.source, t.stream), e.in};
            playlist.entries.push_back({producer, 0, in, in + (e.end - e.start) - 1, {{"kdenlive:id", KdenliveId(e.source)}}});
            cursor = e.end;
        }
        WritePlaylist(os, playlist);
        tractor.tracks.push_back({{"hide", t.video ? "audio" : "video"}, {"producer", playlist.id}});
    }
    for (const KdenliveMix& m : layout.mixes) {
        MltTransition mix{{{"id", "mix" + std::to_string(mixId++)}, {"in", std::to_string(m.start)}, {"out", std::to_string(m.end - 1)}},
                          {{"a_track", "0"}, {"b_track", "1"}}};
        if (t.video)
            mix.properties.insert(mix.properties.end(), {{"factory", "loader"},
                                                         {"resource", ""},
                                                         {"mlt_service", "luma"},
                                                         {"kdenlive_id", "luma"},
                                                         {"softness", "0"},
                                                         {"alpha_over", "1"},
                                                         {"invert", "0"}});
        else
            mix.properties.insert(mix.properties.end(), {{"start", "-1"}, {"accepts_blanks", "1"}, {"mlt_service", "mix"}, {"kdenlive_id", "mix"}});
        mix.properties.insert(mix.properties.end(), {{"kdenlive:mixcut", std::to_string(m.cut - m.start)}, {"reverse", m.reverse ? "1" : "0"}});
        tractor.transitions.push_back(std::move(mix));
    }
    WriteTractor(os, tractor);
}

// The timeline: black, then the tracks; every audio track summed, every
// video track laid over the black.
MltTractor KdenliveProgramme(const std::vector<GridTrack>& tracks, std::int64_t total) {
    MltTractor t{{{"id", "tractor" + std::to_string(tracks.size())}, {"in", "0"}, {"out", Last(total)}}, {}, {{{"producer", "black_track"}}}, {}};
    for (std::size_t ti = 0; ti < tracks.size(); ++ti) t.tracks.push_back({{"producer", "tractor" + std::to_string(ti)}});
    for (std::size_t ti = 0; ti < tracks.size(); ++ti) {
        MltTransition internal{{{"id", "internal" + std::to_string(ti + 1)}}, {{"a_track", "0"}, {"b_track", std::to_string(ti + 1)}}};
        if (tracks[ti].video)
            internal.properties.insert(internal.properties.end(), {{"mlt_service", "qtblend"}, {"kdenlive_id", "qtblend"}});
        else
            internal.properties.insert(internal.properties.end(),
                                       {{"mlt_service", "mix"}, {"kdenlive_id", "mix"}, {"accepts_blanks", "1"}, {"sum", "1"}});
        // Kdenlive's mark of the tracks' own compositing, which it rebuilds on loading.
        internal.properties.insert(internal.properties.end(), {{"always_active", "1"}, {"internal_added", "237"}});
        t.transitions.push_back(std::move(internal));
    }
    return t;
}

// The bin: the document's properties and an entry for every source.
MltPlaylist KdenliveBin(const Spindle::Sequence& seq, const std::string& title, const std::vector<std::int64_t>& sourceFrames, std::int64_t total) {
    MltPlaylist bin{"main_bin",
                    {
                        {"kdenlive:docproperties.version", "1.04"},
                        {"kdenlive:docproperties.kdenliveversion", "22.12.3"},
                        {"kdenlive:docproperties.documentid", std::to_string(Fnv1a(title) % 10000000000000ull)},
                        {"kdenlive:docproperties.audioChannels", std::to_string(std::max<std::uint32_t>(1, seq.Settings().audioChannels))},
                        {"kdenlive:docproperties.compositing", "1"},
                        {"kdenlive:docproperties.enableproxy", "0"},
                        {"kdenlive:docproperties.groups", "[]"},
                        {"kdenlive:docproperties.position", "0"},
                        {"kdenlive:docproperties.zonein", "0"},
                        {"kdenlive:docproperties.zoneout", std::to_string(std::max<std::int64_t>(1, total))},
                        {"kdenlive:documentnotes", ""},
                        {"xml_retain", "1"},
                    },
                    {}};
    for (std::size_t i = 0; i < sourceFrames.size(); ++i) bin.entries.push_back({"producer" + std::to_string(i), 0, 0, sourceFrames[i] - 1, {}});
    return bin;
}

}  // namespace

std::string KdenliveProject(const Spindle::Sequence& seq, const std::string& title, const EditListMarkers& markers) {
    const quorl::FrameRate rate = FrameGrid(seq);
    SourceTable sources;
    const FrameTracks grid = OnFrameGrid(seq, rate, sources);
    const std::int64_t total = NearestFrame(SequenceEnd(seq), rate);
    std::vector<std::int64_t> sourceFrames;
    for (std::size_t i = 0; i < sources.size(); ++i) sourceFrames.push_back(SourceFrames(sources[i], rate));

    std::ostringstream os;
    WriteHead(os, "<?xml version='1.0' encoding='utf-8'?>", " producer=\"main_bin\" version=\"7.12.0\" title=\"" + Xml(title) + "\"", seq,
              RateFraction(rate));
    // The bin clips. The timeline's entries play these same producers and
    // carry their ids, which is how Kdenlive finds each clip's bin clip.
    for (std::size_t i = 0; i < sources.size(); ++i) {
        const SourceEntry& s = sources[i];
        const media::SourceInfo& info = s.source->Info();
        WriteSourceProducer(os, i, s, sourceFrames[i], "avformat-novalidate",
                            {{"kdenlive:clipname", s.stem},
                             {"kdenlive:folderid", "-1"},
                             // 0: picture and sound, 1: sound only, 2: picture only.
                             {"kdenlive:clip_type", !s.isFile || !info.hasAudio ? "2"
                                                    : !info.hasVideo            ? "1"
                                                                                : "0"},
                             {"kdenlive:id", KdenliveId(i)},
                             {"kdenlive:control_uuid", UuidOf(s.isFile ? s.path : s.name)}});
    }
    const AudioLanes audio = AudioTracks(seq, grid, sources);
    // The other audio streams: producers of the same bin clips.
    WriteStreamProducers(os, sources, audio, sourceFrames, "avformat-novalidate", [](std::size_t i) {
        return Pairs{{"kdenlive:id", KdenliveId(i)}};
    });
    MltPlaylist bin = KdenliveBin(seq, title, sourceFrames, total);
    if (!markers.empty()) {
        // Two guides a range, at its first frame and where it ends.
        ojson guides = ojson::array();
        for (const EditListMarker& m : markers)
            for (const auto& [at, word] : {std::pair{m.start, " starts"}, std::pair{m.end, " ends"}})
                guides.push_back({{"comment", m.name + word}, {"pos", NearestFrame(at, rate)}, {"type", 0}});
        // Beside the document's other lists, after its groups.
        auto at =
            std::find_if(bin.properties.begin(), bin.properties.end(), [](const auto& p) { return p.first == "kdenlive:docproperties.groups"; });
        bin.properties.insert(at == bin.properties.end() ? at : at + 1, {"kdenlive:docproperties.guides", guides.dump()});
    }
    WritePlaylist(os, bin);
    // Black under every track: gaps show black and silence.
    BlackProducer(os, "black_track", total, "2147483647", "continue", "black");

    // Kdenlive lists the tracks bottom to top: the audio tracks, the last
    // first, under the video tracks.
    std::vector<GridTrack> tracks;
    for (std::size_t k = audio.tracks.size(); k-- > 0;) tracks.push_back(audio.tracks[k]);
    for (std::size_t k = 0; k < grid.video.size(); ++k) tracks.push_back({true, k + 1, &grid.video[k]});
    WriteWarpProducers(os, sources, tracks, sourceFrames, [](std::size_t i) { return Pairs{{"kdenlive:id", KdenliveId(i)}}; });
    int playlistId = 0, mixId = 0;
    for (std::size_t ti = 0; ti < tracks.size(); ++ti) KdenliveTrackTractor(os, tracks[ti], ti, sources, sourceFrames, playlistId, mixId);
    WriteTractor(os, KdenliveProgramme(tracks, total));
    os << "</mlt>\n";
    return os.str();
}

std::vector<std::string> CmxEdlParts(const Spindle::Sequence& seq, const std::string& title, std::size_t eventsPerPart,
                                     const EditListMarkers& markers) {
    eventsPerPart = std::max<std::size_t>(1, eventsPerPart);
    const quorl::FrameRate rate = FrameGrid(seq);
    const Fraction fps = RateFraction(rate);
    // Drop-frame timecode exists for the 1000/1001 rates of 30 and 60 only;
    // where the output carries a timecode, the list counts as it does.
    const std::string outputTimecode = OutputTimecode(seq);
    const bool dropRate = fps.den == 1001 && (fps.num == 30000 || fps.num == 60000);
    const bool drop = dropRate && (outputTimecode.empty() || outputTimecode.find(';') != std::string::npos);
    const std::int64_t base = (fps.num + fps.den / 2) / fps.den;
    // Record timecode is the output's; without one it starts at one hour, as
    // programmes conventionally do (in drop frame one hour of timecode is
    // fewer frames).
    const std::int64_t hour = !outputTimecode.empty() ? NearestFrame(TimecodeStart(outputTimecode, rate), rate)
                              : drop                  ? base * 3600 - (base / 15) * 54
                                                      : base * 3600;

    SourceTable sources;
    std::vector<EdlLane> lanes = EdlLanes(seq, rate, sources);
    const std::vector<std::string> reels = ReelNames(sources);
    // Source timecode counts from each source's own start timecode, at the list's rate.
    std::vector<std::int64_t> origins;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        const media::SourceInfo& info = sources[i].source->Info();
        const std::string label = sources[i].isFile ? media::TimecodeAtRate(info.video.timecode, info.frameRate, rate) : std::string();
        origins.push_back(NearestFrame(TimecodeStart(label, rate), rate));
    }

    auto tc = [&](std::int64_t f) { return Timecode(f, fps, drop); };
    // Columns: reel (8), channels (5), transition (4), its length in
    // frames (3), source in and out, record in and out (outs exclusive).
    auto line = [&](std::size_t source, const std::string& channel, const char* kind, const std::string& length, std::int64_t srcIn,
                    std::int64_t srcOut, std::int64_t recIn, std::int64_t recOut) {
        char buf[200];
        std::snprintf(buf, sizeof buf, "  %-8s %-5s %-4s %3s %s %s %s %s\n", reels[source].c_str(), channel.c_str(), kind, length.c_str(),
                      tc(origins[source] + srcIn).c_str(), tc(origins[source] + srcOut).c_str(), tc(hour + recIn).c_str(), tc(hour + recOut).c_str());
        return std::string(buf);
    };
    auto clipComment = [&](const char* label, std::size_t source) {
        std::string c = std::string("* ") + label + " CLIP NAME: " + sources[source].stem + "\n";
        if (sources[source].isFile && std::string(label) == "FROM") c += "* SOURCE FILE: " + sources[source].path + "\n";
        return c;
    };

    // Events in record order (picture before sound at the same time), each
    // as its lines without the event number, which is given after sorting.
    struct Event {
        std::int64_t recIn;
        std::size_t lane;
        std::vector<std::string> lines;  // event lines; the number goes in front of each
        std::string comments;
    };
    std::vector<Event> events;
    for (std::size_t li = 0; li < lanes.size(); ++li) {
        const FrameTrack& f = lanes[li].frames;
        const std::string& ch = lanes[li].channel;
        for (std::size_t i = 0; i < f.clips.size(); ++i) {
            const FrameClip& c = f.clips[i];
            const std::int64_t visibleEnd = f.joins[i] ? f.joins[i]->start : c.end;
            Event e;
            e.lane = li;
            if (i > 0 && f.joins[i - 1]) {
                // A dissolve: the outgoing clip held at the dissolve's start
                // (no length), then the incoming clip from there with the
                // dissolve's length, its handle before the join included.
                const FrameJoin& j = *f.joins[i - 1];
                const FrameClip& prev = f.clips[i - 1];
                const std::int64_t outA = prev.in + (j.start - prev.start);
                const std::int64_t inB = std::max<std::int64_t>(0, c.in + (j.start - c.start));
                char length[24];
                std::snprintf(length, sizeof length, "%03lld", static_cast<long long>(j.end - j.start));
                e.recIn = j.start;
                e.lines.push_back(line(prev.source, ch, "C", "", outA, outA, j.start, j.start));
                e.lines.push_back(line(c.source, ch, "D", length, inB, inB + (visibleEnd - j.start), j.start, visibleEnd));
                e.comments = clipComment("FROM", prev.source) + clipComment("TO", c.source);
            } else {
                if (visibleEnd <= c.start) continue;
                e.recIn = c.start;
                e.lines.push_back(line(c.source, ch, "C", "", c.in, SourceOut(c, visibleEnd), c.start, visibleEnd));
                if (c.Retimed())
                    e.comments += MotionLine(reels[c.source], static_cast<double>(fps.num) / fps.den * Speed(c), tc(origins[c.source] + c.in));
                e.comments += clipComment("FROM", c.source);
            }
            events.push_back(std::move(e));
        }
    }
    std::stable_sort(events.begin(), events.end(),
                     [](const Event& a, const Event& b) { return a.recIn != b.recIn ? a.recIn < b.recIn : a.lane < b.lane; });

    std::string clean;
    for (char c : title) clean += (c == '\n' || c == '\r') ? ' ' : c;
    const std::size_t parts = std::max<std::size_t>(1, (events.size() + eventsPerPart - 1) / eventsPerPart);
    std::vector<std::string> out;
    for (std::size_t part = 0; part < parts; ++part) {
        // Each part is a list of its own, numbered from 1; the record
        // timecodes run on, so the parts laid into one sequence make the whole.
        const std::string suffix = parts > 1 ? " (" + std::to_string(part + 1) + " of " + std::to_string(parts) + ")" : std::string();
        std::ostringstream os;
        os << "TITLE: " << clean.substr(0, 70 - suffix.size()) << suffix << "\n";
        os << "FCM: " << (drop ? "DROP FRAME" : "NON-DROP FRAME") << "\n";
        for (const EditListMarker& m : markers)
            os << "* " << m.name << ": " << Timecode(hour + NearestFrame(m.start, rate), fps, drop) << " "
               << Timecode(hour + NearestFrame(m.end, rate), fps, drop) << "\n";
        os << "\n";
        const std::size_t first = part * eventsPerPart, last = std::min(events.size(), first + eventsPerPart);
        for (std::size_t k = first; k < last; ++k) {
            char num[24];
            std::snprintf(num, sizeof num, "%03zu", k - first + 1);
            for (const auto& l : events[k].lines) os << num << l;
            os << events[k].comments << "\n";
        }
        out.push_back(os.str());
    }
    return out;
}

std::string CmxEdl(const Spindle::Sequence& seq, const std::string& title, const EditListMarkers& markers) {
    return CmxEdlParts(seq, title, std::numeric_limits<std::size_t>::max(), markers).front();
}

std::string EdlPartPath(const std::string& path, std::size_t part) {
    if (part <= 1) return path;
    const std::filesystem::path p(path);
    return (p.parent_path() / (p.stem().string() + "-part" + std::to_string(part) + p.extension().string())).string();
}

std::vector<EditListFile> EditListFiles(const Spindle::Sequence& seq, const std::string& title, const EditListPaths& paths, std::string* note,
                                        const EditListMarkers& markers) {
    std::vector<EditListFile> files;
    if (!paths.otio.empty()) files.push_back({paths.otio, OtioTimeline(seq, title, markers)});
    if (!paths.mlt.empty()) files.push_back({paths.mlt, MltProject(seq, title, markers)});
    if (!paths.kdenlive.empty()) files.push_back({paths.kdenlive, KdenliveProject(seq, title, markers)});
    if (!paths.edl.empty()) {
        const std::vector<std::string> parts = CmxEdlParts(seq, title, kCmxMaxEvents, markers);
        for (std::size_t k = 0; k < parts.size(); ++k) files.push_back({EdlPartPath(paths.edl, k + 1), parts[k]});
        if (parts.size() > 1 && note) {
            *note = "the edit decision list has more events than the " + std::to_string(kCmxMaxEvents) + " that CMX 3600 numbers: written as " +
                    std::to_string(parts.size()) + " lists of at most " + std::to_string(kCmxMaxEvents) + " events, " + paths.edl + " to " +
                    EdlPartPath(paths.edl, parts.size()) + ", their record timecodes running on from one to the next";
        }
    }
    return files;
}

}  // namespace app
