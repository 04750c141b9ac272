#include "outputs/Report.h"
#include "outputs/Markup.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <numeric>
#include <stdexcept>

#include <nlohmann/json.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "outputs/CutListJson.h"
#include "common/FileUtil.h"
#include "media/read/FFmpegPtr.h"
#include "common/TimeArgs.h"

namespace app {

namespace {

// Drawing width of the page's panels, in SVG user units; the curves are
// reduced to this many columns, one per unit, so nothing finer than the
// panel can show is ever sent to the page.
constexpr std::size_t kColumns = 1200;

std::string Base64(const std::vector<std::uint8_t>& in) {
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        const unsigned v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        out += k[v >> 18], out += k[(v >> 12) & 63], out += k[(v >> 6) & 63], out += k[v & 63];
    }
    if (i + 1 == in.size()) {
        const unsigned v = in[i] << 16;
        out += k[v >> 18], out += k[(v >> 12) & 63], out += "==";
    } else if (i + 2 == in.size()) {
        const unsigned v = (in[i] << 16) | (in[i + 1] << 8);
        out += k[v >> 18], out += k[(v >> 12) & 63], out += k[(v >> 6) & 63], out += '=';
    }
    return out;
}

std::string EscapeHtml(const std::string& s) { return EscapeMarkup(s); }

nlohmann::json EnvelopeJson(const Envelope& e) {
    if (e.empty()) return nullptr;
    return {{"start", e.start}, {"step", e.step}, {"lo", e.lo}, {"hi", e.hi}};
}

// One edit as the page reads it: [source seconds, length in seconds (negative
// removes), kind, transition seconds, action or crossfade mix].
nlohmann::json EditsJson(const Snugfit::CutPointList& cuts, bool audio) {
    nlohmann::json a = nlohmann::json::array();
    for (const auto& c : cuts) {
        const double length = (Snugfit::IsDuplicateKind(c.type) ? 1.0 : -1.0) * c.duration.ToSeconds();
        a.push_back({c.time.ToSeconds(), length, c.type, c.transitionDuration.ToSeconds(), audio ? c.crossfadeMix : c.action});
    }
    return a;
}

// The drawing script: builds the SVG panels from the embedded data. Every
// planned edit becomes one element of class "marker video-edit", every audio
// edit one of class "marker audio-edit"; the status line says what was drawn.
constexpr const char* kScript = R"JS(
(function () {
  'use strict';
  var D = JSON.parse(document.getElementById('report-data').textContent);
  var NS = 'http://www.w3.org/2000/svg', W = 1200;
  var T = Math.max(D.sourceSeconds, D.outputSeconds, 1e-9);
  var KIND = {1: 'cut-blend', 2: 'repeat-blend', 3: 'cut', 4: 'repeat'};
  function X(t) { return t / T * W; }
  function el(name, attrs, parent) {
    var e = document.createElementNS(NS, name);
    for (var k in attrs) e.setAttribute(k, attrs[k]);
    if (parent) parent.appendChild(e);
    return e;
  }
  function clock(s) {
    var m = Math.floor(s / 60), r = s - 60 * m;
    return m + ':' + (r < 10 ? '0' : '') + r.toFixed(3);
  }
  function range(envs) {
    var lo = Infinity, hi = -Infinity;
    envs.forEach(function (e) {
      if (!e) return;
      for (var i = 0; i < e.lo.length; i++) { lo = Math.min(lo, e.lo[i]); hi = Math.max(hi, e.hi[i]); }
    });
    if (!(hi > lo)) { lo = isFinite(lo) ? lo - 1 : 0; hi = lo + 2; }
    return [lo, hi];
  }
  // A (min, max) envelope as one closed band: the tops left to right, the
  // bottoms back. A column whose min equals its max still shows a hairline.
  function band(svg, env, H, r, cls) {
    if (!env) return;
    var y = function (v) { return H - 4 - (v - r[0]) / (r[1] - r[0]) * (H - 8); };
    var top = [], bottom = [];
    for (var k = 0; k < env.lo.length; k++) {
      var x0 = X(env.start + k * env.step).toFixed(2), x1 = X(env.start + (k + 1) * env.step).toFixed(2);
      var a = y(env.hi[k]), b = Math.max(y(env.lo[k]), a + 0.6);
      top.push(x0 + ',' + a.toFixed(2), x1 + ',' + a.toFixed(2));
      bottom.push(x1 + ',' + b.toFixed(2), x0 + ',' + b.toFixed(2));
    }
    el('polygon', {'class': cls, points: top.concat(bottom.reverse()).join(' ')}, svg);
  }
  function axis(svg, H) {
    var steps = [0.1, 0.2, 0.5, 1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600];
    var step = steps.find(function (s) { return T / s <= 12; }) || 7200;
    for (var t = 0; t <= T + 1e-9; t += step) {
      el('line', {'class': 'tick', x1: X(t), x2: X(t), y1: 0, y2: H}, svg);
      el('text', {'class': 'tick-label', x: X(t) + 2, y: H - 2}, svg).textContent = clock(t);
    }
  }
  function markers(svg, edits, H, cls, what) {
    edits.forEach(function (e) {
      var kind = KIND[e[2]] || 'cut';
      var w = Math.max(X(Math.abs(e[1])), 1.2);
      var m = el('rect', {'class': 'marker ' + cls + ' ' + kind, x: (X(e[0]) - w / 2).toFixed(2), y: 0, width: w.toFixed(2), height: H,
                         'data-time': e[0], 'data-kind': kind}, svg);
      var text = (e[1] < 0 ? 'removed ' : 'repeated ') + (Math.abs(e[1]) * 1000).toFixed(1) + ' ms at ' + clock(e[0]) + ' (' + kind + ')';
      if (e[3] > 0) text += ', ' + (e[3] * 1000).toFixed(1) + ' ms ' + (cls === 'audio-edit' ? 'crossfade, mix ' + e[4].toFixed(2) : 'dissolve');
      else if (cls === 'video-edit' && e[4]) text += ', action ' + e[4].toFixed(4);
      el('title', {}, m).textContent = what + ': ' + text;
    });
  }
  function panel(id, H) {
    var svg = el('svg', {viewBox: '0 0 ' + W + ' ' + H, preserveAspectRatio: 'none', 'class': 'panel'});
    document.getElementById(id).appendChild(svg);
    axis(svg, H);
    return svg;
  }
  var a = panel('action-panel', 180), r = range([D.action, D.smoothed]);
  band(a, D.action, 180, r, 'action');
  band(a, D.smoothed, 180, r, 'smoothed');
  markers(a, D.video, 180, 'video-edit', 'video');
  var s = panel('audio-panel', 140);
  band(s, D.waveform, 140, [-1, 1], 'wave');
  markers(s, D.audio, 140, 'audio-edit', 'audio');
  document.getElementById('status').textContent =
    'drawn: ' + a.querySelectorAll('.video-edit').length + ' planned edits, ' + s.querySelectorAll('.audio-edit').length + ' audio edits';
})();
)JS";

