// Converts parameter archives between their text and binary encodings: the engine parameter
// file (output, mix and organ records) or, with --reverb, a block of reverb definitions. The
// build uses it to turn authored text archives into the binary ones the program carries.

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "bas/env.h"
#include "bas/ustream.h"
#include "eng/param_io.h"
#include "rev/reverb_param_io.h"
#include "tools/output_file.h"

namespace {

using namespace vesk;

// Printed to stdout with status 0 when asked for and to stderr with status 2 on a wrong command
// line. The statuses it promises are those of badInput() and failure().
constexpr const char* kUsage =
    "usage: paramtool to-binary|to-text [--reverb] INPUT OUTPUT\n"
    "  to-binary  read a text archive, write the binary one\n"
    "  to-text    read a binary archive, write the text one\n"
    "  --reverb   the archive is a block of reverb definitions, not an engine parameter file\n"
    "OUTPUT is replaced only once it is completely written.\n"
    "Exit status: 0 on success, 2 on bad input (command line, unreadable or damaged INPUT),\n"
    "1 on any other failure (OUTPUT cannot be written).\n";

// The stop between the two encodings: one transfer() fills it from the input, a second writes it
// out. With --reverb only `reverbs` is used, otherwise only the other three.
struct Records {
  OutputParams output;
  MixParams mix;
  FactoryParams factory;
  std::vector<ReverbDefinition> reverbs;
};

// Reads or writes depending on the archive it is given. The branches are chosen at compile time,
// so readReverbBlock() is not compiled against a writer nor writeReverbBlock() against a reader.
// The text branch serves both directions, because a TextArchiveReader built on an output stream
// writes.
template <typename Archive>
void transfer(Records& r, bool reverb, Archive& ar) {
  if (reverb) {
    if constexpr (Archive::kText) {
      readReverbBlockText(r.reverbs, ar);
    } else if constexpr (std::is_same_v<Archive, BinaryArchiveReader>) {
      readReverbBlock(r.reverbs, ar);
    } else {
      writeReverbBlock(r.reverbs, ar);
    }
  } else {
    serializeParamFile(r.output, r.mix, r.factory, ar);
  }
}

// Something wrong with what the user gave: exit status 2.
int badInput(const std::string& file, const std::string& what) {
  std::fprintf(stderr, "paramtool: %s: %s\n", file.c_str(), what.c_str());
  return 2;
}

// For the output side, where the input was good: exit status 1.
int failure(const std::string& what) {
  std::fprintf(stderr, "paramtool: %s\n", what.c_str());
  return 1;
}

bool readFile(const std::string& path, std::string& content) {
  // Binary mode keeps the bytes as they are, which the binary archive and its length check in
  // toText() depend on.
  std::ifstream in(path, std::ios::in | std::ios::binary);
  if (!in) return false;
  std::stringstream s;
  // An empty file sets the fail bit of `s`, not of `in`, so it counts as read with empty content
  // and the archive reader judges it.
  s << in.rdbuf();
  content = s.str();
  return !in.bad();
}

bool writeFile(const std::string& path, const void* data, size_t size, std::string& error) {
  tools::OutputFile f;
  // The chain stops at the first step that fails, with its reason in `error`. Without a successful
  // commit the destructor of `f` removes the temporary file and an existing target stays as it
  // was.
  return f.open(path, error) && f.write(data, size, error) && f.commit(error);
}

// After the last record only white space may follow.
bool onlySpaceLeft(std::istream& in) {
  // Codes 9 to 13 are tab, line feed, vertical tab, form feed and carriage return, compared
  // directly so that no locale matters. A stream already at its end gives eof at once and passes.
  for (int c = in.get(); c != std::char_traits<char>::eof(); c = in.get())
    if (!(c == ' ' || (c >= 9 && c <= 13))) return false;
  return true;
}

// The input is parsed and encoded in memory before the output is opened, so a damaged archive
// leaves an existing OUTPUT alone.
int toBinary(const std::string& input, const std::string& output, bool reverb) {
  std::string text;
  if (!readFile(input, text)) return badInput(input, "cannot read the file");
  Records r;
  std::istringstream in(text);
  TextArchiveReader reader(in);
  transfer(r, reverb, reader);
  // Tested before the leftover text: after a failed read the stream stands somewhere inside the
  // records, and the second message would mislead.
  if (reader.failed()) return badInput(input, reader.message());
  if (!onlySpaceLeft(in)) return badInput(input, "text after the last record");
  DynamicMemUStream bytes;
  BinaryArchiveWriter writer(bytes);
  transfer(r, reverb, writer);
  if (writer.failed()) return failure(output + ": " + writer.error());
  std::string error;
  if (!writeFile(output, bytes.content().data(), bytes.content().size(), error))
    return failure(error);
  return 0;
}

int toText(const std::string& input, const std::string& output, bool reverb) {
  std::string data;
  if (!readFile(input, data)) return badInput(input, "cannot read the file");
  Records r;
  MemUStream bytes(data.data(), data.size());
  BinaryArchiveReader reader(bytes);
  transfer(r, reverb, reader);
  if (reader.failed()) return badInput(input, reader.message());
  // Stricter than the text side: if the records end at byte 96 of a 100-byte file, the four left
  // over are refused whatever they hold.
  if (bytes.tell() != static_cast<int64_t>(data.size()))
    return badInput(input, "bytes after the last record");
  std::ostringstream out;
  // Built on an output stream, so here this class writes the text.
  TextArchiveReader writer(out);
  transfer(r, reverb, writer);
  if (writer.failed()) return failure(output + ": " + writer.error());
  // The closing newline is accepted by onlySpaceLeft() when the text is converted back.
  const std::string text = out.str() + "\n";
  std::string error;
  if (!writeFile(output, text.data(), text.size(), error)) return failure(error);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  vesk::initBaseLibrary();
  std::vector<std::string> args(argv + 1, argv + argc);
  bool reverb = false;
  std::vector<std::string> rest;
  // Options may stand anywhere among the arguments, and --help wins as soon as it is met. A
  // mistyped option is kept as a plain argument: "--revrb" next to three good ones makes four, and
  // the count below refuses it.
  for (const std::string& a : args) {
    if (a == "--reverb") {
      reverb = true;
    } else if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      rest.push_back(a);
    }
  }
  if (rest.size() != 3 || (rest[0] != "to-binary" && rest[0] != "to-text")) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  return rest[0] == "to-binary" ? toBinary(rest[1], rest[2], reverb)
                                : toText(rest[1], rest[2], reverb);
}
