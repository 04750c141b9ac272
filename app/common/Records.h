#pragma once
// The JSON records the program keeps (a fit's summary, a batch's settings
// and its shards' summaries, a film's job and plan): read back, written
// whole, and told apart in words.

#include <string>

#include <nlohmann/json.hpp>

namespace app {

// This machine's name, for the messages and records of tasks that run on many.
std::string HostName();

// The record at `path`. Throws std::runtime_error when it cannot be read or
// is not JSON ("not a record this program wrote").
nlohmann::json ReadRecord(const std::string& path);

// `record` at `path`, indented, under a temporary name renamed into place.
void WriteRecord(const std::string& path, const nlohmann::json& record);

// A recorded value as a message shows it: a string in quotes, anything else as JSON.
std::string ShownValue(const nlohmann::json& value);

}  // namespace app
