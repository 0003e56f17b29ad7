/*
 * Moves a table between memory and an archive as a version, the x vector, the values and an id
 * list, in that order for both encodings. Each writer must keep the order its reader expects.
 * Unless the version is too new, both readers end in finishRead, which rebuilds what is not
 * stored.
 */
#include "eng/interpolated_data_io.h"

namespace vesk {

namespace {

constexpr uint32_t kVersion = 3;

// Derives ids, width and flags after the stored vectors were read, and checks the result. A
// table that breaks an invariant is reported through the archive and emptied, so nothing
// downstream evaluates it.
void finishRead(InterpolatedData& t, ArchiveBase& ar, bool storedIds) {
  // An empty stored list means sequential ids, since both writers leave such ids out.
  if (!storedIds || t.ids.empty()) t.resetIds();
  t.logAbscissa = false;
  t.geometric = false;
  // Without breakpoints all values form one row. With 3 breakpoints, 6 values give width 2, while
  // 7 leave a remainder and are rejected.
  const size_t n = t.x.empty() ? 1 : t.x.size();
  uint32_t problem = 0;
  if (t.values.size() % n != 0) {
    problem = 252;
  } else {
    t.width = static_cast<int32_t>(t.values.size() / n);
    problem = t.findProblem();
  }
  if (problem != 0) {
    ar.setCorrupt("eng/interpolated_data.cc", static_cast<int>(problem));
    t = InterpolatedData();
  }
}

}  // namespace

void read(InterpolatedData& t, BinaryArchiveReader& ar) {
  const uint32_t version = ar.readUInt32();
  if (version > kVersion) {
    ar.setVersionError();
    return;
  }
  ar.readFloatVector(t.x);
  ar.readFloatVector(t.values);
  if (version >= 2) ar.readInt32Vector(t.ids);
  finishRead(t, ar, version >= 2);
}

void write(InterpolatedData& t, BinaryArchiveWriter& ar) {
  if (ar.failed()) return;
  // Checked before the version goes out, so a bad table adds nothing to the archive.
  if (t.findProblem() != 0) {
    ar.setCorrupt("eng/interpolated_data.cc", static_cast<int>(t.findProblem()));
    return;
  }
  ar.writeUInt32(kVersion);
  ar.floatVector(t.x);
  ar.floatVector(t.values);
  std::vector<int32_t> ids;
  if (!t.idsAreSequential()) ids = t.ids;
  ar.intVector(ids);
}

void readText(InterpolatedData& t, TextArchiveReader& ar) {
  if (!ar.reading()) {
    if (!ar.failed() && t.findProblem() != 0)
      ar.setCorrupt("eng/interpolated_data.cc", static_cast<int>(t.findProblem()));
    ar.openBlock();
    recordVersion(ar, kVersion);
    ar.expectVariable("vx");
    ar.floatVector(t.x);
    ar.expectVariable("vy");
    ar.floatVector(t.values);
    ar.expectVariable("tags");
    std::vector<uint32_t> tags;
    if (!t.idsAreSequential()) tags.assign(t.ids.begin(), t.ids.end());
    ar.unsignedVector(tags);
    ar.closeBlock();
    return;
  }
  ar.openBlock();
  ar.expectVariable("_version_");
  const uint32_t version = ar.readUnsigned();
  if (version > kVersion && !ar.failed()) {
    ar.setVersionError();
    return;
  }
  ar.expectVariable("vx");
  ar.floatVector(t.x);
  ar.expectVariable("vy");
  ar.floatVector(t.values);
  if (version >= 2) {
    ar.expectVariable("tags");
    std::vector<uint32_t> tags(t.ids.begin(), t.ids.end());
    // Sampled before the read: if the archive had already failed, the table keeps its ids instead
    // of taking the outcome of this read.
    const bool wasFailed = ar.failed();
    ar.unsignedVector(tags);
    if (!wasFailed) t.ids.assign(tags.begin(), tags.end());
  }
  finishRead(t, ar, version >= 2);
  ar.closeBlock();
}

void InterpolatedData::readText(InterpolatedData& t, TextArchiveReader& ar) {
  // The qualifier is needed: the member name hides the free function, so a plain call would
  // recurse forever.
  vesk::readText(t, ar);
}

void InterpolatedData::read(InterpolatedData& t, BinaryArchiveReader& ar) { vesk::read(t, ar); }

}  // namespace vesk
