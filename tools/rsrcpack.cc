// Packs files into the program's resource container, scrambled with the program's key:
//   rsrcpack OUTPUT [--entry NAME FILE]... [FOLDER]...
// Entries come in the order given; a folder adds every file under it, sorted, named by its
// path relative to the folder. The output is replaced only once it is written completely.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "eng/presources_key.h"
#include "tools/output_file.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kMaxEntries = 10000;
constexpr size_t kMaxNameLength = 999;

struct Entry {
  std::string name;
  std::string file;
};

[[noreturn]] void die(const std::string& text) {
  fprintf(stderr, "rsrcpack: %s\n", text.c_str());
  exit(1);
}

bool readFile(const std::string& path, std::string& out) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    errno = EISDIR;
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

void addFolder(const std::string& folder, std::vector<Entry>& entries) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) die("not a folder: " + folder);
  std::vector<Entry> found;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    found.push_back({it->path().lexically_relative(folder).generic_string(), it->path().string()});
  }
  if (ec) die("cannot list " + folder + ": " + ec.message());
  std::sort(found.begin(), found.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  entries.insert(entries.end(), found.begin(), found.end());
}

bool endsWithNoCase(const std::string& text, const std::string& tail) {
  if (text.size() < tail.size()) return false;
  return std::equal(tail.begin(), tail.end(), text.end() - static_cast<long>(tail.size()),
                    [](char a, char b) {
                      return tolower(static_cast<unsigned char>(a)) ==
                             tolower(static_cast<unsigned char>(b));
                    });
}

// The program reads JPEG images only in the JFIF form (FF D8 FF E0) and stops on any other.
bool isRefusedJpeg(const std::string& name, const std::string& content) {
  const bool jfif = content.compare(0, 4, "\xff\xd8\xff\xe0", 4) == 0;
  const bool jpeg = content.compare(0, 2, "\xff\xd8", 2) == 0 || endsWithNoCase(name, ".jpg") ||
                    endsWithNoCase(name, ".jpeg");
  return jpeg && !jfif;
}

void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) die("usage: rsrcpack OUTPUT [--entry NAME FILE]... [FOLDER]...");
  const std::string output = argv[1];
  std::vector<Entry> entries;
  for (int i = 2; i < argc; ++i) {
    if (strcmp(argv[i], "--entry") == 0) {
      if (i + 2 >= argc) die("--entry needs a name and a file");
      entries.push_back({argv[i + 1], argv[i + 2]});
      i += 2;
    } else {
      addFolder(argv[i], entries);
    }
  }
  // The reader refuses an empty container: its second guard would stand where the first is.
  if (entries.empty()) die("nothing to pack");
  if (entries.size() > kMaxEntries) die("more than 10000 entries");

  std::vector<std::string> contents(entries.size());
  uint64_t headerSize = 16 + 4 + 4;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].name.size() > kMaxNameLength)
      die("name longer than 999 bytes: " + entries[i].name.substr(0, 60) + "...");
    if (!readFile(entries[i].file, contents[i]))
      die("cannot read " + entries[i].file + ": " + strerror(errno));
    if (isRefusedJpeg(entries[i].name, contents[i]))
      die("not a JFIF JPEG (the program reads no other): " + entries[i].name);
    headerSize += 28 + entries[i].name.size();
  }

  std::string out("Velmora RSRC0100");
  put32(out, static_cast<uint32_t>(entries.size()));
  uint64_t offset = headerSize;
  for (size_t i = 0; i < entries.size(); ++i) {
    // Offsets and sizes are 32-bit, and the second guard follows the last entry.
    if (offset + contents[i].size() + 4 > UINT32_MAX) die("container larger than 4 GiB");
    put32(out, static_cast<uint32_t>(offset));
    put32(out, static_cast<uint32_t>(contents[i].size()));
    out.append(16, '\0');
    put32(out, static_cast<uint32_t>(entries[i].name.size()));
    out += entries[i].name;
    offset += contents[i].size();
  }
  put32(out, 4660);
  for (const std::string& c : contents) out += c;
  put32(out, 39030);
  for (char& c : out) c = static_cast<char>(static_cast<uint8_t>(c) ^ vesk::kResourceScrambleKey);

  vesk::tools::OutputFile file;
  std::string error;
  if (!file.open(output, error) || !file.write(out, error) || !file.commit(error)) die(error);
  return 0;
}
