// Timing a reference tool or the program as a whole process, for the benchmarks that set
// a child process against a Debian tool in the same run.
#pragma once

#include <string>
#include <vector>

namespace tavro::bench {

// Seconds of one run of `argv` (searched on PATH), its standard output and error to
// /dev/null; negative when it could not start or did not exit with 0.
double run_seconds(const std::vector<std::string>& argv);

// The one-minute load average, for the record beside a figure; negative if unknown.
double load_average();

// The instructions a child run under callgrind counted, from its output file: started by
// a client request (--instr-atstart=no), callgrind leaves `summary:` at 0 and writes the
// count as `totals:` at the file's end. Negative if there is none.
double callgrind_instructions(const std::string& path);

// A size this process's /proc/self/status gives in KiB under `key` ("VmRSS:", or the
// peak "VmHWM:"); -1 when it has none.
long status_kib(const char* key);

}  // namespace tavro::bench
