/*
 * Exercises the resource container end to end: the real packer writes it, PResources maps and
 * parses it, and streams hand the entries back. The reader gets its bytes through the mapper
 * installed with setPResourcesMapperFactory, which here serves either the global gContainer or a
 * file under gResourcesFolder, so a test fills the global before it calls acquire. Format errors
 * and misuse end the process, so those cases run in a child and are judged by exit status and
 * stderr. Later tests start a helper program copied into bundle folders, check what the packer
 * refuses, and load the container built into the program.
 */
#include "eng/presources.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bas/env.h"
#include "eng/modeled_organ.h"
#include "eng/param.h"
#include "eng/param_io.h"
#include "eng/presources_key.h"
#include "plugin/embedded_resources.h"
#include "tests/support/temp_dir.h"
#include "tests/support/capture.h"

namespace vesk {
namespace {

const std::string kPacker = std::string(VESK_BINARY_DIR) + "/tools/rsrcpack";
const std::string kOrganBinary = std::string(VESK_BINARY_DIR) + "/resources/param.dat";

// The container the next acquire maps, in its stored (scrambled) form.
std::string gContainer;

// The factory takes no arguments, so the bytes travel through gContainer. The mapper receives a
// pointer into that string's buffer, so gContainer must stay unchanged while the container is
// held.
std::unique_ptr<PResourcesMapper> testMapper() {
  return std::make_unique<PResourcesBinElfMapper>(
      reinterpret_cast<const uint8_t*>(gContainer.data()), gContainer.size());
}

// XOR with one constant byte is its own inverse, so the same call turns stored bytes into plain
// ones and back.
std::string scramble(std::string bytes) {
  for (char& c : bytes) c = static_cast<char>(static_cast<uint8_t>(c) ^ kResourceScrambleKey);
  return bytes;
}

// Overwrites four bytes in place, lowest byte first, without growing the string: at + 4 must not
// exceed its size. For example 4660 (0x1234) is stored as 34 12 00 00.
void put32(std::string& bytes, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

std::string le32(uint32_t v) {
  std::string s(4, '\0');
  put32(s, 0, v);
  return s;
}

test::ChildResult pack(const std::vector<std::string>& args) {
  return test::runProgram(kPacker, args);
}

// Packs name/content pairs in order with the real packer; the stored bytes.
std::string packEntries(const test::TempDir& dir,
                        const std::vector<std::pair<std::string, std::string>>& entries) {
  // The first argument is the output file; the inputs follow as --entry triples, so the order of
  // the pairs becomes the order in the container.
  std::vector<std::string> args{dir / "out.dat"};
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string file = dir / ("in" + std::to_string(i));
    test::writeFile(file, entries[i].second);
    args.insert(args.end(), {"--entry", entries[i].first, file});
  }
  // A failure is recorded with EXPECT because ASSERT cannot be used in a function that returns a
  // value; the test then goes on with whatever was written.
  const test::ChildResult r = pack(args);
  EXPECT_TRUE(r.exited && r.exitStatus == 0) << r.err;
  return test::readFile(dir / "out.dat");
}

std::string readStream(UStream& s) { return readAll(s); }

class PResourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    initBaseLibrary();
    setPResourcesMapperFactory(&testMapper);
  }
  // Clears the factory so that a later test cannot map this test's bytes by accident.
  void TearDown() override { setPResourcesMapperFactory(nullptr); }
  test::TempDir dir_;
};

// Two entries "a" = "hello" and "bb" = "world!": the index ends at 79, guard 1 at 79, the
// contents at 83 and 88, guard 2 at 94, 98 bytes in all.
std::string smallPlain(const test::TempDir& dir) {
  return scramble(packEntries(dir, {{"a", "hello"}, {"bb", "world!"}}));
}

