/*
 * Turns a cut list into JSON text and back, with strict checks on the way in. Writing assembles
 * the text by hand so that floats keep their shortest 32-bit form, and the result goes to a file
 * or to standard output. Reading parses the whole text first, then pulls each value through typed
 * helpers that throw with the origin and the place of the problem. The stretches are written but
 * ignored on reading, so a list that is read and written again loses them.
 */
#include "outputs/CutListJson.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/FileUtil.h"

namespace app {
using nlohmann::json;

// JSON has no literal for infinity or NaN, so those throw. 12.5 gives "12.5" and 0 gives "0.0".
std::string ShortestFloat(float f) {
    if (!std::isfinite(f)) throw std::runtime_error("cannot write a non-finite value to a cut list");
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);  // shortest round trip for float
    std::string s(buf, end);
    // Text such as "1e+20" already reads as a float; only bare digits need the ".0", which keeps a
    // JSON reader from taking them for an integer.
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

// Floats bypass the JSON library here because it holds them as doubles: 0.1f would come out as
// 0.10000000149011612.
std::string WriteCutList(const CutListFile& file) {
    std::ostringstream os;
    os << "{\"rate\": " << file.rate << ", \"result\": " << file.result << ", \"cuts\": [";
    for (std::size_t i = 0; i < file.cuts.size(); ++i) {
        const Snugfit::CutPoint& c = file.cuts[i];
        os << (i ? ",\n  " : "\n  ") << "{\"type\": " << c.type << ", \"transitionDuration\": " << c.transitionDuration.GetTicks()
           << ", \"frame\": " << c.frame << ", \"time\": " << c.time.GetTicks() << ", \"action\": " << ShortestFloat(c.action)
           << ", \"duration\": " << c.duration.GetTicks() << ", \"crossfadeMix\": " << ShortestFloat(c.crossfadeMix) << "}";
    }
    os << (file.cuts.empty() ? "]" : "\n]");
    if (file.stretches) os << ",\n\"stretches\": " << SoundStretchesJson(*file.stretches).dump();
    // A source with nothing known is still written, as {}, which the parser accepts. The parser
    // refuses a timecode without a frame rate, so a caller that sets the first must set the
    // second.
    if (file.source) {
        json source = json::object();
        if (!file.source->timecode.empty()) source["timecode"] = file.source->timecode;
        if (file.source->frameRate > 0) source["frameRate"] = file.source->frameRate;
        // The optional marks an unknown duration, so a known duration of zero is written.
        if (file.source->duration) source["duration"] = file.source->duration->GetTicks();
        os << ", \"source\": " << source.dump();
    }
    os << "}\n";
    return os.str();
}

namespace {

// Being noreturn lets the helpers below end in a call to it without returning a value.
[[noreturn]] void Fail(const std::string& origin, const std::string& what) { throw std::runtime_error(origin + ": " + what); }

// The reference points into `obj`, which must outlive it.
const json& Field(const json& obj, const char* name, const std::string& where, const std::string& origin) {
    auto it = obj.find(name);
    if (it == obj.end()) Fail(origin, where + " has no \"" + name + "\"");
    return *it;
}

std::int64_t Int64(const json& obj, const char* name, const std::string& where, const std::string& origin) {
    const json& v = Field(obj, name, where, origin);
    if (v.is_number_integer()) {
        // The library stores non-negative integers as unsigned, so 9223372036854775808 arrives
        // intact and would turn negative in the conversion below. A number written as 2.0 counts
        // as a float and is refused further down.
        if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            Fail(origin, where + " \"" + name + "\" is out of range");
        return v.get<std::int64_t>();
    }
    Fail(origin, where + " \"" + name + "\" must be an integer, not " + v.type_name());
}

std::uint64_t UInt64(const json& obj, const char* name, const std::string& where, const std::string& origin) {
    const json& v = Field(obj, name, where, origin);
    // After this test, an integer that is left can only be a negative one.
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) Fail(origin, where + " \"" + name + "\" must not be negative");
    Fail(origin, where + " \"" + name + "\" must be an integer, not " + v.type_name());
}

// Integers are accepted too, so "action": 12 reads as 12.0. The range is checked on the double,
// before narrowing, since converting a value outside float's range is undefined.
float Float(const json& obj, const char* name, const std::string& where, const std::string& origin) {
    const json& v = Field(obj, name, where, origin);
    if (!v.is_number()) Fail(origin, where + " \"" + name + "\" must be a number, not " + v.type_name());
    double d = v.get<double>();
    // FLT_MAX plus half an ulp: anything at or beyond it does not round to a finite float.
    if (!(std::fabs(d) < 3.4028235677973366e38)) Fail(origin, where + " \"" + name + "\" is out of the 32-bit float range");
    return static_cast<float>(d);
}

}  // namespace