constexpr const char* kStyle = R"CSS(
body { font: 14px/1.4 sans-serif; margin: 1.5em; color: #222; background: #fafafa; }
h1 { font-size: 1.3em; margin: 0 0 .4em; }
table.durations td { padding: 0 1.2em 0 0; }
.panel { width: 100%; height: auto; background: #fff; border: 1px solid #ccc; display: block; }
.tick { stroke: #eee; stroke-width: 1; }
.tick-label { font-size: 10px; fill: #888; }
.action { fill: #9bb7d4; stroke: none; }
.smoothed { fill: #1f4e79; stroke: none; }
.wave { fill: #7aa37a; stroke: none; }
.marker { opacity: .75; }
.cut { fill: #d62728; } .cut-blend { fill: #ff7f0e; } .repeat { fill: #1f77b4; } .repeat-blend { fill: #17becf; }
.legend span.cut { background: #d62728; } .legend span.cut-blend { background: #ff7f0e; }
.legend span.repeat { background: #1f77b4; } .legend span.repeat-blend { background: #17becf; }
.legend span { display: inline-block; width: .9em; height: .9em; margin: 0 .3em 0 1em; vertical-align: middle; }
.thumbs { display: flex; flex-wrap: wrap; gap: .8em; }
.thumbs figure { margin: 0; font-size: 12px; }
.thumbs img { display: block; border: 1px solid #ccc; }
.note { color: #555; }
)CSS";

}  // namespace

Envelope ReduceMinMax(const float* v, std::size_t n, double secondsPerValue, std::size_t columns) {
    Envelope e;
    if (n == 0 || columns == 0) return e;
    const std::size_t cols = std::min(n, columns);
    e.start = 0.0;
    e.step = secondsPerValue * static_cast<double>(n) / static_cast<double>(cols);
    e.lo.resize(cols);
    e.hi.resize(cols);
    for (std::size_t k = 0; k < cols; ++k) {
        // Column k takes the values [k n / cols, (k + 1) n / cols): every value lands in exactly one column.
        const std::size_t a = k * n / cols, b = std::max(a + 1, (k + 1) * n / cols);
        const auto [lo, hi] = std::minmax_element(v + a, v + b);
        e.lo[k] = *lo;
        e.hi[k] = *hi;
    }
    return e;
}

std::string RenderReport(const ReportData& d) {
    nlohmann::json data = {
        {"sourceSeconds", d.sourceSeconds},   {"targetSeconds", d.targetSeconds}, {"outputSeconds", d.outputSeconds},
        {"frameRate", d.frameRate},           {"action", EnvelopeJson(d.action)}, {"smoothed", EnvelopeJson(d.smoothed)},
        {"waveform", EnvelopeJson(d.waveform)}, {"video", EditsJson(d.videoEdits, false)}, {"audio", EditsJson(d.audioEdits, true)},
    };
    // Inside a script element only "</" can end it early.
    std::string json = data.dump();
    for (std::size_t p = 0; (p = json.find("</", p)) != std::string::npos; p += 3) json.replace(p, 2, "<\\/");

    const EditCounts v = CountEdits(d.videoEdits), a = CountEdits(d.audioEdits);
    auto seconds = [](double s) { return EscapeHtml(FormatTime(quorl::TickTime::FromSeconds(s))); };

    std::string h;
    h += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n";
    h += "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; img-src data:; style-src 'unsafe-inline'; script-src 'unsafe-inline'\">\n";
    h += "<title>snugfit report: " + EscapeHtml(d.title) + "</title>\n<style>" + std::string(kStyle) + "</style></head><body>\n";
    h += "<h1>" + EscapeHtml(d.title) + "</h1>\n<table class=\"durations\">\n";
    h += "<tr><td>source</td><td id=\"source-duration\">" + seconds(d.sourceSeconds) + "</td></tr>\n";
    h += "<tr><td>target</td><td id=\"target-duration\">" + seconds(d.targetSeconds) + "</td></tr>\n";
    h += "<tr><td>output</td><td id=\"output-duration\">" + seconds(d.outputSeconds) + "</td></tr>\n";
    if (d.frameRate > 0) {
        char fps[32];
        std::snprintf(fps, sizeof fps, "%.3f fps", d.frameRate);
        h += "<tr><td>rate</td><td>" + std::string(fps) + "</td></tr>\n";
    }
    if (!d.output.empty()) h += "<tr><td>written</td><td>" + EscapeHtml(d.output) + "</td></tr>\n";
    h += "<tr><td>video</td><td>" + std::to_string(v.removed) + " removed, " + std::to_string(v.repeated) + " repeated, " +
         std::to_string(v.transitions) + " cross-dissolves</td></tr>\n";
    h += "<tr><td>audio</td><td>" + std::to_string(a.removed) + " removing, " + std::to_string(a.repeated) + " repeating, " +
         std::to_string(a.transitions) + " crossfades</td></tr>\n</table>\n";
    for (const auto& n : d.notes) h += "<p class=\"note\">" + EscapeHtml(n) + "</p>\n";
    h += "<p class=\"legend\"><span class=\"cut\"></span>cut<span class=\"cut-blend\"></span>cut with transition"
         "<span class=\"repeat\"></span>repeat<span class=\"repeat-blend\"></span>repeat with transition</p>\n";
    h += "<h2>Action and planned edits</h2>\n";
    if (d.action.empty() && d.smoothed.empty()) h += "<p class=\"note\">No action values for this run: the edits are shown on the time axis alone.</p>\n";
    h += "<div id=\"action-panel\"></div>\n<h2>Sound and audio edits</h2>\n";
    if (d.waveform.empty()) h += "<p class=\"note\">No waveform for this run.</p>\n";
    h += "<div id=\"audio-panel\"></div>\n<p id=\"status\">not drawn (the page's script did not run)</p>\n";
    if (!d.thumbnails.empty()) {
        h += "<h2>Frames at the largest edits</h2>\n<div class=\"thumbs\">\n";
        for (const auto& t : d.thumbnails)
            h += "<figure><img class=\"thumbnail\" alt=\"" + EscapeHtml(t.label) + "\" src=\"data:" + t.mime + ";base64," + Base64(t.data) +
                 "\"><figcaption>" + EscapeHtml(t.label) + "</figcaption></figure>\n";
        h += "</div>\n";
    }
    h += "<script type=\"application/json\" id=\"report-data\">" + json + "</script>\n";
    h += "<script>" + std::string(kScript) + "</script>\n</body></html>\n";
    return h;
}

void WriteReport(const std::string& path, const ReportData& data) { WriteFileAtomically(path, RenderReport(data)); }

std::vector<std::uint8_t> EncodeJpeg(const media::VuyaFrame& frame) {
    if (frame.width <= 0 || frame.height <= 0) throw std::runtime_error("no picture to encode");
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    if (!codec) throw std::runtime_error("this FFmpeg has no mjpeg encoder");
    media::ff::CodecPtr context(avcodec_alloc_context3(codec));
    media::ff::FramePtr picture(av_frame_alloc());
    media::ff::PacketPtr packet(av_packet_alloc());
    AVCodecContext* const c = context.get();
    AVFrame* const f = picture.get();
    AVPacket* const p = packet.get();
    if (!c || !f || !p) throw std::runtime_error("out of memory encoding a thumbnail");
    // Full-range 4:4:4, the JPEG convention every viewer assumes; the
    // pictures arrive at video levels and are stretched to it here.
    c->width = frame.width;
    c->height = frame.height;
    c->pix_fmt = AV_PIX_FMT_YUVJ444P;
    c->color_range = AVCOL_RANGE_JPEG;
    c->time_base = AVRational{1, 25};
    c->flags |= AV_CODEC_FLAG_QSCALE;
    c->global_quality = FF_QP2LAMBDA * 4;
    if (avcodec_open2(c, codec, nullptr) < 0) throw std::runtime_error("cannot open the mjpeg encoder");
    f->format = c->pix_fmt;
    f->width = frame.width;
    f->height = frame.height;
    f->quality = c->global_quality;
    if (av_frame_get_buffer(f, 0) < 0) throw std::runtime_error("out of memory encoding a thumbnail");
    auto clamp = [](double v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); };
    for (int y = 0; y < frame.height; ++y) {
        const std::uint8_t* s = frame.pixels.data() + static_cast<std::ptrdiff_t>(y) * frame.rowBytes;
        std::uint8_t* Y = f->data[0] + static_cast<std::ptrdiff_t>(y) * f->linesize[0];
        std::uint8_t* U = f->data[1] + static_cast<std::ptrdiff_t>(y) * f->linesize[1];
        std::uint8_t* V = f->data[2] + static_cast<std::ptrdiff_t>(y) * f->linesize[2];
        for (int i = 0; i < frame.width; ++i) {
            V[i] = clamp((s[4 * i + 0] - 128) * (255.0 / 224.0) + 128);
            U[i] = clamp((s[4 * i + 1] - 128) * (255.0 / 224.0) + 128);
            Y[i] = clamp((s[4 * i + 2] - 16) * (255.0 / 219.0));
        }
    }
    std::vector<std::uint8_t> out;
    if (avcodec_send_frame(c, f) < 0 || avcodec_send_frame(c, nullptr) < 0) throw std::runtime_error("cannot encode a thumbnail");
    while (avcodec_receive_packet(c, p) == 0) {
        out.insert(out.end(), p->data, p->data + p->size);
        av_packet_unref(p);
    }
    if (out.empty()) throw std::runtime_error("cannot encode a thumbnail");
    return out;
}

Envelope WaveformOf(const std::vector<Placement>& inputs, double totalSeconds, std::size_t columns, const std::atomic<bool>* cancel) {
    Envelope e;
    if (totalSeconds <= 0 || columns == 0) return e;
    // 8 kHz mono is plenty for a picture a few thousand columns wide and
    // keeps the resampler's and the reader's work small.
    constexpr int kRate = 8000;
    e.start = 0.0;
    e.step = totalSeconds / static_cast<double>(columns);
    e.lo.assign(columns, 0.0f);
    e.hi.assign(columns, 0.0f);
    bool any = false;
    std::vector<float> buf(kRate);
    for (const auto& in : inputs) {
        if (!in.source || !in.source->Info().hasAudio) continue;
        any = true;
        auto reader = in.source->OpenAudio(kRate, 1);
        const auto samples = static_cast<std::int64_t>(std::floor(in.duration * kRate));
        float* channels[1] = {buf.data()};
        for (std::int64_t at = 0; at < samples && !(cancel && *cancel); at += kRate) {
            const std::int64_t n = std::min<std::int64_t>(kRate, samples - at);
            reader->Read(at, n, channels);
            for (std::int64_t i = 0; i < n; ++i) {
                const double t = in.start + static_cast<double>(at + i) / kRate;
                const auto k = static_cast<std::size_t>(std::clamp(t / e.step, 0.0, static_cast<double>(columns - 1)));
                e.lo[k] = std::min(e.lo[k], buf[i]);
                e.hi[k] = std::max(e.hi[k], buf[i]);
            }
        }
    }
    if (!any) return {};
    return e;
}

std::vector<ReportThumbnail> ThumbnailsAtLargestEdits(const std::vector<Placement>& inputs, const Snugfit::CutPointList& cuts,
                                                      std::size_t count, int width) {
    std::vector<std::size_t> order(cuts.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return cuts[a].duration > cuts[b].duration; });
    if (order.size() > count && count > 0) {
        // Most edits are one frame long, so many tie at the cut-off length:
        // those are taken evenly over the programme, not the first few.
        const quorl::TickTime edge = cuts[order[count - 1]].duration;
        std::vector<std::size_t> kept, ties;
        for (std::size_t k : order) {
            if (cuts[k].duration > edge) kept.push_back(k);
            else if (cuts[k].duration == edge) ties.push_back(k);
        }
        std::sort(ties.begin(), ties.end());
        const std::size_t wanted = count - kept.size();
        for (std::size_t i = 0; i < wanted; ++i) kept.push_back(ties[(2 * i + 1) * ties.size() / (2 * wanted)]);
        order = std::move(kept);
    }
    std::sort(order.begin(), order.end());

    std::vector<ReportThumbnail> out;
    // One reader per input, opened on first use: the edits come in time
    // order, so each reader only moves forward.
    std::vector<std::unique_ptr<media::VideoReader>> readers(inputs.size());
    for (std::size_t k : order) {
        const Snugfit::CutPoint& c = cuts[k];
        const double t = c.time.ToSeconds();
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            const Placement& p = inputs[i];
            if (!p.source || !p.source->Info().hasVideo || t < p.start || t >= p.start + p.duration) continue;
            const media::SourceInfo& info = p.source->Info();
            const int w = std::max(2, width & ~1);
            const int h = std::max(2, static_cast<int>(std::lround(static_cast<double>(w) * info.height / std::max(1, info.width))) & ~1);
            if (!readers[i]) readers[i] = p.source->OpenVideo(w, h);
            media::VuyaFrame frame;
            if (!readers[i]->FrameAt(quorl::TickTime::FromSeconds(t - p.start), frame)) break;
            ReportThumbnail th;
            th.time = t;
            const bool repeat = Snugfit::IsDuplicateKind(c.type);
            char label[160];
            std::snprintf(label, sizeof label, "%s %.1f ms at %s s", repeat ? "repeated" : "removed", c.duration.ToSeconds() * 1000.0,
                          FormatTime(c.time).c_str());
            th.label = label;
            th.mime = "image/jpeg";
            th.data = EncodeJpeg(frame);
            out.push_back(std::move(th));
            break;
        }
    }
    return out;
}

void ActionEnvelopes(const Vesk::InterfaceRef<Snugfit::IActionData>& actions, const Vesk::InterfaceRef<Snugfit::IActionData>& smoothedActions,
                     double secondsPerFrame, std::size_t columns, Envelope* action, Envelope* smoothed) {
    if (!actions || actions->GetFrameCount() == 0) return;
    auto drawable = [](const Vesk::InterfaceRef<Snugfit::IActionData>& store) {
        std::vector<float> v(store->GetFrameCount());
        float last = std::numeric_limits<float>::quiet_NaN();
        for (std::size_t i = 0; i < v.size(); ++i) {
            const float a = store->GetAction(i);
            if (a != Snugfit::kUnknownAction) last = a;
            v[i] = last;
        }
        // Leading frames without a value take the first value there is.
        const auto first = std::find_if(v.begin(), v.end(), [](float a) { return !std::isnan(a); });
        std::fill(v.begin(), first, first == v.end() ? 0.0f : *first);
        return v;
    };
    const std::vector<float> raw = drawable(actions);
    *action = ReduceMinMax(raw.data(), raw.size(), secondsPerFrame, columns);
    if (!smoothedActions || smoothedActions->GetFrameCount() == 0) return;
    const std::vector<float> soft = drawable(smoothedActions);
    *smoothed = ReduceMinMax(soft.data(), soft.size(), secondsPerFrame, columns);
}

bool WriteFitReport(const std::string& path, const FitReportInputs& fit, const std::atomic<bool>* cancel) {
    ReportData d;
    d.title = fit.title;
    d.output = fit.output;
    d.sourceSeconds = fit.source.ToSeconds();
    d.targetSeconds = fit.target.ToSeconds();
    d.outputSeconds = fit.written.ToSeconds();
    if (fit.videoRate > 0) d.frameRate = static_cast<double>(quorl::kTicksPerSecond) / static_cast<double>(fit.videoRate);
    d.videoEdits = fit.video;
    d.audioEdits = fit.audio;
    if (fit.videoRate > 0) ActionEnvelopes(fit.actions, fit.smoothed, 1.0 / d.frameRate, kColumns, &d.action, &d.smoothed);
    d.waveform = WaveformOf(fit.inputs, d.sourceSeconds, kColumns, cancel);
    // Eight: a row of them fits a laptop screen at 160 pixels each.
    if (fit.videoRate > 0 && !(cancel && *cancel)) d.thumbnails = ThumbnailsAtLargestEdits(fit.inputs, fit.video, 8, 160);
    if (cancel && *cancel) return false;
    WriteReport(path, d);
    return true;
}

}  // namespace app
