// The path of one user parameter as up to six small numbers (node numbers and array
// elements), so that records can name a parameter without a pointer, compare such names and
// print them through the process-wide parameter descriptor table.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vesk {

class AllUserParams;

// One node of the parameter descriptor table; the record at index i has `id` i.
struct ParamDescriptor {
  int32_t id = 0;
  std::string name;
  std::string altName;
  std::string label;
  std::string altLabel;
  std::map<std::string, std::string> translations;
  int32_t base = 0;  // the element number that the first element (4096) stands for
};

// Installs the table the text forms read (null removes it). The table must stay alive and
// unchanged while it is installed.
void setParamDescriptorTable(const std::vector<ParamDescriptor>* table);

struct ParamRef {
  static constexpr int kLength = 6;
  static constexpr uint16_t kFirstElement = 4096;

  // Numbers 1..4095 are nodes, 4096 and above elements of the node before; the path ends at
  // the first 0.
  uint16_t path[kLength] = {0, 0, 0, 0, 0, 0};

  // All six numbers in order, unsigned.
  int compare(const ParamRef& other) const;
  bool operator==(const ParamRef& other) const { return compare(other) == 0; }

  // Appends the key form ("A.B[1]") or, with `display`, the display form (labels joined by
  // blanks) to both texts: primary names to `first`, alternative ones to `second`.
  void toText(std::pair<std::string, std::string>& texts, bool display,
              const std::string& language) const;
  // The key form: the alternative text when it is at most `limit` long, else the primary one.
  std::string name(uint32_t limit) const;

  // Reads top-level parameter 1..14 (the path's first number) under read locks of parts 1
  // and 4. False, `out` untouched, for a longer path or an unknown number.
  static bool readTopLevelFloat(const ParamRef& ref, AllUserParams& params, float& out);
};

}  // namespace vesk