// Stops at the first problem, so a caller gets either a complete list or an exception. Unknown
// keys are ignored.
CutListFile ParseCutList(const std::string& text, const std::string& origin) {
    json doc;
    try {
        doc = json::parse(text);
    } catch (const json::exception& e) {
        // A syntax error, or a number too large for a double (out_of_range).
        Fail(origin, std::string("not valid JSON: ") + e.what());
    }
    if (!doc.is_object()) Fail(origin, "the cut list must be a JSON object");
    CutListFile f;
    f.rate = Int64(doc, "rate", "the cut list", origin);
    if (f.rate <= 0) Fail(origin, "\"rate\" must be positive");
    // Read as 64 bits first, so that a code too large for 32 is reported instead of being cut down
    // to another code.
    std::int64_t result = Int64(doc, "result", "the cut list", origin);
    if (result < std::numeric_limits<std::int32_t>::min() || result > std::numeric_limits<std::int32_t>::max())
        Fail(origin, "\"result\" must be a signed 32-bit code");
    f.result = static_cast<Vesk::Result>(result);
    const json& cuts = Field(doc, "cuts", "the cut list", origin);
    if (!cuts.is_array()) Fail(origin, "\"cuts\" must be an array");
    for (std::size_t i = 0; i < cuts.size(); ++i) {
        const json& c = cuts[i];
        const std::string where = "cut " + std::to_string(i);
        if (!c.is_object()) Fail(origin, where + " must be an object");
        Snugfit::CutPoint p;
        std::uint64_t type = UInt64(c, "type", where, origin);
        if (type > std::numeric_limits<std::uint32_t>::max()) Fail(origin, where + " \"type\" is out of range");
        p.type = static_cast<std::uint32_t>(type);
        p.transitionDuration = quorl::TickTime(Int64(c, "transitionDuration", where, origin));
        p.frame = UInt64(c, "frame", where, origin);
        p.time = quorl::TickTime(Int64(c, "time", where, origin));
        p.action = Float(c, "action", where, origin);
        p.duration = quorl::TickTime(Int64(c, "duration", where, origin));
        p.crossfadeMix = Float(c, "crossfadeMix", where, origin);
        f.cuts.push_back(p);
    }
    if (const auto at = doc.find("source"); at != doc.end()) {
        const json& source = *at;
        if (!source.is_object()) Fail(origin, "\"source\" must be an object");
        CutListSource s;
        if (const auto tc = source.find("timecode"); tc != source.end()) {
            if (!tc->is_string()) Fail(origin, "the source's \"timecode\" must be a string");
            s.timecode = tc->get<std::string>();
        }
        if (source.contains("frameRate")) s.frameRate = Int64(source, "frameRate", "the source", origin);
        if (s.frameRate < 0) Fail(origin, "the source's \"frameRate\" must not be negative");
        // A missing rate and an explicit 0 look the same here; either is fine until there is a
        // timecode to count.
        if (!s.timecode.empty() && s.frameRate == 0) Fail(origin, "the source's \"timecode\" needs its \"frameRate\"");
        if (source.contains("duration")) s.duration = quorl::TickTime(Int64(source, "duration", "the source", origin));
        if (s.duration && *s.duration < quorl::kTime_Zero) Fail(origin, "the source's \"duration\" must not be negative");
        f.source = s;
    }
    return f;
}

CutListFile ReadCutListFile(const std::string& path) { return ParseCutList(ReadTextFile(path), path); }

// The text is complete before the file is touched, so a non-finite value throws with the old file
// still in place.
void WriteCutListFile(const std::string& path, const CutListFile& file) { WriteFileAtomically(path, WriteCutList(file)); }

// Each cut counts once as repeated or removed, and again under transitions if it has one. A repeat
// with a transition adds to both, so the three need not sum to the list's length.
EditCounts CountEdits(const Snugfit::CutPointList& cuts) {
    EditCounts n;
    for (const auto& c : cuts) {
        (Snugfit::IsDuplicateKind(c.type) ? n.repeated : n.removed) += 1;
        if (c.transitionDuration > quorl::kTime_Zero) ++n.transitions;
    }
    return n;
}

void EmitCutList(const std::string& path, const CutListFile& file) {
    if (!path.empty()) return WriteCutListFile(path, file);
    const std::string json = WriteCutList(file);
    const bool ok = std::fwrite(json.data(), 1, json.size(), stdout) == json.size();
    // Buffered output may fail only when flushed, so a full fwrite alone proves nothing. The flush
    // stands first in the condition so that it runs even after a short write.
    if (std::fflush(stdout) != 0 || !ok)
        throw std::runtime_error("standard output: write failed (" + std::string(std::strerror(errno ? errno : EIO)) + ")");
}

}  // namespace app
