/*
 * Builds the HTML report of a fit as one text that carries its own data, style, scripts and
 * pictures. WriteFitReport drives it: it copies the fit's times and edits into a ReportData, adds
 * the action and waveform envelopes and the thumbnails, and hands the result to WriteReport, which
 * renders and writes it. Long curves are first cut down to (min, max) columns, and pictures become
 * JPEG bytes, then base64 text. RenderReport does no drawing itself: it writes empty panels and a
 * JSON block, and the page's scripts draw SVG from that block when the page opens. Panel ids, JSON
 * keys and class names are therefore a contract between the C++ code, the scripts and the style
 * sheet.
 */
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
#include "outputs/LipSync.h"
#include "media/read/FFmpegPtr.h"
#include "common/TimeArgs.h"

namespace app {

namespace {

// Drawing width of the page's panels, in SVG user units; the curves are
// reduced to this many columns, one per unit, so nothing finer than the
// panel can show is ever sent to the page.
constexpr std::size_t kColumns = 1200;

// Packs three bytes into 24 bits and writes them as four 6-bit letters: the bytes 1, 2, 3 make
// 66051, whose groups 0, 16, 8, 3 give "AQID". Empty input gives an empty string.
std::string Base64(const std::vector<std::uint8_t>& in) {
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // The exact length of the result, padding included: 4 letters for each started group of 3
    // bytes.
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // The test adds to i instead of subtracting from the size, because size() - 2 would wrap round
    // to a huge number for input shorter than two bytes.
    for (; i + 2 < in.size(); i += 3) {
        const unsigned v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        out += k[v >> 18], out += k[(v >> 12) & 63], out += k[(v >> 6) & 63], out += k[v & 63];
    }
    // One or two bytes left over are shifted to the top of the 24 bits, with zeros below, and '='
    // fills the group up to four characters: the single byte 1 gives "AQ==".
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

// A time as a clock shows it: M:SS.mmm, or H:MM:SS.mmm from an hour on.
std::string ClockTime(double seconds) {
    // Rounding to whole milliseconds comes before the split into fields, so that a carry runs
    // through all of them: 59.9996 s gives 60000 ms and prints as 1:00.000, not as 0:60.000.
    // Negative times show as zero.
    const long long ms = std::llround(std::max(0.0, seconds) * 1000.0);
    const long long h = ms / 3600000, m = ms / 60000 % 60, sec = ms / 1000 % 60, frac = ms % 1000;
    char buf[64];
    if (h > 0)
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld.%03lld", h, m, sec, frac);
    else
        std::snprintf(buf, sizeof buf, "%lld:%02lld.%03lld", m, sec, frac);
    return buf;
}

// A duration with its unit: "5.520 s", from a minute on also as a clock
// ("1:02:03.480, 3723.480 s"), and with video the frames it holds.
std::string Duration(double seconds, double fps) {
    char buf[128];
    if (seconds < 60.0)
        std::snprintf(buf, sizeof buf, "%.3f s", seconds);
    else
        std::snprintf(buf, sizeof buf, "%s (%.3f s)", ClockTime(seconds).c_str(), seconds);
    std::string text = buf;
    // A rate of zero means there is no picture, and the frame count is left out. At 25 fps, 5.52 s
    // adds " = 138 frames".
    if (fps > 0) {
        const long long frames = std::llround(seconds * fps);
        text += " = " + std::to_string(frames) + (frames == 1 ? " frame" : " frames");
    }
    return text;
}

// An empty envelope becomes JSON null, which the script's range and band functions test for and
// skip. An object with empty arrays would pass those tests and be drawn as a polygon without
// points.
nlohmann::json EnvelopeJson(const Envelope& e) {
    if (e.empty()) return nullptr;
    return {{"start", e.start}, {"step", e.step}, {"lo", e.lo}, {"hi", e.hi}};
}

// One edit as the page reads it: [source seconds, length in seconds (negative
// removes), kind, transition seconds, action or crossfade mix].
nlohmann::json EditsJson(const Snugfit::CutPointList& cuts, bool audio) {
    // Starting from an explicit array makes an empty cut list come out as [] and not as null; the
    // script calls forEach on it without a test.
    nlohmann::json a = nlohmann::json::array();
    for (const auto& c : cuts) {
        const double length = (Snugfit::IsDuplicateKind(c.type) ? 1.0 : -1.0) * c.duration.ToSeconds();
        // The order is fixed by the script, which reads the fields by position, e[0] to e[4]. The
        // kind goes out as its number and is looked up in the script's KIND table. The last field
        // has two meanings: the mix for audio edits, the action for video edits.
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
  // Edit markers of the sound sit in a strip above its waveform, so that
  // dense edits never hide it.
  var STRIP = 14;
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
  // 1, 2 or 5 times a power of ten: about `n` steps over the span.
  function niceStep(span, n) {
    var raw = span / n, p = Math.pow(10, Math.floor(Math.log10(raw)));
    return [1, 2, 5, 10].map(function (m) { return m * p; }).find(function (s) { return s >= raw; });
  }
  function fmt(v, step) { return v.toFixed(Math.max(0, -Math.floor(Math.log10(step) + 1e-9))); }
  // A value scale at the left edge: grid lines and their values, the unit after the top one.
  function scale(svg, y, r, unit) {
    var step = niceStep(r[1] - r[0], 5), first = Math.ceil(r[0] / step) * step, label = null;
    for (var v = first; v <= r[1] + 1e-9 * step; v += step) {
      var yy = y(v);
      el('line', {'class': 'grid', x1: 0, x2: W, y1: yy, y2: yy}, svg);
      label = el('text', {'class': 'scale', x: 3, y: yy - 2}, svg);
      label.textContent = fmt(v, step);
    }
    if (label) label.textContent += ' ' + unit;
  }
  function yOf(H, top, r) { return function (v) { return H - 14 - (v - r[0]) / (r[1] - r[0]) * (H - 18 - top); }; }
  // A (min, max) envelope as one closed band: the tops left to right, the
  // bottoms back. A column whose min equals its max still shows a hairline.
  function band(svg, env, y, cls) {
    if (!env) return;
    var top = [], bottom = [];
    for (var k = 0; k < env.lo.length; k++) {
      var x0 = X(env.start + k * env.step).toFixed(2), x1 = X(env.start + (k + 1) * env.step).toFixed(2);
      var a = y(env.hi[k]), b = Math.max(y(env.lo[k]), a + 0.6);
      top.push(x0 + ',' + a.toFixed(2), x1 + ',' + a.toFixed(2));
      bottom.push(x1 + ',' + b.toFixed(2), x0 + ',' + b.toFixed(2));
    }
    el('polygon', {'class': cls, points: top.concat(bottom.reverse()).join(' ')}, svg);
  }
  // Time ticks along the bottom, in seconds (or as a clock past a minute).
  // A label that would run past the right edge ends at its tick instead.
  function axis(svg, H) {
    var steps = [0.1, 0.2, 0.5, 1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600];
    var step = steps.find(function (s) { return T / s <= 12; }) || 7200;
    for (var t = 0; t <= T + 1e-9; t += step) {
      el('line', {'class': 'tick', x1: X(t), x2: X(t), y1: 0, y2: H}, svg);
      var label = T < 60 ? fmt(t, step) + ' s' : clock(t);
      var right = X(t) + 2 + 6.5 * label.length > W;
      el('text', {'class': 'tick-label', x: right ? X(t) - 2 : X(t) + 2, y: H - 2, 'text-anchor': right ? 'end' : 'start'}, svg).textContent = label;
    }
  }
  function markers(svg, edits, y0, h, cls, what) {
    edits.forEach(function (e) {
      var kind = KIND[e[2]] || 'cut';
      var w = Math.max(X(Math.abs(e[1])), 1.2);
      var m = el('rect', {'class': 'marker ' + cls + ' ' + kind, x: (X(e[0]) - w / 2).toFixed(2), y: y0, width: w.toFixed(2), height: h,
                         'data-time': e[0], 'data-kind': kind}, svg);
      var text = (e[1] < 0 ? 'removed ' : 'repeated ') + (Math.abs(e[1]) * 1000).toFixed(1) + ' ms at ' + clock(e[0]) + ' (' + kind + ')';
      if (e[3] > 0) text += ', ' + (e[3] * 1000).toFixed(1) + ' ms ' + (cls === 'audio-edit' ? 'crossfade, mix ' + e[4].toFixed(2) : 'dissolve');
      else if (cls === 'video-edit' && e[4]) text += ', action ' + e[4].toFixed(4);
      el('title', {}, m).textContent = what + ': ' + text;
    });
  }
  function panel(id, H) {
    var host = document.getElementById(id);
    if (!host) return null;
    var svg = el('svg', {viewBox: '0 0 ' + W + ' ' + H, preserveAspectRatio: 'none', 'class': 'panel'});
    host.appendChild(svg);
    axis(svg, H);
    return svg;
  }
  var drawnVideo = 0, drawnAudio = 0;
  var a = panel('action-panel', 180);
  if (a) {
    var r = range([D.action, D.smoothed]), y = yOf(180, 4, r);
    if (D.action || D.smoothed) scale(a, y, r, 'action');
    band(a, D.action, y, 'action');
    band(a, D.smoothed, y, 'smoothed');
    markers(a, D.video, 0, 180, 'video-edit', 'video');
    drawnVideo = a.querySelectorAll('.video-edit').length;
  }
  var s = panel('audio-panel', 154);
  band(s, D.waveform, yOf(154, STRIP + 4, [-1, 1]), 'wave');
  el('line', {'class': 'zero', x1: 0, x2: W, y1: STRIP + 1, y2: STRIP + 1}, s);
  markers(s, D.audio, 0, STRIP, 'audio-edit', 'audio');
  drawnAudio = s.querySelectorAll('.audio-edit').length;
  var l = D.sync ? panel('sync-panel', 140) : null;
  if (l) {
    // Steps: the offset holds from each change to the next.
    var lo = -D.syncLimits.earlyMs, hi = D.syncLimits.lateMs;
    D.sync.forEach(function (c) { lo = Math.min(lo, c[1]); hi = Math.max(hi, c[1]); });
    var rs = [lo - 10, hi + 10], ys = yOf(140, 4, rs);
    scale(l, ys, rs, 'ms late');
    el('line', {'class': 'zero', x1: 0, x2: W, y1: ys(0), y2: ys(0)}, l);
    [[-D.syncLimits.earlyMs, D.syncLimits.earlyMs + ' ms early'], [D.syncLimits.lateMs, D.syncLimits.lateMs + ' ms late']].forEach(function (m) {
      el('line', {'class': 'limit', x1: 0, x2: W, y1: ys(m[0]), y2: ys(m[0])}, l);
      el('text', {'class': 'scale', x: W - 3, y: ys(m[0]) - 2, 'text-anchor': 'end'}, l).textContent = m[1];
    });
    var pts = ['0,' + ys(0).toFixed(2)], last = 0;
    D.sync.forEach(function (c) {
      pts.push(X(c[0]).toFixed(2) + ',' + ys(last).toFixed(2), X(c[0]).toFixed(2) + ',' + ys(c[1]).toFixed(2));
      last = c[1];
    });
    pts.push(W + ',' + ys(last).toFixed(2));
    el('polyline', {'class': 'sync', points: pts.join(' ')}, l);
  }
  document.getElementById('status').textContent = 'drawn: ' + drawnVideo + ' planned edits, ' + drawnAudio + ' audio edits' +
    (l ? ', lip sync at ' + D.sync.length + ' changes' : '');
})();
)JS";

// With kept ranges: each one shaded on every panel, under what is drawn there.
constexpr const char* kKeptScript = R"JS(
(function () {
  'use strict';
  var D = JSON.parse(document.getElementById('report-data').textContent);
  var NS = 'http://www.w3.org/2000/svg', W = 1200;
  var T = Math.max(D.sourceSeconds, D.outputSeconds, 1e-9);
  document.querySelectorAll('svg.panel').forEach(function (svg) {
    var H = svg.viewBox.baseVal.height;
    D.kept.forEach(function (k) {
      var r = document.createElementNS(NS, 'rect');
      r.setAttribute('class', 'kept');
      r.setAttribute('x', k[0] / T * W);
      r.setAttribute('width', Math.max(1, (k[1] - k[0]) / T * W));
      r.setAttribute('y', 0);
      r.setAttribute('height', H);
      r.setAttribute('fill', 'rgba(40, 160, 90, 0.18)');
      var title = document.createElementNS(NS, 'title');
      title.textContent = 'kept as it is: ' + k[0].toFixed(3) + ' to ' + k[1].toFixed(3) + ' s';
      r.appendChild(title);
      svg.insertBefore(r, svg.firstChild);
    });
  });
})();
)JS";

// The kinds appear twice because the markers are SVG shapes, coloured by fill, while the legend's
// swatches are HTML spans, which need a background. A colour changed in one place must be changed
// in the other. The names cut, cut-blend, repeat and repeat-blend must also match the script's
// KIND table.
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
.thumbs .pair { display: flex; gap: 2px; }
.thumbs img { display: block; border: 1px solid #ccc; }
.scale { font-size: 10px; fill: #555; }
.grid { stroke: #e4e4e4; stroke-width: 1; }
.sync { fill: none; stroke: #8e44ad; stroke-width: 1.5; }
.limit { stroke: #c0392b; stroke-width: 1; stroke-dasharray: 6 4; }
.zero { stroke: #999; stroke-width: 1; }
.note { color: #555; }
)CSS";

}  // namespace

// Shrinks a curve to at most `columns` pairs of minimum and maximum, so a single peak survives
// where an average would flatten it. With 3000 values and 1200 columns a step spans 2.5 values:
// column 0 takes values 0 and 1, column 1 takes 2 to 4. No values or no columns give an empty
// envelope.
Envelope ReduceMinMax(const float* v, std::size_t n, double secondsPerValue, std::size_t columns) {
    Envelope e;
    if (n == 0 || columns == 0) return e;
    // With fewer values than columns there is one column per value, so no column is empty;
    // minmax_element on an empty range would return an end pointer that must not be read.
    const std::size_t cols = std::min(n, columns);
    e.start = 0.0;
    // The step is stretched by n / cols so that the columns together still span n *
    // secondsPerValue seconds, and the curve lines up with the edit markers on the same time axis.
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

// Collects the data for the scripts first, then writes the page from top to bottom into one
// string. Which panels exist is decided here, by leaving out a panel's element or its data.
// Titles, labels, notes and paths pass through EscapeHtml before they enter the markup.
std::string RenderReport(const ReportData& d) {
    // The scripts read these keys by name, such as D.video and D.audio, so a key renamed here has
    // to be renamed there as well.
    nlohmann::json data = {
        {"sourceSeconds", d.sourceSeconds},       {"targetSeconds", d.targetSeconds},
        {"outputSeconds", d.outputSeconds},       {"frameRate", d.frameRate},
        {"action", EnvelopeJson(d.action)},       {"smoothed", EnvelopeJson(d.smoothed)},
        {"waveform", EnvelopeJson(d.waveform)},   {"video", EditsJson(d.videoEdits, false)},
        {"audio", EditsJson(d.audioEdits, true)},
    };
    // Sound against picture, where there are both: each change as [source
    // seconds, ms late (negative: early)], and the limits it is held to.
    const bool picture = d.frameRate > 0;
    // (A stretched sound follows its own map, not the audio edits: no lane for it.)
    const bool syncLane = picture && !d.stretches && !(d.waveform.empty() && d.audioEdits.empty());
    data["picture"] = picture;
    // The same flag decides on the "sync" data here and on the sync-panel element further down.
    // The script asks for the panel only when D.sync is present, and then also needs D.syncLimits,
    // so both are set together.
    if (syncLane) {
        nlohmann::json sync = nlohmann::json::array();
        for (const SyncChange& c : LipSyncOverTime(d.videoEdits, d.audioEdits)) sync.push_back({c.time.ToSeconds(), c.late.ToSeconds() * 1000.0});
        data["sync"] = std::move(sync);
        data["syncLimits"] = {{"earlyMs", kMaxSoundLeadMs}, {"lateMs", kMaxSoundLagMs}};
    }
    // The key is left out when nothing is kept; kKeptScript, the only reader of it, is added to
    // the page under the same condition.
    if (!d.kept.empty()) {
        nlohmann::json kept = nlohmann::json::array();
        for (const auto& [from, to] : d.kept) kept.push_back({from, to});
        data["kept"] = std::move(kept);
    }
    // Inside a script element only "</" can end it early.
    std::string json = data.dump();
    // JSON reads "\/" as a plain slash, so the parsed data is unchanged. Two characters become
    // three, and stepping by 3 resumes the search just after the replacement.
    for (std::size_t p = 0; (p = json.find("</", p)) != std::string::npos; p += 3) json.replace(p, 2, "<\\/");

    const EditCounts v = CountEdits(d.videoEdits), a = CountEdits(d.audioEdits);
    auto seconds = [&](double s) { return EscapeHtml(Duration(s, d.frameRate)); };

    std::string h;
    h += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n";
    // The policy lets the page use only inline style, inline script and data: images. A font,
    // picture or script linked from elsewhere would be blocked by the browser, so anything added
    // to the report has to be embedded like the rest.
    h += "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; img-src data:; style-src 'unsafe-inline'; script-src "
         "'unsafe-inline'\">\n";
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
    if (d.frameRate > 0)
        h += "<tr><td>video</td><td>" + std::to_string(v.removed) + " removed, " + std::to_string(v.repeated) + " repeated, " +
             std::to_string(v.transitions) + " cross-dissolves</td></tr>\n";
    const std::string cuts =
        std::to_string(a.removed) + " removing, " + std::to_string(a.repeated) + " repeating, " + std::to_string(a.transitions) + " crossfades";
    // The audio row has three forms: edits with stretches beside them, stretches alone, where the
    // edit counts are left out, and edits alone. Both forms with stretches carry the id
    // audio-stretches, but on a span in the first and on the whole cell in the second.
    if (d.stretches && d.stretchesBesideEdits)
        h += "<tr><td>audio</td><td>" + cuts +
             "; <span id=\"audio-stretches\">stretched where a cut would be heard: " + EscapeHtml(DescribeSoundStretches(*d.stretches)) +
             "</span></td></tr>\n";
    else if (d.stretches)
        h += "<tr><td>audio</td><td id=\"audio-stretches\">stretched to follow the picture: " + EscapeHtml(DescribeSoundStretches(*d.stretches)) +
             "</td></tr>\n";
    else
        h += "<tr><td>audio</td><td>" + cuts + "</td></tr>\n";
    // The ranges are listed here as text and reach the page a second time through the "kept" data,
    // from which the panels are shaded.
    if (!d.kept.empty()) {
        std::string list;
        for (const auto& [from, to] : d.kept) list += (list.empty() ? "" : ", ") + seconds(from) + " to " + seconds(to);
        h += "<tr><td>kept</td><td id=\"kept-ranges\">" + list + " (no edit there)</td></tr>\n";
    }
    h += "</table>\n";
    for (const auto& n : d.notes) h += "<p class=\"note\">" + EscapeHtml(n) + "</p>\n";
    h += "<p class=\"legend\"><span class=\"cut\"></span>cut<span class=\"cut-blend\"></span>cut with transition"
         "<span class=\"repeat\"></span>repeat<span class=\"repeat-blend\"></span>repeat with transition</p>\n";
    // A fit of sound alone has no picture to show: no action panel, no frames.
    if (picture) {
        h += "<h2>Action and planned edits</h2>\n";
        if (d.action.empty() && d.smoothed.empty())
            h += "<p class=\"note\">No action values for this run: the edits are shown on the time axis alone.</p>\n";
        // The script's panel function returns null when this element is missing and the script
        // then skips the action drawing, so a report without a picture needs no other switch.
        h += "<div id=\"action-panel\"></div>\n";
    }
    h += "<h2>Sound and audio edits</h2>\n";
    if (d.waveform.empty()) h += "<p class=\"note\">No waveform for this run.</p>\n";
    // This element is written even without a waveform. The script uses the audio panel without
    // testing for it, so a page lacking the element would stop there with an error, before the lip
    // sync lane and the status line.
    h += "<div id=\"audio-panel\"></div>\n";
    if (d.stretches && !d.stretches->empty()) {
        // Each stretch: where it lies in the source and in the output, and how much longer or shorter it plays.
        h += "<details><summary>the sound's stretches</summary>\n<table class=\"stretches\">\n<tr><th>input</th><th>source</th><th>output</th><th>"
             "length</th></tr>\n";
        for (const SoundStretch& s : *d.stretches) {
            char row[256];
            // Inputs are counted from 0 in the data and from 1 on the page. The ratio is shown as
            // a signed change in length: 1.05 prints as +5.00 %, 0.98 as -2.00 %.
            std::snprintf(row, sizeof row, "<tr><td>%zu</td><td>%.3f&ndash;%.3f s</td><td>%.3f&ndash;%.3f s</td><td>%+.2f %%</td></tr>\n",
                          s.input + 1, s.sourceStart.ToSeconds(), s.sourceEnd.ToSeconds(), s.start.ToSeconds(), s.end.ToSeconds(),
                          (s.Ratio() - 1.0) * 100.0);
            h += row;
        }
        h += "</table></details>\n";
    }
    if (syncLane) {
        char limits[160];
        std::snprintf(limits, sizeof limits, "above the line the sound is late, below it early; dashed: the limits of %.0f ms early and %.0f ms late",
                      kMaxSoundLeadMs, kMaxSoundLagMs);
        h += "<h2>Lip sync: sound against picture</h2>\n<p class=\"note\">" + std::string(limits) + "</p>\n<div id=\"sync-panel\"></div>\n";
    }
    // This text stands until the last statement of the drawing script replaces it. It therefore
    // also remains when the script starts but fails part of the way through.
    h += "<p id=\"status\">not drawn (the page's script did not run)</p>\n";
    if (picture && !d.thumbnails.empty()) {
        h += "<h2>Frames around the edits of most action</h2>\n<div class=\"thumbs\">\n";
        for (const auto& t : d.thumbnails) {
            h += "<figure><div class=\"pair\"><img class=\"thumbnail\" alt=\"before: " + EscapeHtml(t.label) + "\" src=\"data:" + t.mime +
                 ";base64," + Base64(t.data) + "\">";
            // An edit may have only its "before" picture: ThumbnailsAtLargestEdits leaves
            // afterData empty when no frame could be had after the edit.
            if (!t.afterData.empty())
                h += "<img class=\"thumbnail-after\" alt=\"after: " + EscapeHtml(t.label) + "\" src=\"data:" + t.mime + ";base64," +
                     Base64(t.afterData) + "\">";
            h += "</div><figcaption>" + EscapeHtml(t.label) + "<br><span class=\"note\">before | after</span></figcaption></figure>\n";
        }
        h += "</div>\n";
    }
    // The order of these elements matters, because inline scripts run as soon as they are parsed.
    // The data block and the panels must already be in the page when kScript looks them up by id.
    h += "<script type=\"application/json\" id=\"report-data\">" + json + "</script>\n";
    h += "<script>" + std::string(kScript) + "</script>\n";
    // This script has to follow kScript, since it looks for the svg.panel elements that kScript
    // creates. It inserts its rectangles as the first children of each one, which puts them
    // beneath everything drawn before.
    if (!d.kept.empty()) h += "<script>" + std::string(kKeptScript) + "</script>\n";
    h += "</body></html>\n";
    return h;
}

// The page is rendered completely before the write function is called, so an exception while
// rendering leaves a file already at `path` as it was.
void WriteReport(const std::string& path, const ReportData& data) { WriteFileAtomically(path, RenderReport(data)); }

// Encodes one picture with FFmpeg's MJPEG encoder, whose packet for a single frame is a complete
// JPEG image. The frame must hold `height` rows of rowBytes bytes, with four bytes per pixel. An
// empty picture, a missing encoder or a failed step throws std::runtime_error, so the caller does
// not get back an empty result.
std::vector<std::uint8_t> EncodeJpeg(const media::VuyaFrame& frame) {
    if (frame.width <= 0 || frame.height <= 0) throw std::runtime_error("no picture to encode");
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    if (!codec) throw std::runtime_error("this FFmpeg has no mjpeg encoder");
    media::ff::CodecPtr context(avcodec_alloc_context3(codec));
    media::ff::FramePtr picture(av_frame_alloc());
    media::ff::PacketPtr packet(av_packet_alloc());
    // The raw pointers only borrow what the three wrappers hold. They are tested together, before
    // the first is used, because FFmpeg's allocators report failure by returning null.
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
    // FFmpeg refuses to open a video encoder without a time base. With a single picture and no
    // timestamps in the result, its value makes no difference to the JPEG.
    c->time_base = AVRational{1, 25};
    // The flag asks for a constant quality instead of a bit rate. FFmpeg expects global_quality in
    // lambda units, hence the factor FF_QP2LAMBDA; the scale used is 4, where lower numbers mean
    // finer pictures and larger files.
    c->flags |= AV_CODEC_FLAG_QSCALE;
    c->global_quality = FF_QP2LAMBDA * 4;
    if (avcodec_open2(c, codec, nullptr) < 0) throw std::runtime_error("cannot open the mjpeg encoder");
    f->format = c->pix_fmt;
    f->width = frame.width;
    f->height = frame.height;
    f->quality = c->global_quality;
    // Format, width and height must be set before this call, which works out the plane sizes from
    // them. FFmpeg may pad the rows it allocates, so the loop below finds each row through
    // linesize and not through the width.
    if (av_frame_get_buffer(f, 0) < 0) throw std::runtime_error("out of memory encoding a thumbnail");
    // Rounds to the nearest integer and limits it to 0..255. The limit is needed because video
    // levels leave room beyond black and white: a luma of 10 maps to about -7 and one of 254 to
    // about 277, which would wrap round in a byte.
    auto clamp = [](double v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); };
    for (int y = 0; y < frame.height; ++y) {
        const std::uint8_t* s = frame.pixels.data() + static_cast<std::ptrdiff_t>(y) * frame.rowBytes;
        std::uint8_t* Y = f->data[0] + static_cast<std::ptrdiff_t>(y) * f->linesize[0];
        std::uint8_t* U = f->data[1] + static_cast<std::ptrdiff_t>(y) * f->linesize[1];
        std::uint8_t* V = f->data[2] + static_cast<std::ptrdiff_t>(y) * f->linesize[2];
        for (int i = 0; i < frame.width; ++i) {
            // Bytes 0, 1 and 2 of a pixel are V, U and Y; the fourth is not used. Chroma is
            // stretched about its neutral value, so 128 stays 128 and 240 becomes 255.5, limited
            // to 255. Luma is stretched from its floor: 16 becomes 0 and 235 becomes 255.
            V[i] = clamp((s[4 * i + 0] - 128) * (255.0 / 224.0) + 128);
            U[i] = clamp((s[4 * i + 1] - 128) * (255.0 / 224.0) + 128);
            Y[i] = clamp((s[4 * i + 2] - 16) * (255.0 / 219.0));
        }
    }
    std::vector<std::uint8_t> out;
    // The null frame tells the encoder that no more pictures follow, so that it hands over
    // whatever it still holds. Without it, an encoder that delays its output would give no packet.
    if (avcodec_send_frame(c, f) < 0 || avcodec_send_frame(c, nullptr) < 0) throw std::runtime_error("cannot encode a thumbnail");
    // The loop ends at the end of the stream and on an error alike; the test for an empty result
    // below catches an encoder that delivered nothing.
    while (avcodec_receive_packet(c, p) == 0) {
        out.insert(out.end(), p->data, p->data + p->size);
        av_packet_unref(p);
    }
    if (out.empty()) throw std::runtime_error("cannot encode a thumbnail");
    return out;
}

// Reads the sound of the inputs at their places on the common time axis and keeps the lowest and
// highest sample of each column. Over 60 s with 1200 columns a column lasts 0.05 s, or 400
// samples, and the sample at 30.01 s falls into column 600. When cancelled it returns what it has
// so far, so the caller must test `cancel` before using the result.
Envelope WaveformOf(const std::vector<Placement>& inputs, double totalSeconds, std::size_t columns, const std::atomic<bool>* cancel) {
    Envelope e;
    if (totalSeconds <= 0 || columns == 0) return e;
    // 8 kHz mono is plenty for a picture a few thousand columns wide and
    // keeps the resampler's and the reader's work small.
    constexpr int kRate = 8000;
    e.start = 0.0;
    e.step = totalSeconds / static_cast<double>(columns);
    // Starting from zero means that each column's range includes the zero line, and that a stretch
    // no input covers is drawn as silence.
    e.lo.assign(columns, 0.0f);
    e.hi.assign(columns, 0.0f);
    // Tells silence from the absence of sound: silent inputs give a flat envelope, while inputs
    // without audio give an empty one, for which the page shows a note.
    bool any = false;
    std::vector<float> buf(kRate);
    for (const auto& in : inputs) {
        if (!in.source || !in.source->Info().hasAudio) continue;
        any = true;
        auto reader = in.source->OpenAudio(kRate, 1);
        // The length is rounded down so that no sample beyond the placement's duration is asked
        // for.
        const auto samples = static_cast<std::int64_t>(std::floor(in.duration * kRate));
        float* channels[1] = {buf.data()};
        // Sound is read in blocks of one second, which is exactly what `buf` holds; a longer block
        // would need a larger buffer. The cancel flag is looked at once per block, so a long input
        // can be left quickly.
        for (std::int64_t at = 0; at < samples && !(cancel && *cancel); at += kRate) {
            const std::int64_t n = std::min<std::int64_t>(kRate, samples - at);
            reader->Read(at, n, channels);
            for (std::int64_t i = 0; i < n; ++i) {
                const double t = in.start + static_cast<double>(at + i) / kRate;
                // The limit keeps the index within the arrays when an input runs past
                // totalSeconds, or when rounding puts the last sample at exactly `columns`. Such
                // samples count towards the last column.
                const auto k = static_cast<std::size_t>(std::clamp(t / e.step, 0.0, static_cast<double>(columns - 1)));
                e.lo[k] = std::min(e.lo[k], buf[i]);
                e.hi[k] = std::max(e.hi[k], buf[i]);
            }
        }
    }
    if (!any) return {};
    return e;
}

// Chooses up to `count` edits by action and takes a picture from each side of each one. A count of
// 0 sets no limit. The result can be shorter than `count`, since an edit without a "before"
// picture is dropped and no other takes its place.
std::vector<ReportThumbnail> ThumbnailsAtLargestEdits(const std::vector<Placement>& inputs, const Snugfit::CutPointList& cuts, std::size_t count,
                                                      int width) {
    std::vector<std::size_t> order(cuts.size());
    std::iota(order.begin(), order.end(), 0);
    // Only indices are sorted, so the caller's list keeps its order and the positions can serve
    // below to spread out the ties.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return cuts[a].action > cuts[b].action; });
    if (order.size() > count && count > 0) {
        // Calm footage gives many edits of the same (often zero) action at
        // the cut-off: those are taken evenly over the programme, not the
        // first few.
        const float edge = cuts[order[count - 1]].action;
        std::vector<std::size_t> kept, ties;
        for (std::size_t k : order) {
            if (cuts[k].action > edge)
                kept.push_back(k);
            else if (cuts[k].action == edge)
                ties.push_back(k);
        }
        std::sort(ties.begin(), ties.end());
        // The edit at position count - 1 has the action `edge` itself, so at most count - 1 edits
        // lie above it. At least one is therefore wanted, which keeps the division below from
        // dividing by zero, and there are at least as many ties as wanted.
        const std::size_t wanted = count - kept.size();
        // Takes the tie in the middle of each of `wanted` equal parts: of 10 ties with 2 wanted,
        // those at 2 and 7. The parts are at least one tie long, so the same tie is not taken
        // twice.
        for (std::size_t i = 0; i < wanted; ++i) kept.push_back(ties[(2 * i + 1) * ties.size() / (2 * wanted)]);
        order = std::move(kept);
    }
    // Puts the chosen edits back into the order of the cut list, which also becomes the order of
    // the thumbnails on the page.
    std::sort(order.begin(), order.end());

    std::vector<ReportThumbnail> out;
    // One reader per input, opened on first use: the edits come in time
    // order, so each reader mostly moves forward.
    std::vector<std::unique_ptr<media::VideoReader>> readers(inputs.size());
    // Finds the first input with video that covers t and encodes its frame there. Placements are
    // half open, so a time exactly on a join belongs to the input that starts there. Returns
    // false, leaving *jpeg alone, when no input covers t or the reader has no frame; a failed
    // encoding throws instead.
    auto frameAt = [&](double t, std::vector<std::uint8_t>* jpeg) {
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            const Placement& p = inputs[i];
            if (!p.source || !p.source->Info().hasVideo || t < p.start || t >= p.start + p.duration) continue;
            const media::SourceInfo& info = p.source->Info();
            const int w = std::max(2, width & ~1);
            // The height follows the source's proportions, and both sizes are rounded down to even
            // numbers of at least 2: at a width of 160, a 1920x800 source gives 66.7, then 67,
            // then 66.
            const int h = std::max(2, static_cast<int>(std::lround(static_cast<double>(w) * info.height / std::max(1, info.width))) & ~1);
            if (!readers[i]) readers[i] = p.source->OpenVideo(w, h);
            media::VuyaFrame frame;
            // Readers count from the start of their own input, so the placement's start is taken
            // off the programme time.
            if (!readers[i]->FrameAt(quorl::TickTime::FromSeconds(t - p.start), frame)) return false;
            *jpeg = EncodeJpeg(frame);
            return true;
        }
        return false;
    };
    for (std::size_t k : order) {
        const Snugfit::CutPoint& c = cuts[k];
        const bool repeat = Snugfit::IsDuplicateKind(c.type);
        const double t = c.time.ToSeconds(), d = c.duration.ToSeconds();
        // A frame's length at the input's rate: the frame before the edit
        // starts that much before it.
        double frame = 0.04;
        // The source's frameRate is a number of ticks per frame, so as a TickTime it is directly
        // the length of one frame. The 0.04 s stays in use where no input with video and a known
        // rate covers the edit.
        for (const Placement& p : inputs)
            if (p.source && p.source->Info().hasVideo && t >= p.start && t < p.start + p.duration && p.source->Info().frameRate > 0)
                frame = quorl::TickTime(p.source->Info().frameRate).ToSeconds();
        ReportThumbnail th;
        // The edited material ends at t and is d long. Times aim at the middle of a frame, so that
        // a small rounding error cannot pick its neighbour. At 25 fps with t = 10 s and d = 0.2 s,
        // a removal shows 9.78 and 10.02, the frames on either side of the gap; a repeat shows
        // 9.98 and 9.82, the end of the first pass and the start of the second.
        th.time = std::max(0.0, t - (repeat ? 0.0 : d) - frame * 0.5);
        th.afterTime = repeat ? std::max(0.0, t - d + frame * 0.5) : t + frame * 0.5;
        // The two failures are treated differently: without a "before" picture the edit is left
        // out, without an "after" picture it stays with one image.
        if (!frameAt(th.time, &th.data)) continue;
        if (!frameAt(th.afterTime, &th.afterData)) th.afterData.clear();
        const long frames = std::lround(d / frame);
        char label[200];
        std::snprintf(label, sizeof label, "%s %ld frame%s (%.1f ms) at %s, action %.3g", repeat ? "repeated" : "removed", frames,
                      frames == 1 ? "" : "s", d * 1000.0, ClockTime(t).c_str(), c.action);
        th.label = label;
        th.mime = "image/jpeg";
        out.push_back(std::move(th));
    }
    return out;
}

// Turns the raw and the smoothed action values into envelopes for the action panel. Without raw
// values it returns at once, even if there are smoothed ones. An envelope for which there are no
// values is left as the caller passed it, so the caller should pass empty ones.
void ActionEnvelopes(const Vesk::InterfaceRef<Snugfit::IActionData>& actions, const Vesk::InterfaceRef<Snugfit::IActionData>& smoothedActions,
                     double secondsPerFrame, std::size_t columns, Envelope* action, Envelope* smoothed) {
    if (!actions || actions->GetFrameCount() == 0) return;
    // Replaces unknown values so that the marker value cannot enter a column's minimum or maximum
    // and distort the scale. Each unknown frame repeats the last known value: unknown, 3, unknown,
    // 5 becomes 3, 3, 3, 5.
    auto drawable = [](const Vesk::InterfaceRef<Snugfit::IActionData>& store) {
        std::vector<float> v(store->GetFrameCount());
        // NaN stands for "no value seen yet" and marks the leading frames, which are filled in
        // afterwards.
        float last = std::numeric_limits<float>::quiet_NaN();
        for (std::size_t i = 0; i < v.size(); ++i) {
            const float a = store->GetAction(i);
            if (a != Snugfit::kUnknownAction) last = a;
            v[i] = last;
        }
        // Leading frames without a value take the first value there is.
        const auto first = std::find_if(v.begin(), v.end(), [](float a) { return !std::isnan(a); });
        // When no frame has a value, `first` is the end of the vector and the whole curve becomes
        // 0, so no NaN reaches ReduceMinMax, whose comparisons need ordered values.
        std::fill(v.begin(), first, first == v.end() ? 0.0f : *first);
        return v;
    };
    const std::vector<float> raw = drawable(actions);
    *action = ReduceMinMax(raw.data(), raw.size(), secondsPerFrame, columns);
    if (!smoothedActions || smoothedActions->GetFrameCount() == 0) return;
    const std::vector<float> soft = drawable(smoothedActions);
    *smoothed = ReduceMinMax(soft.data(), soft.size(), secondsPerFrame, columns);
}

// Gathers everything for the page and writes it. Returns false without writing when `cancel` is
// set by the time the data is ready; `cancel` may be null. Exceptions from reading, encoding or
// writing pass through to the caller.
bool WriteFitReport(const std::string& path, const FitReportInputs& fit, const std::atomic<bool>* cancel) {
    ReportData d;
    d.title = fit.title;
    d.output = fit.output;
    d.sourceSeconds = fit.source.ToSeconds();
    d.targetSeconds = fit.target.ToSeconds();
    d.outputSeconds = fit.written.ToSeconds();
    // Ticks per second divided by ticks per frame gives frames per second. A videoRate of zero
    // stands for a fit of sound alone: the action curves and the thumbnails below are skipped too.
    if (fit.videoRate > 0) d.frameRate = static_cast<double>(quorl::kTicksPerSecond) / static_cast<double>(fit.videoRate);
    d.videoEdits = fit.video;
    d.audioEdits = fit.audio;
    d.stretches = fit.stretches;
    d.stretchesBesideEdits = fit.stretchesBesideEdits;
    for (const Snugfit::KeptRange& k : fit.kept) d.kept.emplace_back(k.start.ToSeconds(), k.end.ToSeconds());
    // The curves have one value per frame, so the time between values is the inverse of the frame
    // rate; the test on videoRate also keeps this from dividing by zero.
    if (fit.videoRate > 0) ActionEnvelopes(fit.actions, fit.smoothed, 1.0 / d.frameRate, kColumns, &d.action, &d.smoothed);
    d.waveform = WaveformOf(fit.inputs, d.sourceSeconds, kColumns, cancel);
    // Eight: a row of them fits a laptop screen at 160 pixels each.
    if (fit.videoRate > 0 && !(cancel && *cancel)) d.thumbnails = ThumbnailsAtLargestEdits(fit.inputs, fit.video, 8, 160);
    // This test must come after the waveform, which is cut short on cancelling, so that a
    // half-read one does not end up in a report. From here on the report is written even if
    // `cancel` is set.
    if (cancel && *cancel) return false;
    WriteReport(path, d);
    return true;
}

}  // namespace app
