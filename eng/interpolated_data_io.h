// Stored form of breakpoint tables in both archive encodings ("vx", "vy", "tags"), and what
// reading derives afterwards (ids, width). A table that breaks its invariants is an archive
// error, never the end of the process.
#pragma once

#include "eng/archive.h"
#include "eng/interpolated_data.h"

namespace vesk {

// Both directions of the text form.
void readText(InterpolatedData& table, TextArchiveReader& ar);
// The binary form.
void read(InterpolatedData& table, BinaryArchiveReader& ar);
void write(InterpolatedData& table, BinaryArchiveWriter& ar);

// Overloads under the record-function names, so that templated records reach them.
inline void serialize(InterpolatedData& t, TextArchiveReader& ar) { readText(t, ar); }
inline void serialize(InterpolatedData& t, BinaryArchiveReader& ar) { read(t, ar); }
inline void serialize(InterpolatedData& t, BinaryArchiveWriter& ar) { write(t, ar); }

}  // namespace vesk
