/*
 * Moves subtitle cues and chapters from source time to the time of an edited output, using a
 * caller's TimeMap. One path goes from file to file: RetimeSubtitleFile reads the packets of one
 * subtitle stream, retimes them and writes them out without re-encoding. The other works in
 * memory: ReadTimedText collects chapters and subtitle tracks counted from zero, AppendTimedText
 * joins those of consecutive inputs, and RetimeTimedText maps the result. Both paths send their
 * times through RetimeSpans and then CutAtEnd, in that order, because the cut relies on spans that
 * already have a positive length.
 */
#include "outputs/Subtitles.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "common/FileUtil.h"
#include "media/read/FFmpegPtr.h"

extern "C" {
#include <libavutil/intreadwrite.h>
}

namespace app {

namespace fs = std::filesystem;
using quorl::TickTime;

// Gives one span per input span, in the same order, so callers can match results by index. Both
// ends go through the map separately: if 10 s to 12 s was removed, a cue from 10.5 to 11.5 has
// both ends at 10.0 and, at 25 frames per second, becomes 10.00 to 10.04.
std::vector<TimedSpan> RetimeSpans(const std::vector<TimedSpan>& spans, const TimeMap& map, quorl::FrameRate frame) {
    std::vector<TimedSpan> out;
    out.reserve(spans.size());
    for (const TimedSpan& s : spans) {
        TimedSpan m{map(s.start), map(s.end)};
        // Starts must not run backwards. The start is held to the previous start, not the previous
        // end, so cues that overlap stay overlapping.
        if (!out.empty()) m.start = std::max(m.start, out.back().start);
        // Tested after the start was raised, since that can push it past the mapped end.
        if (m.end <= m.start) m.end = m.start + TickTime(frame);
        out.push_back(m);
    }
    return out;
}

// The output's name with the subtitle file's extension: film.mp4 and talk.en.srt give film.srt, in
// the output's directory.
std::string RetimedSubtitlePath(const std::string& output, const std::string& subtitles) {
    fs::path p(output);
    p.replace_extension(fs::path(subtitles).extension());
    return p.string();
}

namespace {

using media::ff::ErrorText;
using media::ff::FormatPtr;
using media::ff::PacketPtr;

TickTime TicksOf(std::int64_t pts, AVRational tb) { return TickTime(media::ff::TicksOf(pts, tb)); }

// Rounds to the nearest unit of the time base, halves away from zero: 1.236 s in centiseconds
// gives 124. The PASS_MINMAX flag lets the extreme int64 values through unscaled.
std::int64_t PtsOf(TickTime t, AVRational tb) {
    return av_rescale_rnd(t.GetTicks(), tb.den, static_cast<std::int64_t>(tb.num) * quorl::kTicksPerSecond,
                          static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
}

// Output context writing to a file; the file is removed unless Keep() was called.
struct OutputFile {
    AVFormatContext* oc = nullptr;
    std::string path;
    // `created` is set once avio_open has succeeded, so a failure before that deletes nothing;
    // `kept` is set after the rename.
    bool created = false, kept = false;
    ~OutputFile() {
        if (oc) {
            if (oc->pb) avio_closep(&oc->pb);
            avformat_free_context(oc);
        }
        if (created && !kept) {
            std::error_code ec;
            fs::remove(path, ec);
        }
    }
};

}  // namespace

namespace {

// A retimed span against the output's end: false when it starts at or after
// it (it is dropped), else its end is held to the end.
bool CutAtEnd(TimedSpan& span, TickTime end) {
    // With an end of 60 s, a cue from 58 to 62 becomes 58 to 60, and one starting at 60 is
    // dropped. A span that passes keeps a positive length, as its start lies before both limits.
    if (!(span.start < end)) return false;
    span.end = std::min(span.end, end);
    return true;
}

}  // namespace

// Returns the number of cues written, which leaves out those starting at or after `end`. Failures
// are thrown as std::runtime_error; the output name is touched only by the final rename, so an
// earlier failure leaves an existing file there as it was.
std::size_t RetimeSubtitleFile(const std::string& input, const std::string& output, const TimeMap& map, quorl::FrameRate frame, TickTime end) {
    auto fail = [](const std::string& file, const std::string& what) -> std::runtime_error { return std::runtime_error(file + ": " + what); };
    std::error_code ec;
    // equivalent() compares the files rather than the spelling of their paths, so a link to the
    // input is caught too.
    if (fs::exists(output, ec) && fs::equivalent(input, output, ec)) throw fail(output, "is the subtitle file being read; refusing to overwrite it");

    AVFormatContext* raw = nullptr;
    int r = avformat_open_input(&raw, input.c_str(), nullptr, nullptr);
    if (r < 0) throw fail(input, "cannot read (" + ErrorText(r) + ")");
    FormatPtr in(raw);
    r = avformat_find_stream_info(in.get(), nullptr);
    if (r < 0) throw fail(input, "cannot read (" + ErrorText(r) + ")");
    const int index = av_find_best_stream(in.get(), AVMEDIA_TYPE_SUBTITLE, -1, -1, nullptr, 0);
    if (index < 0) throw fail(input, "holds no subtitles");
    const AVStream* ist = in->streams[index];

    // All cues first: the map is applied in cue order, each cue depending on the one before.
    std::vector<PacketPtr> packets;
    std::vector<TimedSpan> spans;
    for (;;) {
        // A new packet each turn, because the cue packets are kept until the writing loop.
        PacketPtr pkt(av_packet_alloc());
        if (!pkt) throw fail(input, "out of memory");
        r = av_read_frame(in.get(), pkt.get());
        if (r == AVERROR_EOF) break;
        if (r < 0) throw fail(input, "cannot read (" + ErrorText(r) + ")");
        if (pkt->stream_index != index) continue;
        const std::int64_t pts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
        if (pts == AV_NOPTS_VALUE) throw fail(input, "a cue has no time");
        const TickTime start = TicksOf(pts, ist->time_base);
        // The end is summed in stream units and converted once. A missing or negative duration
        // counts as zero, and RetimeSpans then gives the cue a frame if its mapped ends coincide.
        // Spans and packets grow together, so index i means the same cue in both.
        spans.push_back({start, TicksOf(pts + std::max<std::int64_t>(pkt->duration, 0), ist->time_base)});
        packets.push_back(std::move(pkt));
    }
    const std::vector<TimedSpan> mapped = RetimeSpans(spans, map, frame);

    const AVOutputFormat* ofmt = av_guess_format(nullptr, output.c_str(), nullptr);
    if (!ofmt) throw fail(output, "unknown subtitle type \"" + fs::path(output).extension().string() + "\"");
    // The packets are copied as they are, so the output format must take the input's codec. The
    // query can also answer that it doesn't know, which is refused like a no.
    if (avformat_query_codec(ofmt, ist->codecpar->codec_id, FF_COMPLIANCE_NORMAL) != 1)
        throw fail(output, std::string("cannot hold ") + avcodec_get_name(ist->codecpar->codec_id) + " subtitles");

    OutputFile out;
    out.path = TemporarySibling(output) + fs::path(output).extension().string();
    r = avformat_alloc_output_context2(&out.oc, ofmt, nullptr, out.path.c_str());
    if (r < 0 || !out.oc) throw fail(output, "cannot set up the file (" + ErrorText(r) + ")");
    AVStream* ost = avformat_new_stream(out.oc, nullptr);
    if (!ost) throw fail(output, "out of memory");
    r = avcodec_parameters_copy(ost->codecpar, ist->codecpar);
    if (r < 0) throw fail(output, "out of memory");
    // The tag belongs to the input's container; zero lets the muxer choose its own.
    ost->codecpar->codec_tag = 0;
    // Only a request: avformat_write_header may replace it, which is why the loop below converts
    // with ost->time_base and not the input's.
    ost->time_base = ist->time_base;
    av_dict_copy(&ost->metadata, ist->metadata, 0);
    av_dict_copy(&out.oc->metadata, in->metadata, 0);
    r = avio_open(&out.oc->pb, out.path.c_str(), AVIO_FLAG_WRITE);
    if (r < 0) throw fail(output, "cannot create (" + ErrorText(r) + ")");
    out.created = true;
    r = avformat_write_header(out.oc, nullptr);
    if (r < 0) throw fail(output, "cannot write (" + ErrorText(r) + ")");

    std::size_t written = 0;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        TimedSpan span = mapped[i];
        if (!CutAtEnd(span, end)) continue;
        AVPacket* pkt = packets[i].get();
        pkt->stream_index = 0;
        pkt->pts = pkt->dts = PtsOf(span.start, ost->time_base);
        // Rounding to the file's time base (centiseconds for ASS) must not
        // take away the frame a zero-length cue was given.
        pkt->duration = std::max<std::int64_t>(PtsOf(span.end, ost->time_base) - pkt->pts, 1);
        pkt->pos = -1;
        r = av_write_frame(out.oc, pkt);
        if (r < 0) throw fail(output, "cannot write (" + ErrorText(r) + ")");
        ++written;
    }
    r = av_write_trailer(out.oc);
    if (r < 0) throw fail(output, "cannot write (" + ErrorText(r) + ")");
    // Closed before the rename because buffered data is flushed here and a full disk may show up
    // only now. avio_closep also clears pb, so the destructor doesn't close it again.
    r = avio_closep(&out.oc->pb);
    if (r < 0) throw fail(output, "cannot write (" + ErrorText(r) + ")");
    fs::rename(out.path, output, ec);
    if (ec) throw fail(output, "cannot rename the finished file into place (" + ec.message() + ")");
    out.kept = true;
    return written;
}

// Text is optional here: an input that is missing, not a regular file or not readable as media
// gives an empty result instead of an exception. Times are relative to the container's start.
media::TimedText ReadTimedText(const std::string& input) {
    media::TimedText text;
    std::error_code ec;
    if (!fs::is_regular_file(input, ec)) return text;
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, input.c_str(), nullptr, nullptr) < 0) return text;
    FormatPtr in(raw);
    if (avformat_find_stream_info(in.get(), nullptr) < 0) return text;
    // A container starting at 1.4 s puts a cue stamped 5.4 s at 5.0 s; an unknown start counts as
    // zero.
    const TickTime origin(in->start_time != AV_NOPTS_VALUE ? av_rescale(in->start_time, quorl::kTicksPerSecond, AV_TIME_BASE) : 0);

    for (unsigned i = 0; i < in->nb_chapters; ++i) {
        const AVChapter* c = in->chapters[i];
        const AVDictionaryEntry* title = av_dict_get(c->metadata, "title", nullptr, 0);
        text.chapters.push_back({TicksOf(c->start, c->time_base) - origin, TicksOf(c->end, c->time_base) - origin, title ? title->value : ""});
    }
    // From container stream index to index in text.subtitles, -1 for streams not carried. Video,
    // audio and two subtitle streams give -1, -1, 0, 1.
    std::vector<int> streamOf(in->nb_streams, -1);
    for (unsigned i = 0; i < in->nb_streams; ++i) {
        const AVStream* st = in->streams[i];
        if (st->codecpar->codec_type != AVMEDIA_TYPE_SUBTITLE || st->codecpar->codec_id == AV_CODEC_ID_NONE) continue;
        media::CarriedSubtitles sub;
        sub.codec = avcodec_get_name(st->codecpar->codec_id);
        if (st->codecpar->extradata_size > 0) sub.extradata.assign(st->codecpar->extradata, st->codecpar->extradata + st->codecpar->extradata_size);
        if (const AVDictionaryEntry* lang = av_dict_get(st->metadata, "language", nullptr, 0)) sub.language = lang->value;
        streamOf[i] = static_cast<int>(text.subtitles.size());
        text.subtitles.push_back(std::move(sub));
    }
    if (text.subtitles.empty()) return text;
    // Only the subtitle streams are read: the rest of the file is skipped by the demuxer's discard.
    for (unsigned i = 0; i < in->nb_streams; ++i)
        if (streamOf[i] < 0) in->streams[i]->discard = AVDISCARD_ALL;
    PacketPtr pkt(av_packet_alloc());
    if (!pkt) throw std::runtime_error(input + ": out of memory");
    // A read error ends the loop just as the end of the file does, and the cues read so far are
    // kept.
    while (av_read_frame(in.get(), pkt.get()) >= 0) {
        // The range is checked because some demuxers add streams while reading, after streamOf was
        // sized.
        const int k = pkt->stream_index >= 0 && pkt->stream_index < static_cast<int>(streamOf.size()) ? streamOf[pkt->stream_index] : -1;
        const std::int64_t pts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
        // mp4 fills the gaps between cues with empty samples (a text length
        // of 0); the muxer writes its own, so they are not carried.
        const bool empty = pkt->size == 0 || (k >= 0 && text.subtitles[k].codec == "mov_text" && pkt->size >= 2 && AV_RB16(pkt->data) == 0);
        if (k >= 0 && pts != AV_NOPTS_VALUE && !empty) {
            const AVRational tb = in->streams[pkt->stream_index]->time_base;
            const TickTime start = TicksOf(pts, tb) - origin;
            // The bytes are copied because this one packet is reused for every read.
            text.subtitles[k].cues.push_back({start, TicksOf(pts + std::max<std::int64_t>(pkt->duration, 0), tb) - origin,
                                              std::vector<std::uint8_t>(pkt->data, pkt->data + pkt->size)});
        }
        av_packet_unref(pkt.get());
    }
    // Demuxers hand cues over in file order, which for interleaved files is
    // not always time order; the writer and the time map want time order.
    for (auto& sub : text.subtitles)
        std::stable_sort(sub.cues.begin(), sub.cues.end(), [](const media::CarriedCue& a, const media::CarriedCue& b) { return a.start < b.start; });
    return text;
}

