#pragma once
// The tuning keys, each declared once (toolkit/TuningTable.cpp): its name in
// the host's debug database, its type, its default, the values a user may give
// it, and one line saying what it sets. The module reads the database through
// ReadTuning at the start of every run; the program checks and converts what
// a user types through ParseTuningValue, and its help and its list of known
// keys come from TuningKeys.

#include <string>
#include <variant>
#include <vector>

#include "api/Tuning.h"
#include "tessel/DebugDatabase.h"

namespace Snugfit {

// The field a key sets; its type is the key's: true/false, a whole number,
// seconds (held in ticks), a number, two seconds "EARLY/LATE", a planner's name.
using TuningField = std::variant<std::optional<bool> Tuning::*, std::optional<std::uint64_t> Tuning::*, std::optional<quorl::TickTime> Tuning::*,
                                 std::optional<double> Tuning::*, std::optional<SyncBound> Tuning::*, std::optional<PlannerKind> Tuning::*>;

struct TuningKey {
    const char* name;  // the whole key, as the database holds it
    TuningField field;
    std::string defaultText;  // what holds when the key is absent
    // The values a user may give to a number, seconds or a whole number: from
    // `low` (excluded when lowExcluded) to `high`.
    double low, high;
    bool lowExcluded;
    // What a user may give, in words, for help and messages; for seconds a
    // value that is taken (the words come from the range).
    const char* values;
    const char* doc;  // what it sets
};

// Every key the module reads, in the order of the table.
const std::vector<TuningKey>& TuningKeys();
// The row of `name`, or null for a key the module does not read.
const TuningKey* FindTuningKey(const std::string& name);
// The row of the key that sets `field` (every field has one).
const TuningKey& TuningKeyOf(TuningField field);

// The tuning the database holds now. Each present key is converted as the
// module's readers convert it (DebugReaders.h: lenient, an entry that is no
// number reads as 0); an absent key leaves its field empty. A sync limit that
// is not two non-negative seconds "A/B" reads as absent.
Tuning ReadTuning(const tessel::debug::DebugDatabase& db);
Tuning ReadTuning();

// Checks a value a user typed for `key` against its type and range and sets
// its field of *tuning; on a value out of range or of another form, returns
// what was expected ("expected ...") and leaves *tuning. A value that is
// taken converts exactly as the module would read the same text.
std::string ParseTuningValue(const TuningKey& key, const std::string& value, Tuning* tuning);

// One line of help per key: "KEY (type, default D): what it sets; VALUES".
std::string TuningHelp();

}  // namespace Snugfit
