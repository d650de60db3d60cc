// Storage of the fixture record.
#include "Recorder.h"

namespace FixtureRecorder {

std::vector<std::string>& records() {
    static std::vector<std::string> lines;
    return lines;
}

void record(const std::string& line) {
    records().push_back(line);
}

} // namespace FixtureRecorder
