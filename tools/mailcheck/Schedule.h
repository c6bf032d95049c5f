#pragma once
// Runs a list of jobs on a bounded number of threads, keeping the jobs of
// one group apart: two checks of one mailbox never run at once (the daemon
// would make the second wait for the first anyway, holding one of its
// slots), and they run in list order, so the first of them fetches the mail.

#include <functional>
#include <string>
#include <vector>

namespace mailcheck {

// Calls run(i) once for every i in [0, groups.size()), from at most `jobs`
// threads at once (jobs >= 1), never two i of the same group at the same
// time. Jobs start in list order as far as their groups allow: a job whose
// group is busy is passed over for the next one, so a long queue of one
// mailbox does not hold up the others. Returns when every run has
// returned. `run` must not throw.
void RunBounded(const std::vector<std::string>& groups, int jobs, const std::function<void(size_t)>& run);

}  // namespace mailcheck
