/*
 * Divides one batch of fits among tasks that coordinate through small JSON records in the shared
 * output folder, then merges their results. A task passes through StartShard, which agrees on the
 * settings, clears leftovers and picks the task's items, and then FinishShard, which writes its
 * summary once the fits are done. JoinShards later rebuilds the item list from the recorded
 * settings, deals it out again with the same ShardMembers and fills each place from the summaries.
 * Tasks and join agree without talking to each other because the split is computed from the item
 * list and the shard count alone.
 */
#include "jobs/Shards.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <numeric>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/FileUtil.h"
#include "common/Records.h"

namespace app {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSettingsName = "settings.json";

// A whole number of at most nine digits, or -1.
int WholeNumber(const std::string& text) {
    // Nine digits at most keep the value below 1,000,000,000, so std::stoi cannot overflow a
    // 32-bit int. Signs, spaces and empty text give -1 as well, which lets callers test for a
    // negative number instead of catching exceptions.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return -1;
    return std::stoi(text);
}

// What a batch is: what every task must agree on. The inputs are compared as
// a set (a shell on another node may sort a pattern otherwise) and kept in
// the order the first task was given them, which is the joined summary's.
nlohmann::json SettingsOf(const EachOptions& e, ShardSpec s) {
    // The keys are read by name in Difference and JoinShards, so a change here must be made there
    // too. Difference does not compare outputDir; it is kept so that JoinShards can build the same
    // items.
    return {{"inputs", e.inputs}, {"outputDir", e.outputDir}, {"target", e.target},
            {"format", e.format}, {"fitArguments", e.shared}, {"shards", s.count}};
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// The first difference between the recorded settings and a task's, in words;
// empty when they agree.
std::string Difference(const nlohmann::json& recorded, const nlohmann::json& mine) {
    // A key absent from the record reads as null and so counts as a difference instead of
    // throwing. The shard count matters as much as the fit options, since another count would deal
    // the items out differently.
    for (const char* key : {"shards", "target", "format", "fitArguments"})
        if (recorded.value(key, nlohmann::json()) != mine[key])
            return std::string(key) + " " + ShownValue(recorded.value(key, nlohmann::json())) + " there, " + ShownValue(mine[key]) + " here";
    const auto there = Sorted(recorded.value("inputs", std::vector<std::string>{}));
    const auto here = Sorted(mine["inputs"].get<std::vector<std::string>>());
    if (there != here) {
        // std::set_difference needs both ranges sorted, which Sorted has seen to. With a, b, c
        // recorded and b, c, d given, the text becomes "the inputs differ (a only there) (d only
        // here)"; longer lists show their first name and the number of the rest.
        std::vector<std::string> onlyThere, onlyHere;
        std::set_difference(there.begin(), there.end(), here.begin(), here.end(), std::back_inserter(onlyThere));
        std::set_difference(here.begin(), here.end(), there.begin(), there.end(), std::back_inserter(onlyHere));
        std::string what = "the inputs differ";
        if (!onlyThere.empty())
            what +=
                " (" + onlyThere.front() + " only there" + (onlyThere.size() > 1 ? ", and " + std::to_string(onlyThere.size() - 1) + " more)" : ")");
        if (!onlyHere.empty())
            what += " (" + onlyHere.front() + " only here" + (onlyHere.size() > 1 ? ", and " + std::to_string(onlyHere.size() - 1) + " more)" : ")");
        return what;
    }
    return {};
}

// Writes the settings record unless one is there; either way returns the one
// in force. Several tasks may start at once: each writes its own temporary
// file and links it to the record's name, which only the first succeeds in,
// also on a network filesystem.
nlohmann::json RecordSettings(const std::string& path, const nlohmann::json& settings) {
    const std::string tmp = TemporarySibling(path) + "-" + HostName();
    WriteRecord(tmp, settings);
    // link fails with EEXIST when the name is taken, where a rename would replace the first task's
    // record. The temporary file is fully written before this, so the record's name appears with
    // its content in place.
    const int rc = ::link(tmp.c_str(), path.c_str());
    // Saved at once, because the remove below may change errno.
    const int err = errno;
    std::remove(tmp.c_str());
    if (rc == 0) return settings;
    // EEXIST is the normal case for a task that comes second; it goes on to read the winner's
    // record. Other errors mean that no record could be made, so the task stops.
    if (err != EEXIST) throw std::runtime_error(path + ": cannot write (" + std::strerror(err) + ")");
    return ReadRecord(path);
}

}  // namespace

ShardSpec ParseShard(const std::string& text, const std::function<const char*(const char*)>& env) {
    ShardSpec s;
    if (text == "slurm") {
        auto get = [&](const char* name) -> std::string {
            const char* v = env ? env(name) : std::getenv(name);
            // An empty variable is treated like an unset one, so both are reported by name.
            if (!v || !*v) throw BatchUsageError(std::string("slurm: ") + name + " is not set (this is not a task of a job array)");
            return v;
        };
        const std::string id = get("SLURM_ARRAY_TASK_ID"), count = get("SLURM_ARRAY_TASK_COUNT"), min = get("SLURM_ARRAY_TASK_MIN");
        const int i = WholeNumber(id), n = WholeNumber(count), m = WholeNumber(min);
        // The task's number less the array's first must fall within 0 to n - 1. In an array of 4
        // from 0, task 6 is refused because 6 - 0 is not below 4.
        if (i < 0 || n < 1 || m < 0 || i < m || i - m >= n)
            throw BatchUsageError("slurm: task " + id + " of an array of " + count + " from " + min +
                                  " is not one of a contiguous array (submit it as --array=0-" + (n > 0 ? std::to_string(n - 1) : "N") + ")");
        // Arrays need not start at 0: task 7 of the array 5-8 has m = 5 and n = 4, and becomes
        // shard 2 of 4.
        s.index = i - m;
        s.count = n;
        return s;
    }
    // Only the first slash splits the text, so "1/2/3" leaves "2/3" as the count, which
    // WholeNumber rejects. Text without a slash, or with an empty side such as "3/", ends in the
    // same usage error.
    const std::size_t slash = text.find('/');
    const int i = slash == std::string::npos ? -1 : WholeNumber(text.substr(0, slash));
    const int n = slash == std::string::npos ? -1 : WholeNumber(text.substr(slash + 1));
    if (i < 0 || n < 1) throw BatchUsageError("expected I/N (I from 0 to N-1) or slurm, got \"" + text + "\"");
    if (i >= n) throw BatchUsageError(text + ": the shard's number runs from 0 to " + std::to_string(n - 1));
    s.index = i;
    s.count = n;
    return s;
}

std::string ShardOptionCheck(const std::string& text) {
    try {
        // For "slurm" this reads the environment, so the check's answer depends on where it runs.
        // Exceptions other than BatchUsageError pass through.
        ParseShard(text);
        return {};
    } catch (const BatchUsageError& e) {
        return e.what();
    }
}

std::vector<std::size_t> ShardMembers(const std::vector<BatchItem>& items, ShardSpec s) {
    std::vector<std::size_t> order(items.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Only the file name is compared, so the folder's spelling does not affect the split. The
    // names need to be distinct for the order to be fixed, as std::sort gives equal ones no set
    // order.
    auto name = [&](std::size_t i) { return fs::path(items[i].output).filename().string(); };
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return name(a) < name(b); });
    std::vector<std::size_t> mine;
    // Takes every count-th position starting at the index: 7 items in 3 shards give positions 0,
    // 3, 6 to shard 0, then 1, 4 and 2, 5. With more shards than items, the later shards get an
    // empty list, which is valid.
    for (std::size_t k = static_cast<std::size_t>(s.index); k < order.size(); k += static_cast<std::size_t>(s.count)) mine.push_back(order[k]);
    // Back from name order to the order of the batch.
    std::sort(mine.begin(), mine.end());
    return mine;
}

