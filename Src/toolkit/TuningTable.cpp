/*
 * Holds the table of tuning keys and the conversions that run over it. Each row points at a member
 * of Tuning, and visiting that pointer picks the conversion or check by the member's type, so a
 * new key of an existing type needs just a row. Reading the database converts leniently through
 * Convert alone; a typed value must first pass Check and then goes through the same Convert, which
 * keeps both routes in agreement. Lookups and the help text scan the same rows in table order.
 */
#include "toolkit/TuningTable.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>

#include "toolkit/DebugReaders.h"

namespace Snugfit {

namespace {

// As a row's high it lets v <= high hold for any finite v.
constexpr double kNoLimit = std::numeric_limits<double>::infinity();

// A default as help states it: 0.01, 0.2, 4.
std::string Number(double v) {
    // %g writes at most 13 characters, as in -1.23457e-308, so the buffer is ample.
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}
// Rounding to six significant digits shows 50803200757 ticks, a hair over 0.2 s, as "0.2".
std::string Seconds(quorl::TickTime t) { return Number(t.ToSeconds()); }

// Seconds and whole numbers are kept within what the stages can do with
// them. The aligner looks half a second either side of the planned edits:
// margins and crossfades longer than that find no room. An audio edit
// shorter than 2 ms is too short to match the waveforms across its join, one
// longer than 0.2 s is heard as a gap; a negative length or gap has no
// meaning (a negative margin stalls the aligner). MaxTransitionTime 0 turns
// transitions off; its bound keeps the value within the tick range. A local
// change above 1 would let a stretch play at twice its speed or stand still.
const std::vector<TuningKey> kKeys = {
    {"Orr.Pacewell.EditCutPoints", &Tuning::editCutPoints, "on when frames are removed, off when frames are added", 0, 0, false, "true or false",
     "whether the planner first edits where the footage already cuts (the spike pass)"},
    {"Orr.Pacewell.MaxTransitionTime", &Tuning::maxTransitionTime,
     Seconds(kDefaultMaxTransitionTime) + " for the planners, no limit for the sound's crossfades", 0.0, 3600.0, false, "0.2",
     "longest transition the planner gives a blended edit, and longest sound crossfade and correlation window"},
    {"Orr.Pacewell.NumTransitionFrames", &Tuning::numTransitionFrames, std::to_string(kDefaultTransitionFrames), 0, 1e18, false,
     "a whole number of frames", "transition length of a blended edit, in frames"},
    {"Orr.Pacewell.EditChunkSize", &Tuning::editChunkSize, Seconds(kDefaultEditChunkSize), 0.002, 0.2, false, "0.01",
     "nominal length of one sound edit"},
    {"Orr.Pacewell.EditChunkTolerance", &Tuning::editChunkTolerance, Seconds(kDefaultEditChunkTolerance), 0.0, 0.1, false, "0.006",
     "allowed deviation of a sound edit's length"},
    {"Orr.Pacewell.AudioChunkMargin", &Tuning::audioChunkMargin, Seconds(kDefaultAudioChunkMargin), 0.0, 0.5, false, "0.012",
     "least gap between sound edits, and inset from the sequence's ends"},
    {"Orr.Pacewell.MinTransitionTime", &Tuning::minTransitionTime, Seconds(kDefaultMinTransitionTime), 0.0, 0.5, false, "0.02",
     "shortest sound crossfade and correlation window"},
    {"Orr.Pacewell.SyncLimit", &Tuning::syncLimit, "none: the sound is placed without a bound", 0, 0, false,
     "EARLY/LATE in seconds, such as 0.015/0.045", "how far the sound may run ahead of and behind the picture"},
    {"Orr.Pacewell.Planner", &Tuning::planner, "greedy", 0, 0, false, "greedy or energy",
     "which planner chooses the frames of a sequence with video"},
    {"Orr.Pacewell.SoundWeight", &Tuning::soundWeight, Number(kDefaultSoundWeight), 0.0, kNoLimit, false, "a weight of 0 or more, such as 1",
     "how much quiet sound counts against still picture for the energy planner (0: the picture alone)"},
    {"Orr.Pacewell.EditDensity", &Tuning::editDensity, Number(kDefaultEditDensity), 0.0, kNoLimit, true, "a positive number, such as 2",
     "how many times the mean edit rate the energy planner may edit anywhere"},
    {"Orr.Pacewell.MaxLocalChange", &Tuning::maxLocalChange, Number(kDefaultMaxLocalChange), 0.0, 1.0, true,
     "a fraction above 0 and at most 1, such as 0.2", "how much faster or slower than the source any stretch may play under the energy planner"},
    {"Orr.Pacewell.GroupCost", &Tuning::groupCost, "0", 0.0, kNoLimit, false, "a weight of 0 or more, such as 2",
     "what each group of pictures an edit touches (coded again where untouched groups are copied) costs the energy planner, in mean "
     "edits"},
    {"Orr.Pacewell.PictureChange", &Tuning::pictureChange, "false", 0, 0, false, "true or false",
     "the energy planner weighs the whole frame's and the local picture change the analysis measures beside the action"},
    {"Orr.Pacewell.JoinMatch", &Tuning::joinMatch, "false", 0, 0, false, "true or false",
     "crossfades that stay crossfaded and never lift a join above its peak"},
    {"Orr.Pacewell.ExactAudioLength", &Tuning::exactAudioLength, "false", 0, 0, false, "true or false",
     "the sound's edits make up the target to the sample (a sequence without video)"},
    {"Orr.Pacewell.ExactLevels", &Tuning::exactLevels, "false", 0, 0, false, "true or false",
     "the sound's quiet measured with exact running sums, the same however long the programme before it"},
    {"Orr.Pacewell.AnalysisSegments", &Tuning::analysisSegments, "one pass", 0, 999999.0, false,
     "a whole number of segments (0: chosen by the cores and the length, 1: one pass)", "parts of the video analysed at once"},
};

// The module's conversion of an entry (DebugReaders.h) into the key's field.
struct Convert {
    // Held by reference: the string must outlive the Convert built from it.
    const std::string& entry;
    Tuning* tuning;
    // Text other than "true" sets false instead of leaving the field empty, so "1" or "True" turns
    // an option off.
    void operator()(std::optional<bool> Tuning::*f) const { tuning->*f = entry == "true"; }
    void operator()(std::optional<std::uint64_t> Tuning::*f) const { tuning->*f = UnsignedFromText(entry); }
    // "0.01" becomes 2540160000 ticks, and text without a number becomes 0.
    void operator()(std::optional<quorl::TickTime> Tuning::*f) const { tuning->*f = SecondsToTicks(std::strtod(entry.c_str(), nullptr)); }
    void operator()(std::optional<double> Tuning::*f) const { tuning->*f = std::strtod(entry.c_str(), nullptr); }
    void operator()(std::optional<SyncBound> Tuning::*f) const {
        // A malformed pair empties the field, because zeros would bind the sound tightly to the
        // picture where no bound was validly given.
        double early = 0.0, late = 0.0;
        if (ParseSecondsPair(entry, &early, &late))
            tuning->*f = SyncBound{SecondsToTicks(early), SecondsToTicks(late)};
        else
            (tuning->*f).reset();
    }
    // A misspelt planner name therefore sets greedy explicitly; it does not count as absent.
    void operator()(std::optional<PlannerKind> Tuning::*f) const { tuning->*f = entry == "energy" ? PlannerKind::kEnergy : PlannerKind::kGreedy; }
};

// Whether a typed value has the key's form and lies in its range.
struct Check {
    const TuningKey& key;
    const std::string& value;
    // The isfinite test refuses infinity even where high is kNoLimit. With lowExcluded the low end
    // is strict: EditDensity refuses 0 while SoundWeight takes it.
    bool InRange(double v) const { return std::isfinite(v) && (key.lowExcluded ? v > key.low : v >= key.low) && v <= key.high; }
    // The whole text a number (strtod), within the range.
    bool Number() const {
        // Without this test an empty value would pass as 0 where 0 is in range: strtod consumes
        // nothing, and end would still equal the end of the text.
        if (value.empty()) return false;
        char* end = nullptr;
        const double v = std::strtod(value.c_str(), &end);
        // Trailing characters fail, so "0.2s" is refused here although Convert would read it as
        // 0.2.
        return end == value.c_str() + value.size() && InRange(v);
    }
    bool operator()(std::optional<bool> Tuning::*) const { return value == "true" || value == "false"; }
    bool operator()(std::optional<std::uint64_t> Tuning::*) const {
        // Nineteen digits stay below 10^19, under the 64-bit maximum of about 1.8 * 10^19, so the
        // conversion cannot saturate. Signs and blanks are refused too.
        if (value.empty() || value.size() > 19 || value.find_first_not_of("0123456789") != std::string::npos) return false;
        // Only the upper end is tested, as the whole-number rows start at 0. Their high must be
        // finite and fit 64 bits for this cast to be defined.
        return UnsignedFromText(value) <= static_cast<std::uint64_t>(key.high);
    }
    bool operator()(std::optional<quorl::TickTime> Tuning::*) const { return Number(); }
    bool operator()(std::optional<double> Tuning::*) const { return Number(); }
    bool operator()(std::optional<SyncBound> Tuning::*) const {
        double early = 0.0, late = 0.0;
        // Only the form counts: the row's 0, 0 range plays no part, and Convert parses the pair
        // again.
        return ParseSecondsPair(value, &early, &late);
    }
    bool operator()(std::optional<PlannerKind> Tuning::*) const { return value == "greedy" || value == "energy"; }
};

// Goes by the field's type, so SyncLimit, whose field is a pair, keeps its own wording in help.
bool IsSeconds(const TuningKey& key) { return std::holds_alternative<std::optional<quorl::TickTime> Tuning::*>(key.field); }

// What a user may give, in words.
std::string Values(const TuningKey& key) {
    if (!IsSeconds(key)) return key.values;
    // MinTransitionTime reads "seconds from 0 to 0.5, such as 0.02".
    return "seconds from " + Number(key.low) + " to " + Number(key.high) + ", such as " + key.values;
}

}  // namespace

const std::vector<TuningKey>& TuningKeys() { return kKeys; }

const TuningKey* FindTuningKey(const std::string& name) {
    // The match is exact and case-sensitive, and the pointer returned refers into the static
    // table, so callers do not own it.
    for (const TuningKey& key : kKeys)
        if (name == key.name) return &key;
    return nullptr;
}

const TuningKey& TuningKeyOf(TuningField field) {
    // Variant equality compares the held type before the member pointer, so fields of different
    // types never match.
    for (const TuningKey& key : kKeys)
        if (key.field == field) return key;
    throw std::logic_error("a tuning field without a key");
}

Tuning ReadTuning(const tessel::debug::DebugDatabase& db) {
    Tuning tuning;
    for (const TuningKey& key : kKeys) {
        // Skipping absent keys keeps "not set" distinct from a stored 0 or false.
        if (!db.HasEntry(key.name)) continue;
        const std::string entry = db.GetEntry(key.name);
        std::visit(Convert{entry, &tuning}, key.field);
    }
    return tuning;
}

Tuning ReadTuning() { return ReadTuning(tessel::debug::DebugDatabase::Instance()); }

std::string ParseTuningValue(const TuningKey& key, const std::string& value, Tuning* tuning) {
    // Checked before anything is written, so a refused value changes nothing. The empty string
    // returned below means success.
    if (!std::visit(Check{key, value}, key.field)) return "expected " + Values(key);
    std::visit(Convert{value, tuning}, key.field);
    return {};
}

std::string TuningHelp() {
    std::string help;
    // The name is wrapped in std::string because + cannot join two char pointers.
    for (const TuningKey& key : kKeys) help += std::string(key.name) + " (default " + key.defaultText + "): " + key.doc + "; " + Values(key) + "\n";
    return help;
}

}  // namespace Snugfit