// Pins the layout byte by byte. The header takes 16 bytes of magic and 4 of count; an index record
// takes 4 + 4 + 16 + 4 bytes plus its name, so the index ends at 20 + 29 + 30 = 79.
TEST_F(PResourcesTest, PackerWritesMagicIndexGuardsAndEntriesInOrder) {
  const std::string plain = smallPlain(dir_);
  ASSERT_EQ(plain.size(), 98u);
  EXPECT_EQ(plain.substr(0, 20), std::string("Velmora RSRC0100") + le32(2));
  // The first record holds the content's offset, counted from the start of the container, and then
  // its length.
  EXPECT_EQ(plain.substr(20, 8), le32(83) + le32(5));
  EXPECT_EQ(plain.substr(28, 16), std::string(16, '\0'));
  EXPECT_EQ(plain.substr(44, 5), le32(1) + "a");
  EXPECT_EQ(plain.substr(79, 4), le32(4660));
  EXPECT_EQ(plain.substr(83, 11), "helloworld!");
  EXPECT_EQ(plain.substr(94), le32(39030));
}

// One way to damage a good container. The mutation works on plain bytes, at the offsets given
// above smallPlain, and the test scrambles the result afterwards.
struct Corruption {
  const char* what;
  void (*mutate)(std::string& plain);
  const char* expected;  // on stderr
};

TEST_F(PResourcesTest, EveryFormatViolationStopsWithItsText) {
  // The numeric cases sit just past a limit: count 10001 (10000 must load) and name length 1000
  // (999 is allowed). Offset 53 is the length of "bb": 88 + 0xfffffff0 is 72 when cut to 32 bits,
  // which would look in range, so the end has to be computed wider. The same holds for offset 20,
  // where 0xffffffff + 5 becomes 4. Cutting to 60 bytes ends inside the second index record.
  const Corruption cases[] = {
      {"magic", [](std::string& p) { p[3] = 'X'; }, "[28D3]: corrupt rsrc file\n"},
      {"short magic", [](std::string& p) { p.resize(10); }, "[28D3]: corrupt rsrc file\n"},
      {"count", [](std::string& p) { put32(p, 16, 10001); },
       "[ksiE]: corrupt rsrc file (err 2 - 2711)\n"},
      {"name length", [](std::string& p) { put32(p, 44, 1000); },
       "[keSE]: corrupt rsrc file (err 3)\n"},
      {"index cut short", [](std::string& p) { p.resize(60); },
       "Internal Error [eng/presources.cc:160]"},
      {"guard 1", [](std::string& p) { put32(p, 79, 4661); },
       "[izeE]: corrupt rsrc file (err 4)\n"},
      {"entry past the end", [](std::string& p) { put32(p, 53, 0xfffffff0u); },
       "[izeE]: corrupt rsrc file (err 4)\n"},
      {"offset wrapping 32 bits", [](std::string& p) { put32(p, 20, 0xffffffffu); },
       "[izeE]: corrupt rsrc file (err 4)\n"},
      {"guard 2", [](std::string& p) { put32(p, 94, 39031); },
       "[92JD]: corrupt rsrc file (err (5)\n"},
      {"guard 2 missing", [](std::string& p) { p.resize(94); },
       "[92JD]: corrupt rsrc file (err (5)\n"},
      {"no entries",
       [](std::string& p) { p = "Velmora RSRC0100" + le32(0) + le32(4660) + le32(39030); },
       "[92JD]: corrupt rsrc file (err (5)\n"},
  };
  const std::string plain = smallPlain(dir_);
  for (const Corruption& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each case, so that damage does not add up.
    std::string bytes = plain;
    c.mutate(bytes);
    gContainer = scramble(bytes);
    // A refused container ends the process with status 1, which would take the test runner with it
    // outside a child.
    const test::ChildResult r = test::runInChild([] { PResources::acquire(); });
    EXPECT_TRUE(r.exited && r.exitStatus == 1) << r.err;
    EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
  }
}