std::string ShardRecordDir(const std::string& outputDir) { return (fs::path(outputDir) / ".snugfit-each").string(); }

std::string ShardSummaryPath(const std::string& outputDir, ShardSpec s) {
    return (fs::path(ShardRecordDir(outputDir)) / ("shard-" + std::to_string(s.index) + "-of-" + std::to_string(s.count) + ".json")).string();
}

void CheckShardOutputDir(const std::string& outputDir) {
    // With the error code, a path that cannot be examined counts as missing and gets the message
    // below.
    std::error_code ec;
    if (!fs::is_directory(outputDir, ec))
        throw std::runtime_error("--shard: the output folder " + outputDir + " does not exist here (on " + HostName() +
                                 "); make it on the folder every task sees before the tasks start");
}

EachShard StartShard(const EachOptions& e, const std::vector<BatchItem>& allItems) {
    EachShard shard;
    shard.spec = ParseShard(e.shard);
    CheckShardOutputDir(e.outputDir);
    std::error_code ec;
    const std::string records = ShardRecordDir(e.outputDir);
    // The error is ignored because another task may have made the folder first; what counts is the
    // test that follows, whether the folder is there.
    fs::create_directory(records, ec);
    if (!fs::is_directory(records)) throw std::runtime_error("cannot make " + records);

    const std::string settingsPath = (fs::path(records) / kSettingsName).string();
    const nlohmann::json mine = SettingsOf(e, shard.spec);
    // The first task gets its own settings back and so passes; later ones are held against what is
    // on disk.
    const std::string difference = Difference(RecordSettings(settingsPath, mine), mine);
    if (!difference.empty())
        throw std::runtime_error(e.outputDir + " holds a sharded batch with other settings (" + difference +
                                 "); write into another folder, or remove this one to start afresh (the record: " + settingsPath + ")");

    // Comes after the settings check, so a refused task leaves the earlier summary alone, and
    // before the fits, so a task that dies in a re-run is not represented by its old results in
    // JoinShards.
    fs::remove(ShardSummaryPath(e.outputDir, shard.spec), ec);
    for (std::size_t i : ShardMembers(allItems, shard.spec)) {
        const BatchItem& item = allItems[i];
        // A fit writes ".NAME.partial-PID" beside its output and renames it
        // when done; one left by a task that died is removed here.
        const fs::path out(item.output);
        // Stops before the process number, so leftovers of earlier runs match whatever their
        // number was. It would also match the files of a live run, so the same shard must not run
        // twice at once.
        const std::string prefix = "." + out.filename().string() + ".partial-";
        for (const auto& entry : fs::directory_iterator(out.parent_path().empty() ? fs::path(".") : out.parent_path(), ec))
            if (entry.path().filename().string().rfind(prefix, 0) == 0) fs::remove(entry.path(), ec);
        shard.items.push_back(item);
    }
    return shard;
}

