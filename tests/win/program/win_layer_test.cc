// The Windows layer's test program, cross-built and run under a Windows loader. Without
// arguments it checks the layer in-process and exits 0 when every check holds. With
// "--invalid-parameter" or "--crash" it ends the way a user's crash would, through the
// minidump writer; the driver script checks the dump file it leaves.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bas/crash_report.h"
#include "bas/env.h"
#include "bas/error.h"
#include "bas/fstools.h"
#include "bas/mutex.h"
#include "bas/path.h"
#include "bas/threads.h"
#include "bas/user_folders.h"
#include "bas/ustream.h"
#include "bas/utftools.h"
#include "eng/presources.h"

namespace vesk {
namespace {

// Raised by CHECK alone, and main() turns it into the exit status. It has no lock, so CHECK
// belongs on the main thread; bump(), which runs on two others, does not use it.
int failures = 0;

// A failed check is counted and the program goes on, so one run reports the failures of all
// groups. The condition is evaluated exactly once and may therefore do work, such as opening a
// file. The message shows the condition's source text, not its values. The do/while (0) makes the
// macro one statement that takes a semicolon.
#define CHECK(cond)                                                              \
  do {                                                                           \
    if (!(cond)) {                                                               \
      ++failures;                                                                \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);   \
    }                                                                            \
  } while (0)

// Taking ints and casting them avoids the narrowing error that 0xC3 in a braced list of char would
// give. It also keeps a byte apart from the text after it, where a hex escape in a literal would
// swallow following hex digits.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

// Builds UTF-16 unit by unit, so a test can hold half a surrogate pair, which no valid UTF-8 input
// would produce.
std::wstring units(std::initializer_list<int> u) {
  std::wstring w;
  for (int c : u) w += static_cast<wchar_t>(c);
  return w;
}

// The system's own conversion of valid UTF-8, to hold ours against.
std::wstring systemWide(const std::string& s) {
  // The first call only measures. The length is passed explicitly, so no terminator is counted in
  // n and the string gets exactly the converted units.
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(),
                                    static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()),
                      &w[0], n);
  return w;
}

void utfConversions() {
  // These cover sequences of one to four bytes; the last one ends with F4 8F BF BF, which is
  // U+10FFFF, the highest code point.
  const std::string valid[] = {"abc", bytes({0xC3, 0xA9, 0xE2, 0x82, 0xAC}),
                               bytes({0xF0, 0x9F, 0x8E, 0xB5, 'x', 0xF4, 0x8F, 0xBF, 0xBF})};
  for (const std::string& s : valid) {
    CHECK(utf8ToWide(s) == systemWide(s));
    CHECK(wideToUtf8(utf8ToWide(s)) == s);
  }
  // Malformed UTF-8 ends the conversion and what came before it is kept. Here C3 wants a
  // continuation byte and 0x28 is none, so the result is "a" and the 0x28 is not picked up again.
  CHECK(utf8ToWide(bytes({'a', 0xC3, 0x28})) == L"a");
  // F4 90 80 80 would decode to 0x110000, one past the last code point.
  CHECK(utf8ToWide(bytes({'x', 0xF4, 0x90, 0x80, 0x80})) == L"x");
  // ED A0 80 would decode to the surrogate D800, which UTF-8 does not allow.
  CHECK(utf8ToWide(bytes({'x', 0xED, 0xA0, 0x80})) == L"x");
  // The other direction is lenient: a lone low surrogate inside the text is written as three
  // bytes, DC00 becoming ED B0 80, and the text after it is kept.
  CHECK(wideToUtf8(units({'a', 0xDC00, 'b'})) == bytes({'a', 0xED, 0xB0, 0x80, 'b'}));
  // A high surrogate at the very end, with no partner to follow, is dropped.
  CHECK(wideToUtf8(units({'a', 0xD800})) == "a");
  CHECK(wideToUtf8(units({0xD83C, 0xDFB5})) == bytes({0xF0, 0x9F, 0x8E, 0xB5}));
}

// A UTF-8 file name reaches the file system through the wide calls and comes back the same.
void wideFileNames(const std::string& folder) {
  const std::string name = "Pr" + bytes({0xC3, 0xA9}) + "lude " + bytes({0xE2, 0x99, 0xAB}) +
                           bytes({0xF0, 0x9F, 0x8E, 0xB5}) + ".txt";
  const std::string path = folder + "\\" + name;
  CFileUStream out;
  CHECK(out.open(path.c_str(), "wb"));
  CHECK(out.write("organ", 5) == 5);
  out.close();
  WIN32_FIND_DATAW found;
  // The search goes straight to the system and by an ASCII prefix, so it shows the name as stored
  // on disk. Only the first match is looked at: the folder must hold no other Pr*.txt.
  HANDLE h = FindFirstFileW(utf8ToWide(folder + "\\Pr*.txt").c_str(), &found);
  CHECK(h != INVALID_HANDLE_VALUE);
  if (h != INVALID_HANDLE_VALUE) {
    CHECK(wideToUtf8(found.cFileName) == name);
    FindClose(h);
  }
  CFileUStream in;
  CHECK(in.open(path.c_str(), "rb"));
  // Zero-filled and longer than the five bytes expected, so the read stops short at the end of the
  // file and the result is already a terminated string.
  char back[8] = {};
  CHECK(in.read(back, sizeof back) == 5);
  CHECK(std::string(back) == "organ");
  in.close();
  CHECK(DeleteFileW(utf8ToWide(path).c_str()) != 0);
}

