// What the load benchmarks share: the clock, the time spent inside dlopen (each benchmark
// executable interposes dlopen through LoadBenchSupport.cpp), a bare readdir + dlopen loop,
// copies of the benchmark plugin and the path of the running executable.
#pragma once

#include <string>

namespace LoadBench {

/// Milliseconds on the monotonic clock.
double nowMs();

/// Milliseconds spent inside dlopen by this process, the loader's opens and the bare loop's
/// alike.
double dlopenMs();

/// Opens every entry of `dir` not beginning with a dot with dlopen(RTLD_NOW | RTLD_GLOBAL), as
/// a loader with no rules would; returns the milliseconds it took, or a negative number when
/// the directory does not open.
double bareLoopMs(const std::string& dir);

/// Writes `count` copies of `plugin` into `dir` (created) as libbench<i>.so.
void makeCopies(const std::string& plugin, const std::string& dir, int count);

/// The path of the running executable, or empty.
std::string selfPath();

} // namespace LoadBench