// Adds b's chapters and cues to a, shifted by `offset`, the place where b begins in the joined
// time. Nothing is sorted here, so time order in a joined track depends on b's cues falling after
// those a already holds.
void AppendTimedText(media::TimedText& a, const media::TimedText& b, quorl::TickTime offset) {
    for (auto c : b.chapters) {
        c.start += offset;
        c.end += offset;
        a.chapters.push_back(std::move(c));
    }
    for (std::size_t k = 0; k < b.subtitles.size(); ++k) {
        const media::CarriedSubtitles& from = b.subtitles[k];
        // A track is continued when the one at the same position has the same codec and extradata,
        // since a track has a single extradata (for ASS, the header with its styles) to describe
        // its cues. Language isn't compared; a continued track keeps its own.
        const bool joins = k < a.subtitles.size() && a.subtitles[k].codec == from.codec && a.subtitles[k].extradata == from.extradata;
        if (!joins) {
            a.subtitles.push_back({from.codec, from.extradata, from.language, {}});
        }
        // Taken after the push_back, which may move the tracks in memory.
        media::CarriedSubtitles& to = joins ? a.subtitles[k] : a.subtitles.back();
        for (auto cue : from.cues) {
            cue.start += offset;
            cue.end += offset;
            to.cues.push_back(std::move(cue));
        }
    }
}

