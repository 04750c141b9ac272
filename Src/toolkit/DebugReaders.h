#pragma once
// Readers of the tuning overrides in the host's debug database (the keys:
// toolkit/TuningTable.h). Callers ask HasEntry first; the readers convert
// what is there.

#include <string>

#include "quorl/TickTime.h"
#include "tessel/DebugDatabase.h"

namespace Snugfit {

// True only for the exact four bytes "true".
bool ReadDebugBool(const tessel::debug::DebugDatabase& db, const std::string& key);
// strtod of the entry: leading blanks skipped, longest valid prefix, 0.0 if none.
double ReadDebugSeconds(const tessel::debug::DebugDatabase& db, const std::string& key);
// Base-10 unsigned conversion: leading blanks skipped, stops at the first non-digit, 0 if none.
std::uint64_t ReadDebugUnsigned(const tessel::debug::DebugDatabase& db, const std::string& key);
// The same conversion of a text.
std::uint64_t UnsignedFromText(const std::string& entry);
// 0.0 gives 0 ticks, else 254016000000 * v truncated; a product beyond the
// 64-bit range clamps to the largest or smallest tick count.
quorl::TickTime SecondsToTicks(double seconds);
// If the key exists, sets *out from its seconds and returns true; else leaves *out.
bool ReadDebugTicks(const std::string& key, quorl::TickTime* out);

// A pair of non-negative seconds written "A/B" (blanks allowed around each).
// If the key exists and its value has that form, sets *first and *second
// (in ticks, as SecondsToTicks) and returns true; else leaves both.
bool ReadDebugTickPair(const std::string& key, quorl::TickTime* first, quorl::TickTime* second);
// The same form on a plain string, for checking typed values.
bool ParseSecondsPair(const std::string& text, double* first, double* second);

}  // namespace Snugfit