void FinishShard(const EachOptions& e, const EachShard& shard, const std::vector<BatchOutcome>& outcomes) {
    nlohmann::json j = nlohmann::json::parse(BatchSummaryJson(outcomes));
    // The spec comes from StartShard, so the summary lands on the path that was cleared there.
    // JoinShards reads the "inputs" list of this object.
    j["shard"] = {{"index", shard.spec.index}, {"count", shard.spec.count}};
    j["host"] = HostName();
    WriteRecord(ShardSummaryPath(e.outputDir, shard.spec), j);
}

BatchOutcome OutcomeFromJson(const std::string& recordJson) {
    // Fields are read with at(), so a record lacking one throws instead of yielding a half-filled
    // outcome.
    nlohmann::json r = nlohmann::json::parse(recordJson);
    BatchOutcome o;
    o.item = {r.at("input").get<std::string>(), r.at("output").get<std::string>()};
    o.result = r.at("status").get<std::string>();
    o.exitCode = r.at("exitCode").get<int>();
    o.error = r.at("error").get<std::string>();
    o.wallSeconds = r.at("wallSeconds").get<double>();
    const nlohmann::json& d = r.at("durations");
    // A null duration becomes 0.0 in the outcome's field.
    auto seconds = [&d](const char* key) { return d.at(key).is_null() ? 0.0 : d.at(key).get<double>(); };
    o.sourceSeconds = seconds("source");
    o.targetSeconds = seconds("target");
    o.outputSeconds = seconds("output");
    auto counts = [](const nlohmann::json& c) {
        return EditCounts{c.at("removed").get<int>(), c.at("repeated").get<int>(), c.at("transitions").get<int>()};
    };
    const nlohmann::json& edits = r.at("edits");
    // A null entry means the fit had no edits of that kind to report; the counts are then left at
    // their defaults.
    o.hasVideo = !edits.at("video").is_null();
    o.hasAudio = !edits.at("audio").is_null();
    if (o.hasVideo) o.video = counts(edits["video"]);
    if (o.hasAudio) o.audio = counts(edits["audio"]);
    TakeRecord(r, &o);
    // The batch adds these two to the record again when it writes the summary.
    r.erase("exitCode");
    r.erase("wallSeconds");
    // Must stay last: d and edits refer into r, and moving it earlier would empty what they point
    // to.
    o.record = std::move(r);
    return o;
}

