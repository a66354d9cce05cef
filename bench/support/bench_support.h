// What the benchmarks share: a monotonic clock, the directory of the running
// program (where pako is built beside it), a tree removal and a timed run of
// a program with its output discarded.
#pragma once

#include <string>
#include <vector>

namespace pako::bench {

// Seconds on the monotonic clock.
double now();

// The directory of the running executable, or "." when it cannot be read.
std::string program_dir();

// The pako built beside the running program; "" (with a line on stderr)
// when it is not built.
std::string built_pako();

// A fresh directory NAME-XXXXXX under $TMPDIR, else /tmp; "" (with a line
// on stderr) when it cannot be made.
std::string work_dir(const char* name);

// Sorts the times and returns their median; times->front() is then the best.
double median_of(std::vector<double>* times);

// Removes path and everything below it; silent about what is already gone.
void remove_tree(const std::string& path);

// Runs args[0] (looked up in PATH) with stdin and stdout on /dev/null and
// the environment without its PAKO* variables plus extra_env. Returns the
// wall time in seconds, or -1 when it cannot start or does not end with
// status 0. *cpu, when given, receives the processor time (user + system)
// of the program and of the children it waited for.
double timed_run(const std::vector<std::string>& args,
                 const std::vector<std::string>& extra_env, double* cpu = nullptr);

}  // namespace pako::bench
