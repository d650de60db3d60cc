// A record of what fixture plugins did, shared by the fixtures and the tests.
#pragma once

#include <string>
#include <vector>

#define FIXTURE_RECORDER_EXPORT __attribute__((visibility("default")))

namespace FixtureRecorder {

/// Appends one line, such as "init:alpha".
FIXTURE_RECORDER_EXPORT void record(const std::string& line);
/// Every line recorded in this process, in order.
FIXTURE_RECORDER_EXPORT std::vector<std::string>& records();

} // namespace FixtureRecorder