TEST_F(PResourcesTest, MisuseIsAnInternalError) {
  gContainer = smallPlain(dir_);  // not scrambled: the magic does not match
  const struct {
    const char* what;
    void (*body)();
    const char* expected;
  } cases[] = {
      {"get before acquire", [] { PResources::get(); }, "Internal Error [eng/presources.cc:253]"},
      {"release before acquire", [] { PResources::release(); },
       "Internal Error [eng/presources.cc:262]"},
      {"no container linked",
       [] {
         // Changes to the factory or to gContainer stay in the child, so the next case still
         // starts with testMapper and the plain bytes.
         setPResourcesMapperFactory(nullptr);
         PResources::acquire();
       },
       "Internal Error [eng/presources.cc:71]"},
      {"missing entry",
       [] {
         // Scrambling the plain bytes once gives a valid container, so acquire succeeds and the
         // failure comes from open. The stored name is "a", so asking for "A" also shows that
         // lookup respects case.
         gContainer = scramble(gContainer);
         PResources::acquire();
         PResources::get().open("A");
       },
       "[3JDO]: missing prsrc: A\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const test::ChildResult r = test::runInChild(c.body);
    EXPECT_TRUE(r.exited && r.exitStatus == 1) << r.err;
    EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
  }
}

TEST_F(PResourcesTest, RandomEntriesReadBackAsPacked) {
  // A fixed seed makes a failing run repeatable.
  std::mt19937 rng(20);
  const std::string alphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 ./-_";
  auto text = [&](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  auto bytes = [&](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += static_cast<char>(rng() & 0xff);
    return s;
  };
  std::vector<std::pair<std::string, std::string>> entries{
      {std::string(999, 'n'), bytes(17)}, {"param.dat", bytes(300)}, {"empty", ""}};
  // Names get 1 to 999 bytes, contents 0 to 2999. The compiler chooses which of the two arguments
  // draws from the generator first, so the entries may differ between compilers; the expectations
  // are taken from the entries themselves and still hold.
  for (int i = 0; i < 40; ++i) entries.emplace_back(text(1 + rng() % 999), bytes(rng() % 3000));
  // Duplicates: the later entry of a name is the one found, also when it is empty.
  entries.emplace_back("param.dat", bytes(1000));
  entries.emplace_back(entries[5].first, "");
  entries.emplace_back(entries[7].first, bytes(5));
  entries.emplace_back("last", "");  // an empty last entry puts guard 2 right after the previous

  gContainer = packEntries(dir_, entries);
  std::map<std::string, std::string> expected;
  // Assigning through the map lets a later duplicate replace an earlier one, the same rule the
  // reader must follow.
  for (const auto& e : entries) expected[e.first] = e.second;

  PResources::acquire();
  const PResources& res = PResources::get();
  for (const auto& [name, content] : expected) {
    ASSERT_TRUE(res.has(name)) << name.size();
    auto s = res.open(name);
    EXPECT_EQ(readStream(*s), content) << name.substr(0, 40);
  }
  EXPECT_FALSE(res.has("Param.dat"));
  // The stored name has 999 letters, so a mere prefix of it must not match.
  EXPECT_FALSE(res.has(std::string(998, 'n')));

  // Scrambling does not depend on the position: two streams at different places agree.
  const std::string& content = expected["param.dat"];
  auto s1 = res.open("param.dat");
  auto s2 = res.open("param.dat");
  // Reads the last 667 of the 1000 bytes through s2 before s1 has read anything; s1 must still
  // deliver the content from its start, so the two positions are independent.
  s2->seek(333, UStream::FromStart);
  std::string tail(content.size() - 333, '\0');
  ASSERT_EQ(s2->read(tail.data(), tail.size()), tail.size());
  EXPECT_EQ(tail, content.substr(333));
  EXPECT_EQ(readStream(*s1), content);
  PResources::release();
}

// The bundle's resource file: mapped from disk, read like the linked block; a bundle
// without it stops at the first access.
std::string gResourcesFolder;
std::unique_ptr<PResourcesMapper> fileMapper() {
  return std::make_unique<PResourcesFileMapper>(gResourcesFolder);
}

TEST_F(PResourcesTest, FileMapperReadsTheBundlesContainer) {
  gResourcesFolder = dir_ / "Sorvanta.app/Contents/Resources/";
  test::writeFile(gResourcesFolder + "presources.dat",
                  packEntries(dir_, {{"a", "hello"}, {"bb", "world!"}}));
  setPResourcesMapperFactory(&fileMapper);
  PResources::acquire();
  EXPECT_EQ(readStream(*PResources::get().open("bb")), "world!");
  PResources::release();

  // Without the trailing slash this time: the expected message shows that the mapper puts in the
  // separator itself.
  gResourcesFolder = dir_ / "Empty.app/Contents/Resources";
  const test::ChildResult r = test::runInChild([] { PResources::acquire(); });
  EXPECT_TRUE(r.exited && r.exitStatus == 1) << r.err;
  EXPECT_NE(r.err.find("[J28z]: could not map resources: could not open " + gResourcesFolder +
                       "/presources.dat\n"),
            std::string::npos)
      << r.err;
}

// The program as the macOS build starts it, copied into a bundle: the container is found
// from its own path, whatever folder the test runs in.
std::string placeProgram(const std::string& path) {
  // The program's folder may already exist, but the file may not: copy_file without options throws
  // when its target is there, so a path can be placed once per temporary folder.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::filesystem::copy_file(VESK_BUNDLE_RESOURCES_HELPER, path);
  return path;
}

TEST_F(PResourcesTest, TheProgramMapsTheContainerInItsBundlesResources) {
  const std::string container = packEntries(dir_, {{"a", "hello"}, {"bb", "world!"}});
  const std::string bundle = dir_ / "Sorvanta.app/Contents";
  test::writeFile(bundle + "/Resources/presources.dat", container);
  // A decoy beside the program: output of "world!" proves that the lookup goes to Resources and
  // not to the program's own folder.
  test::writeFile(bundle + "/MacOS/presources.dat", "not this one");
  const test::ChildResult r = test::runProgram(placeProgram(bundle + "/MacOS/Sorvanta"), {"bb"});
  EXPECT_TRUE(r.exited && r.exitStatus == 0) << r.err;
  EXPECT_EQ(r.out, "world!");

  // Outside a bundle the folder above the program's own is taken as the bundle's contents.
  test::writeFile(dir_ / "loose/Resources/presources.dat", container);
  const test::ChildResult loose =
      test::runProgram(placeProgram(dir_ / "loose/bin/tool"), {"a"});
  EXPECT_EQ(loose.out, "hello") << loose.err;
}

TEST_F(PResourcesTest, ABundleWithoutAUsableContainerStopsAtTheFirstAccess) {
  // Writing another file makes the Resources folder exist, so what is absent is the container
  // alone. The second bundle has a container of zero bytes, which opens but cannot be mapped,
  // since mmap rejects a length of 0.
  test::writeFile(dir_ / "Empty.app/Contents/Resources/other.dat", "x");
  test::writeFile(dir_ / "Zero.app/Contents/Resources/presources.dat", "");
  const struct {
    const char* bundle;
    std::string message;
  } cases[] = {
      {"Empty.app", "could not open " + (dir_ / "Empty.app/Contents/Resources/presources.dat")},
      {"Zero.app", "mapping failed: Invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bundle);
    const std::string program = dir_ / (std::string(c.bundle) + "/Contents/MacOS/Sorvanta");
    const test::ChildResult r = test::runProgram(placeProgram(program), {"a"});
    EXPECT_TRUE(r.exited && r.exitStatus == 1) << r.err;
    EXPECT_NE(r.err.find("[J28z]: could not map resources: " + c.message + "\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// Ten thousand is the largest count the reader accepts; the entries are named "0" to "9999" and
// share one input file.
TEST_F(PResourcesTest, TenThousandEntriesLoad) {
  const std::string file = dir_ / "one";
  test::writeFile(file, "x");
  std::vector<std::string> args{dir_ / "big.dat"};
  for (int i = 0; i < 10000; ++i) args.insert(args.end(), {"--entry", std::to_string(i), file});
  const test::ChildResult r = pack(args);
  ASSERT_TRUE(r.exited && r.exitStatus == 0) << r.err;
  gContainer = test::readFile(dir_ / "big.dat");
  PResources::acquire();
  // A second holder: the container must survive the first release and stay readable until the
  // matching second one.
  PResources::acquire();
  EXPECT_TRUE(PResources::get().has("9999"));
  EXPECT_EQ(readStream(*PResources::get().open("0")), "x");
  PResources::release();
  EXPECT_TRUE(PResources::get().has("0")) << "one holder left";
  PResources::release();
}

TEST_F(PResourcesTest, PackerRefusesWhatTheReaderWouldNotRead) {
  const std::string file = dir_ / "in";
  test::writeFile(file, "data");
  const std::string out = dir_ / "out.dat";
  test::writeFile(out, "previous");
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{out, "--entry", std::string(1000, 'n'), file}, "name longer than 999 bytes"},
      {{out, "--entry", "x", dir_ / "missing"}, "cannot read"},
      {{out, "--entry", "x", dir_.path()}, "Is a directory"},
      {{out, "--entry", "x"}, "--entry needs a name and a file"},
      {{out, dir_ / "no-such-folder"}, "not a folder"},
      {{out, dir_ / "empty"}, "nothing to pack"},
  };
  // The cases above hold just the path; the folder has to exist before the loop runs, or the
  // packer would meet a missing folder instead of an empty one.
  std::filesystem::create_directory(dir_ / "empty");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const test::ChildResult r = pack(c.args);
    EXPECT_TRUE(r.exited && r.exitStatus == 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // A refused run must leave an earlier output file as it was.
    EXPECT_EQ(test::readFile(out), "previous");
  }
}

TEST_F(PResourcesTest, PackerNamesFolderFilesByTheirRelativePaths) {
  test::writeFile(dir_ / "in/b.txt", "B");
  test::writeFile(dir_ / "in/sub dir/a.txt", "A");
  const test::ChildResult r =
      pack({dir_ / "out.dat", "--entry", "first", dir_ / "in/b.txt", dir_ / "in"});
  ASSERT_TRUE(r.exited && r.exitStatus == 0) << r.err;
  const std::string plain = scramble(test::readFile(dir_ / "out.dat"));
  EXPECT_EQ(plain.substr(16, 4), le32(3));
  // Index order is content order: "first", then the folder's files sorted by name.
  EXPECT_LT(plain.find("first"), plain.find("b.txt"));
  // Ordering goes by the relative path: "b.txt" precedes "sub dir/a.txt", although by bare file
  // name "a.txt" would come first. The contents are single letters, so these searches can match
  // only in the index.
  EXPECT_LT(plain.find("b.txt"), plain.find("sub dir/a.txt"));
  gContainer = test::readFile(dir_ / "out.dat");
  PResources::acquire();
  EXPECT_EQ(readStream(*PResources::get().open("sub dir/a.txt")), "A");
  EXPECT_EQ(readStream(*PResources::get().open("b.txt")), "B");
  PResources::release();
}

// The program's own container: the organ built into it is the one the build converted.
TEST(EmbeddedResources, HoldTheOrganAndTheLicence) {
  initBaseLibrary();
  useEmbeddedResources();
  PResources::acquire();
  const PResources& res = PResources::get();
  ASSERT_TRUE(res.has("param.dat"));
  ASSERT_TRUE(res.has("licence_sorvanta_ember.html"));
  const std::string licence = readStream(*res.open("licence_sorvanta_ember.html"));
  EXPECT_NE(licence.find("Sorvanta Ember"), std::string::npos);
  EXPECT_EQ(licence.find('<'), std::string::npos) << "plain text, no tags";

  auto stream = res.open("param.dat");
  BinaryArchiveReader reader(*stream);
  OutputParams output;
  MixParams mix;
  Param param;
  // With a reader as the archive this call fills output, mix and param from the stream, in the
  // order in which the file stores them.
  serializeParamFile(output, mix, param, reader);
  ASSERT_FALSE(reader.failed()) << reader.error();
  // The position after reading equals the size of the converted file, so nothing is left over
  // behind the parameters.
  EXPECT_EQ(stream->tell(), static_cast<int64_t>(test::readFile(kOrganBinary).size()));
  // The file's output and mix parts were read into separate objects and must be put into param
  // before compute uses it.
  param.output = output;
  param.mix = mix;

  ModeledOrgan organ;
  organ.compute(param);
  size_t pipes = 0;
  // The model has one pipe for each pair of rank and note: a keyboard with 2 ranks and 50 notes
  // adds 100.
  for (const ParamModel& kb : param.organ.keyboards) pipes += kb.ranks.size() * kb.notes.size();
  // Without this an organ with no pipes would pass the two checks below.
  ASSERT_GT(pipes, 0u);
  EXPECT_EQ(organ.pipes.elements.size(), pipes);
  for (const ModeledPipe& p : organ.pipes.elements) EXPECT_GT(p.f0, 20.0);
  PResources::release();
  // This test does not use the fixture, so it clears the factory itself.
  setPResourcesMapperFactory(nullptr);
}

}  // namespace
}  // namespace vesk
