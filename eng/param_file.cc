/*
 * Loads a parameter file into memory, picks the text or binary reader from the first non-blank
 * byte, and parses into a local block that replaces the caller's only after the last check.
 * readParamFile deals with the path and the size limit, then hands the bytes to readParamBytes.
 * Both return false with a message that starts with the file's name.
 */
#include "eng/param_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "bas/ustream.h"
#include "eng/param_io.h"

namespace vesk {

namespace {

bool isBlank(char c) { return c == ' ' || (c >= 9 && c <= 13); }

}  // namespace

bool readParamBytes(const std::string& bytes, const std::string& name, Param& out,
                    std::string& error) {
  size_t first = 0;
  while (first < bytes.size() && isBlank(bytes[first])) ++first;
  if (first == bytes.size()) {
    error = name + ": the file is empty";
    return false;
  }
  Param p;
  if (first < bytes.size() && bytes[first] == '{') {
    std::istringstream in(bytes);
    TextArchiveReader reader(in);
    serializeParamFile(p.output, p.mix, p, reader);
    if (reader.failed()) {
      error = name + ": " + reader.message();
      return false;
    }
    // The text reader stops after the last record, so the rest is drained here; blanks such as a
    // final newline pass.
    for (int c = in.get(); c != std::char_traits<char>::eof(); c = in.get()) {
      if (!isBlank(static_cast<char>(c))) {
        error = name + ": text after the last record";
        return false;
      }
    }
  } else {
    // The binary form is read from byte 0: leading bytes that look like blanks are data here.
    MemUStream stream(bytes.data(), bytes.size());
    BinaryArchiveReader reader(stream);
    serializeParamFile(p.output, p.mix, p, reader);
    if (reader.failed()) {
      error = name + ": " + reader.message();
      return false;
    }
    if (stream.tell() != static_cast<int64_t>(bytes.size())) {
      error = name + ": bytes after the last record";
      return false;
    }
  }
  out = std::move(p);
  return true;
}

// An organ's parameters take some tens of kilobytes; far beyond this a file is not one.
constexpr size_t kMaxParamFileBytes = 64u << 20;

bool readParamFile(const std::string& path, Param& out, std::string& error) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    error = path + ": is a folder, not a parameter file";
    return false;
  }
  std::ifstream in(path, std::ios::in | std::ios::binary);
  if (!in) {
    error = path + ": cannot read the file (" + std::strerror(errno) + ")";
    return false;
  }
  // Read in bounded steps: a device or FIFO given as the file may never end.
  std::string bytes;
  char buffer[65536];
  // A short last read fails but still leaves bytes to take, hence gcount(): a file of 70000 bytes
  // comes as 65536 and then 4464.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    bytes.append(buffer, static_cast<size_t>(in.gcount()));
    if (bytes.size() > kMaxParamFileBytes) {
      error = path + ": larger than 64 MiB, not a parameter file";
      return false;
    }
  }
  if (in.bad()) {
    error = path + ": cannot read the file";
    return false;
  }
  return readParamBytes(bytes, path, out, error);
}

}  // namespace vesk