// Drive and server roots, both separators, and the names Windows refuses.
void windowsPaths(const std::string& folder) {
  // With isFile false the normalized text gets a trailing backslash: "a/b\c" becomes "a\b\c\". A
  // drive-relative "c:relative\x" stays relative.
  const struct {
    const char* text;
    bool isFile;
    const char* str;  // "" when invalid
  } cases[] = {
      {"C:\\Users/organ\\take.mid", true, "C:\\Users\\organ\\take.mid"},
      {"c:relative\\x", true, "c:relative\\x"},
      {"\\\\server\\share\\", false, "\\\\server\\share\\"},
      {"//server/share/a", true, "\\\\server\\share\\a"},
      {"\\\\\\share", true, ""},  // a server root without a name
      {"1:\\x", true, ""},
      {"C:\\a|b", true, ""},
      {"C:\\a\"b", true, ""},
      {"a/b\\c", false, "a\\b\\c\\"},
  };
  for (const auto& c : cases) {
    const Path p(c.text, c.isFile);
    // CHECK would print the same expression for each row, so the row at fault is named here.
    if (p.str() != c.str) fprintf(stderr, "path %s -> %s\n", c.text, p.str().c_str());
    CHECK(p.str() == c.str);
    CHECK(p.isValid() == (c.str[0] != '\0'));
  }
  // The root is the drive without its separator. A drive alone does not make a path absolute:
  // "C:x" depends on the current folder of that drive.
  CHECK(Path("C:\\x\\y", false).root() == "C:");
  CHECK(Path("C:\\x", false).isAbsolute());
  CHECK(!Path("C:x", false).isAbsolute());

  // Folders and files with names outside ASCII, created, listed and removed.
  const std::string sub = "Orgel " + bytes({0xC3, 0xB6});
  // Two levels are missing at once, so createDirectories() has to make the parent as well.
  const Path dir(Path(folder, false), sub + "\\deeper", false);
  CHECK(dir.createDirectories());
  CHECK(dir.isDirectoryOnDisk());
  const Path file(dir, "Fugue " + bytes({0xE2, 0x99, 0xAB}) + ".mid", true);
  CFileUStream out;
  CHECK(out.open(file.str().c_str(), "wb") && out.write("MThd", 4) == 4);
  out.close();
  CHECK(file.exists());
  const FileInfo info(file);
  CHECK(info.size == 4 && info.modificationTime > 1600000000);
  DirectoryIterator* it = DirectoryIterator::open(dir);
  int seen = 0;
  // next() comes before the first current(). The count of one below also shows that the "." and
  // ".." entries of a Windows listing are not handed out.
  while (it->next()) {
    ++seen;
    CHECK(it->current().path == file);
    CHECK(!it->current().isFolder);
  }
  // Closed before the folder is removed, since an open search handle can keep a Windows folder
  // from going away. The file goes first because the folder has to be empty.
  DirectoryIterator::close(it);
  CHECK(seen == 1);
  CHECK(file.remove() && !file.exists());
  CHECK(dir.remove() && !dir.isDirectoryOnDisk());

  // The special folders come from the system; the program's own from its module.
  CHECK(Path(userFolder(TempFolder), false).isAbsolute());
  CHECK(!userFolder(DocumentsFolder).empty());
  CHECK(!userFolder(UserDataFolder).empty());
  const Path exe(userFolder(ProgramFile), true);
  // Ties the test to its executable's name: a build under another name fails here.
  CHECK(exe.componentFromEnd(0) == "win_layer_test.exe");
  Path exeFolder = exe;
  exeFolder.toParent();
  CHECK(userFolder(ProgramFolder) == exeFolder.str());
  CHECK(userFolder(12) == userFolder(DesktopFolder));
  CHECK(Path::currentDirectory().isAbsolute());
}

// Has the plain function form that setPResourcesMapperFactory() takes, and gives the caller a new
// mapper to own at each call.
std::unique_ptr<PResourcesMapper> rsrcMapper() {
  return std::make_unique<PResourcesWin32RsrcMapper>();
}

