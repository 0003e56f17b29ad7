// Reads an engine parameter file ("userconfig", "userparam", "factory") in either encoding:
// the text archive when its first non-blank character is '{', the binary one otherwise.
#pragma once

#include <string>

#include "eng/param.h"

namespace vesk {

// False with `error` set ("<path>: <reason>") when the file cannot be read, is damaged or has
// bytes after its last record; `out` is then left unchanged.
bool readParamFile(const std::string& path, Param& out, std::string& error);

// The same from bytes in memory; `name` stands for the file in the error text.
bool readParamBytes(const std::string& bytes, const std::string& name, Param& out,
                    std::string& error);

}  // namespace vesk
