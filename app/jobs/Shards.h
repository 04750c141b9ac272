#pragma once
// fit --each --shard I/N: one task's share of a batch that many tasks (a job
// array of a scheduler, or any runner) fit into one output folder on a
// shared filesystem, and the joining of the tasks' summaries (join-shards).
//
// The folder keeps, in OUTDIR/.snugfit-each/:
//   settings.json        what the batch is: the inputs, the target, the type,
//                        the fit options, the number of shards; written by the
//                        first task, compared by every later one, so that a
//                        re-run with other settings is refused
//   shard-I-of-N.json    task I's summary (the --each summary of its inputs),
//                        written when the task ends; removed when it starts
// A task owns only its inputs' outputs and its own summary, so tasks run at
// once, and a task run again (after a node failed) writes the same files.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "jobs/Batch.h"

namespace app {

struct ShardSpec {
    int index = 0;  // 0 .. count - 1
    int count = 1;
};

// "I/N" (I from 0 to N - 1), or "slurm": the task's place in its job array,
// from SLURM_ARRAY_TASK_ID less SLURM_ARRAY_TASK_MIN, of
// SLURM_ARRAY_TASK_COUNT. `env` reads the environment (getenv by default).
// Throws BatchUsageError naming what is wrong.
ShardSpec ParseShard(const std::string& text, const std::function<const char*(const char*)>& env = {});

// ParseShard as a check of the command line: empty when `text` is good,
// else the reason.
std::string ShardOptionCheck(const std::string& text);

// Which of the batch's items belong to shard `s`, as indices into `items`,
// ascending. The items are ordered by output file name (bytes) and dealt out
// in turn, so the assignment depends only on the set of outputs and N, not
// on the order the inputs were given in (shells on two nodes may sort a
// pattern differently), and no two shards differ by more than one item.
std::vector<std::size_t> ShardMembers(const std::vector<BatchItem>& items, ShardSpec s);

// The folder of the batch's records and a shard's summary in it.
std::string ShardRecordDir(const std::string& outputDir);
std::string ShardSummaryPath(const std::string& outputDir, ShardSpec s);

// One task's part of RunEachFit. Start: the output folder must exist (a task
// never makes it: on a node without the shared folder that would be a local
// folder nobody collects); records the settings or checks them against the
// record, removes the shard's old summary and any partial files a task that
// died left beside its outputs; returns the shard's items. Throws
// std::runtime_error with the reason when the task must not run.
struct EachShard {
    ShardSpec spec;
    std::vector<BatchItem> items;
};
void CheckShardOutputDir(const std::string& outputDir);
EachShard StartShard(const EachOptions& options, const std::vector<BatchItem>& allItems);
void FinishShard(const EachOptions& options, const EachShard& shard, const std::vector<BatchOutcome>& outcomes);

// The --each outcome a summary record describes (BatchSummaryJson's inverse).
BatchOutcome OutcomeFromJson(const std::string& recordJson);

// join-shards: every input of the batch recorded in `outputDir`, in the order
// the inputs were given, from the shards' summaries; an input whose task left
// no summary is "failed", naming its shard.
std::vector<BatchOutcome> JoinShards(const std::string& outputDir);

}  // namespace app