namespace {

// Works on any item with a start and an end, here chapters and cues. Spans are mapped for the
// whole list before anything is dropped, so spans[i] still belongs to items[i]; the other fields
// of an item move along unchanged.
template <class T>
void RetimeItems(std::vector<T>& items, const TimeMap& map, quorl::FrameRate frame, TickTime end) {
    std::vector<TimedSpan> spans;
    spans.reserve(items.size());
    for (const T& item : items) spans.push_back({item.start, item.end});
    spans = RetimeSpans(spans, map, frame);
    std::vector<T> kept;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (!CutAtEnd(spans[i], end)) continue;
        T item = std::move(items[i]);
        item.start = spans[i].start;
        item.end = spans[i].end;
        kept.push_back(std::move(item));
    }
    items = std::move(kept);
}

}  // namespace

// Works on a copy, leaving `text` as it was. Chapters and each track are mapped separately, so the
// rule that starts don't run backwards holds within a list and not across lists. A track that
// loses all its cues stays, empty, and track positions don't shift.
media::TimedText RetimeTimedText(const media::TimedText& text, const TimeMap& map, quorl::FrameRate frame, quorl::TickTime end) {
    media::TimedText out = text;
    RetimeItems(out.chapters, map, frame, end);
    for (auto& sub : out.subtitles) RetimeItems(sub.cues, map, frame, end);
    return out;
}

}  // namespace app
