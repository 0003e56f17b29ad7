// The pipe rows of the pipe lab's output, for the tests that run the lab.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace vesk::test {

struct LabRow {
  unsigned g = 0, rank = 0, pos = 0, modes = 0, hbModes = 0, warnings = 0;
  double note = 0, f0 = 0, fSound = 0, cents = 0, slope = 0, ms = 0;
  std::string line;
};

// Every line that is not a comment, parsed; false at the first malformed one, left in `bad`.
inline bool parseLabRows(const std::string& out, std::vector<LabRow>& rows, std::string& bad) {
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream f(line);
    LabRow r;
    if (!(f >> r.g >> r.rank >> r.pos >> r.note >> r.f0 >> r.fSound >> r.cents >> r.modes >>
          r.hbModes >> r.slope >> r.ms >> r.warnings)) {
      bad = line;
      return false;
    }
    r.line = line;
    rows.push_back(r);
  }
  return true;
}

}  // namespace vesk::test
