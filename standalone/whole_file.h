// Writes a file whole or not at all: the bytes go to a hidden temporary file beside the target,
// which is synced and then renamed onto it. A killed or failing writer leaves the old target
// (or none) in place, never a half-written one under the target's name.
#pragma once

#include <cstddef>
#include <string>

namespace vesk {

class Path;

// False with `error` set ("<path>: <reason>") when the file could not be written; the target
// is then as it was and no temporary file is left.
bool writeWholeFile(const Path& target, const void* data, size_t size, std::string& error);

}  // namespace vesk
