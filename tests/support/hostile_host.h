// The hostile host program (hostile_host.cpp): KorvaneHost's command line
// plus the switch that says how it misbehaves.
#pragma once

namespace qmd_test {

constexpr const char kHostileSwitch[] = "hostile";
constexpr const char kHostileBytesSwitch[] = "hostile_bytes";
constexpr const char kHostilePipesSwitch[] = "hostile_pipes";
// The environment variable naming the file of what the bootstrap pipe carried.
constexpr const char kHostileJournalVariable[] = "HOSTILE_HOST_JOURNAL";

constexpr const char kHostileStall[] = "stall";
constexpr const char kHostileDropTaskPipes[] = "drop_task_pipes";
constexpr const char kHostileWriteBootstrapAndClose[] = "write_bootstrap_and_close";
constexpr const char kHostileFloodTaskPipe[] = "flood_task_pipe";
constexpr const char kHostileForkAndExit[] = "fork_and_exit";
constexpr const char kHostileForkAndStall[] = "fork_and_stall";

}  // namespace qmd_test