std::vector<BatchOutcome> JoinShards(const std::string& outputDir) {
    const std::string settingsPath = (fs::path(ShardRecordDir(outputDir)) / kSettingsName).string();
    std::error_code ec;
    if (!fs::exists(settingsPath, ec)) throw std::runtime_error(outputDir + " holds no sharded batch (no " + settingsPath + ")");
    const nlohmann::json settings = ReadRecord(settingsPath);
    const auto inputs = settings.at("inputs").get<std::vector<std::string>>();
    const ShardSpec whole{0, settings.at("shards").get<int>()};
    // The items as the tasks saw them, to find each input's shard.
    const std::vector<BatchItem> items = BatchItems(inputs, settings.at("outputDir").get<std::string>(), settings.at("format").get<std::string>());

    // Places follow the items' order, so the result does not depend on which shard is read first.
    std::vector<BatchOutcome> outcomes(items.size());
    std::vector<bool> found(items.size(), false);
    std::map<std::string, std::size_t> indexOf;
    for (std::size_t i = 0; i < items.size(); ++i) indexOf[items[i].input] = i;
    for (int k = 0; k < whole.count; ++k) {
        const ShardSpec s{k, whole.count};
        const std::string path = ShardSummaryPath(outputDir, s);
        const std::vector<std::size_t> members = ShardMembers(items, s);
        std::string missing;
        if (!fs::exists(path, ec)) {
            missing = "its task (shard " + std::to_string(k) + "/" + std::to_string(whole.count) + ") ended without a summary";
        } else {
            const nlohmann::json summary = ReadRecord(path);
            for (const auto& record : summary.at("inputs")) {
                // Records are matched by the input's exact text. An unknown one stops the join,
                // because it has no place in the result.
                const auto at = indexOf.find(record.at("input").get<std::string>());
                if (at == indexOf.end())
                    throw std::runtime_error(path + ": names " + record.at("input").dump() + ", which is not an input of the batch");
                outcomes[at->second] = OutcomeFromJson(record.dump());
                found[at->second] = true;
            }
            missing = "not in the summary of its task (shard " + std::to_string(k) + "/" + std::to_string(whole.count) + ")";
        }
        // Whatever the reason a member has no record, it gets a failed outcome here, so no input
        // silently drops out. The text chosen above tells a task without a summary from a summary
        // that lacks the input.
        for (std::size_t i : members) {
            if (found[i]) continue;
            BatchOutcome& o = outcomes[i];
            o.item = items[i];
            o.result = "failed";
            o.error = missing;
            found[i] = true;
        }
    }
    return outcomes;
}

}  // namespace app
