// How many processors the agent's own worker pools may keep busy at once: the `max_procs`
// setting, applied by the agent instance before anything starts a pool.
#pragma once

namespace torva::common {

// Sets the limit; a value below 1 restores the default.
void SetMaxProcs(int n);
// The limit: the setting when one was applied, else the number of logical processors (at least 1).
int MaxProcs();
// Whether SetMaxProcs applied a limit.
bool MaxProcsSet();

}  // namespace torva::common