// The container comes from the executable's own resource, byte for byte the packed file.
void resourcesFromTheExecutable(const std::string& containerFile) {
  PResourcesWin32RsrcMapper mapper;
  mapper.map();
  CHECK(mapper.data() != nullptr);
  CFileUStream file;
  CHECK(file.open(containerFile.c_str(), "rb"));
  std::string packed = readAll(file);
  CHECK(packed.size() == mapper.size());
  CHECK(packed.size() > 0 &&
        memcmp(packed.data(), mapper.data(), packed.size()) == 0);
  mapper.unmap();
  CHECK(mapper.data() == nullptr && mapper.size() == 0);
  mapper.unmap();  // harmless: nothing is mapped

  // The mapper was tested on its own above; from here the same resource is reached through
  // PResources, with get() used between acquire() and release().
  setPResourcesMapperFactory(&rsrcMapper);
  PResources::acquire();
  CHECK(PResources::get().has("param.dat"));
  CHECK(PResources::get().has("ui/interface.build.xml"));
  const std::string xml = readAll(*PResources::get().open("ui/interface.build.xml"));
  CHECK(xml.find("<") != std::string::npos);
  PResources::release();
}

// The counter is changed under the mutex. The object lives on the stack of threadsAndLocks(),
// which joins both threads before it returns.
struct Shared {
  Mutex mutex;
  Condition woken;
  int counter = 0;
};

void bump(void* p) {
  auto* s = static_cast<Shared*>(p);
  // The lock is taken anew for each step, so the two threads interleave and a lost update would
  // leave the total below 20000.
  for (int i = 0; i < 10000; ++i) {
    MutexLock lock(s->mutex);
    ++s->counter;
  }
  s->woken.signal();
}

void threadsAndLocks() {
  Shared s;
  s.mutex.lock();
  // No thread has been started, so nobody can signal and the wait has to run out. It must come
  // back with the mutex held once, as the lock count then confirms.
  CHECK(s.woken.timedWait(s.mutex, 10) == Condition::TimedOut);
  CHECK(s.mutex.lockCount() == 1);
  // Without this unlock both threads would block in bump() and the joins would not return.
  s.mutex.unlock();
  Thread a, b;
  a.setEntry(bump, &s);
  b.setEntry(bump, &s);
  a.start(0);
  b.start(1);
  CHECK(a.isRunning() && b.isRunning());
  a.join();
  b.join();
  CHECK(!a.isRunning());
  CHECK(s.counter == 20000);
  Mutex plain;
  CHECK(plain.tryLock());
  plain.unlock();
}

void formatting() {
  char buf[8];
  memset(buf, 'x', sizeof buf);
  // Five characters do not fit in four: the result is -1 and the buffer holds "1234" without a
  // terminator. The untouched 'x' behind it shows that nothing was written past the given size.
  CHECK(bufPrintf(buf, 4, "%s", "12345") == -1);
  CHECK(memcmp(buf, "1234x", 5) == 0);
  CHECK(bufPrintf(buf, 8, "%d-%s", 42, "a") == 4 && std::string(buf) == "42-a");
  void* block = alignedAlloc(100, 64);
  // The low six bits are zero exactly when the address is a multiple of 64.
  CHECK(block != nullptr && (reinterpret_cast<uintptr_t>(block) & 63) == 0);
  alignedFree(block);
  CHECK(environmentLanguage().size() >= 2);
}

// Runtime-library calls that refuse a null buffer through the invalid-parameter handler.
void invalidParameter() {
  // Volatile, so the compiler cannot take the null as known and act on it. If the call does come
  // back, the message is printed and main() returns 3.
  char* volatile none = nullptr;
  strcpy_s(none, 4, "abc");
  fprintf(stderr, "the runtime accepted an invalid parameter\n");
}

}  // namespace
}  // namespace vesk

// Returns 0 when all checks hold, 1 when some failed, 2 for wrong arguments and 3 when the invalid
// parameter was accepted. The checks need "--checks" with a container file and a scratch folder; a
// run without arguments prints the usage.
int main(int argc, char** argv) {
  using namespace vesk;
  setProductNames("Velmora", "Sorvanta Ember", "");
  setVersionInfo("1.0.0", "1.0", "20171215", "", "");
  initBaseLibrary();
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "--invalid-parameter") {
    invalidParameter();
    return 3;
  }
  // Not expected to come back; if it did, the mode would fail the next test and the program would
  // end with status 2.
  if (mode == "--crash") crashForMinidump("The test asked for a crash");
  if (mode != "--checks" || argc != 4) {
    fprintf(stderr, "usage: %s --checks <container file> <scratch folder> | "
                    "--invalid-parameter | --crash\n", argv[0]);
    return 2;
  }
  utfConversions();
  formatting();
  threadsAndLocks();
  wideFileNames(argv[3]);
  windowsPaths(argv[3]);
  resourcesFromTheExecutable(argv[2]);
  if (failures != 0) {
    fprintf(stderr, "%d checks failed\n", failures);
    return 1;
  }
  printf("all checks passed\n");
  return 0;
}
