#include "plugin/persistent_config.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <filesystem>

#include "bas/env.h"
#include "plugin/outside_xml.h"
#include "tests/plugin/env_scope.h"
#include "tests/support/temp_dir.h"
#include "tests/support/capture.h"
#include "tests/support/juce_environment.h"

namespace vesk {
namespace {

// Elements nested `depth` levels deep, as a damaged file or value may hold them.
std::string nested(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "<a>";
  for (int i = 0; i < depth; ++i) text += "</a>";
  return text;
}

// A document type whose entity expands to elements holding the entity again.
const char kEntityNest[] =
    "<?xml version=\"1.0\"?>\n<!DOCTYPE PROPERTIES [<!ENTITY e \"<a>&e;</a>\">]>\n"
    "<PROPERTIES><VALUE name=\"k\" val=\"v\"/>&e;</PROPERTIES>\n";

// The framework's timers and message queue exist for the whole test program.
const auto* const kJuce = ::testing::AddGlobalTestEnvironment(new test::JuceEnvironment);

class PersistentConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    initBaseLibrary();
    // The program opens its preferences before it sets its identity.
    setProductNames("", "", "");
    env_.set("HOME", home_.path());
    env_.set("XDG_CONFIG_HOME", std::nullopt);
  }
  std::string prefsPath() const { return home_ / ".config/Velmora/Sorvanta Ember10.prefs"; }

  test::TempDir home_;
  test::EnvScope env_;
};

TEST_F(PersistentConfigTest, LastReleaseSavesTheDefaultFileAndItReadsBack) {
  PersistentConfig* config = openPersistentConfig("", false);
  EXPECT_TRUE(config->getPropertiesFile().getAllProperties().size() == 0);
  config->getPropertiesFile().setValue("midi-setup", "<MIDI a=\"1\"/>");
  config->getPropertiesFile().setValue("ColouredKeys", true);
  EXPECT_FALSE(std::filesystem::exists(prefsPath())) << "saved only after a delay or at the end";
  config->release();
  ASSERT_TRUE(std::filesystem::exists(prefsPath()));
  EXPECT_NE(test::readFile(prefsPath()).find("<PROPERTIES>"), std::string::npos);

  config = openPersistentConfig("", false);
  EXPECT_EQ(config->getPropertiesFile().getValue("midi-setup"), "<MIDI a=\"1\"/>");
  EXPECT_TRUE(config->getPropertiesFile().getBoolValue("ColouredKeys"));
  config->release();
}

TEST_F(PersistentConfigTest, HoldersShareOneInstanceUntilTheLastRelease) {
  PersistentConfig* first = openPersistentConfig("", false);
  // A second open with other options gets the same instance, its options ignored.
  PersistentConfig* second = openPersistentConfig("other.prefs", true);
  EXPECT_EQ(first, second);
  EXPECT_EQ(PersistentConfig::acquire(nullptr), first);
  first->getPropertiesFile().setValue("RecentMidi", "a.mid");
  first->release();
  first->release();
  EXPECT_FALSE(std::filesystem::exists(prefsPath()));
  EXPECT_EQ(second->getPropertiesFile().getValue("RecentMidi"), "a.mid");
  second->release();
  EXPECT_NE(test::readFile(prefsPath()).find("a.mid"), std::string::npos);
}

TEST_F(PersistentConfigTest, DiscardingInstanceDropsItsChanges) {
  PersistentConfig* config = openPersistentConfig("", true);
  config->getPropertiesFile().setValue("RecentMidi", "a.mid");
  config->release();
  EXPECT_FALSE(std::filesystem::exists(prefsPath()));
}

TEST_F(PersistentConfigTest, NamedFileIsTakenFromTheCurrentFolder) {
  const std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(home_.path());
  PersistentConfig* config = openPersistentConfig("my prefs.xml", false);
  config->getPropertiesFile().setValue("k", "v");
  config->release();
  std::filesystem::current_path(cwd);
  EXPECT_NE(test::readFile(home_ / "my prefs.xml").find("\"v\""), std::string::npos);
}

TEST_F(PersistentConfigTest, LegacyFileIsImportedWhenTheFileIsMissing) {
  test::writeFile(home_ / ".config/old.prefs",
                  "<?xml version=\"1.0\"?>\n<PROPERTIES><VALUE name=\"k\" val=\"old\"/>"
                  "</PROPERTIES>\n");
  PersistentConfig::Options options;
  options.fileName = "new.prefs";
  options.legacyNames.add("missing.prefs");
  options.legacyNames.add("old.prefs");
  PersistentConfig* config = PersistentConfig::acquire(&options);
  EXPECT_EQ(config->getPropertiesFile().getValue("k"), "old");
  config->release();
  EXPECT_NE(test::readFile(home_ / ".config/new.prefs").find("\"old\""), std::string::npos);
}

// A damaged file is kept beside as a backup, with one warning, and the program starts from
// the defaults; a second damaged file does not replace the first backup.
TEST_F(PersistentConfigTest, UnreadableFileIsKeptAsideAndDefaultsAreUsed) {
  const std::string valid =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\n<PROPERTIES>\n  <VALUE name=\"k\" "
      "val=\"v\"/>\n</PROPERTIES>\n";
  const struct {
    const char* what;
    std::string bytes;
    const char* backup;
  } cases[] = {
      {"not XML", "\x01\x02garbage", "Sorvanta Ember10.prefs.bad"},
      {"truncated", valid.substr(0, valid.size() / 2), "Sorvanta Ember10.prefs.bad-2"},
      {"empty", "", "Sorvanta Ember10.prefs.bad-3"},
      // Nesting that would run the parser out of stack, directly or through an entity.
      {"nested 100000 deep", "<PROPERTIES><VALUE name=\"k\" val=\"v\"/>" + nested(100000) +
                                 "</PROPERTIES>",
       "Sorvanta Ember10.prefs.bad-4"},
      {"entity nesting", kEntityNest, "Sorvanta Ember10.prefs.bad-5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::writeFile(prefsPath(), c.bytes);
    const test::ChildResult r = test::runInChild([] {
      PersistentConfig* config = openPersistentConfig("", false);
      if (config->getPropertiesFile().containsKey("k")) _exit(3);
      config->getPropertiesFile().setValue("after", "1");
      config->release();
    });
    EXPECT_TRUE(r.exited && r.exitStatus == 0) << r.err;
    EXPECT_NE(r.err.find("[prfB]: preferences file " + prefsPath() + " is not readable; kept as " +
                         (home_ / ".config/Velmora/") + c.backup + ", starting from defaults\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(test::readFile(home_ / ".config/Velmora/" + c.backup), c.bytes);
    EXPECT_NE(test::readFile(prefsPath()).find("\"after\""), std::string::npos);
  }
}

// The folder cannot be written: a clear message at the end, nothing lost, no crash.
void expectSaveFailsWithAMessage(const std::string& prefs) {
  const test::ChildResult r = test::runInChild([] {
    PersistentConfig* config = openPersistentConfig("", false);
    config->getPropertiesFile().setValue("k", "v");
    config->release();
  });
  EXPECT_TRUE(r.exited && r.exitStatus == 0) << r.err;
  EXPECT_NE(r.err.find("[prfS]: could not save the preferences to " + prefs + "\n"),
            std::string::npos)
      << r.err;
}

TEST_F(PersistentConfigTest, FileInPlaceOfTheFolderGivesAMessage) {
  // Stops even a privileged user.
  test::writeFile(home_ / ".config/Velmora", "in the way");
  expectSaveFailsWithAMessage(prefsPath());
  EXPECT_EQ(test::readFile(home_ / ".config/Velmora"), "in the way");
}

TEST_F(PersistentConfigTest, ReadOnlyFolderGivesAMessageAndKeepsTheFile) {
  const struct {
    std::string kept;
    std::string message;
  } cases[] = {
      {"<?xml version=\"1.0\"?>\n<PROPERTIES/>\n",
       "[prfS]: could not save the preferences to " + prefsPath() + "\n"},
      {"<PROPERTIES><VAL",
       "[prfB]: preferences file " + prefsPath() +
           " is not readable and could not be set aside; starting from defaults, changes will "
           "not be saved\n"},
      {"<PROPERTIES>" + nested(100000) + "</PROPERTIES>",
       "[prfB]: preferences file " + prefsPath() +
           " is not readable and could not be set aside; starting from defaults, changes will "
           "not be saved\n"},
  };
  const std::string folder = home_ / ".config/Velmora";
  std::filesystem::create_directories(folder);
  // A privileged user writes into read-only folders: as root, the home goes to an
  // unprivileged user and the child that saves drops to that user before it opens anything.
  const bool root = geteuid() == 0;
  const passwd* user = root ? getpwnam("nobody") : nullptr;
  if (root && user == nullptr) GTEST_SKIP() << "running as root and there is no user nobody";
  for (const auto& c : cases) {
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add);
    test::writeFile(prefsPath(), c.kept);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::remove);
    if (root) {
      for (const std::string& path : {home_.path(), home_ / ".config", folder, prefsPath()})
        ASSERT_EQ(chown(path.c_str(), user->pw_uid, user->pw_gid), 0) << path;
    }
    const uid_t uid = root ? user->pw_uid : getuid();
    const gid_t gid = root ? user->pw_gid : getgid();
    const test::ChildResult r = test::runInChild([root, uid, gid, folder] {
      if (root && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) {
        std::fprintf(stderr, "[drop]: could not become user %d\n", int(uid));
        std::_Exit(3);
      }
      // A changed user leaves the process undumpable, which keeps the leak checker from
      // inspecting it at the exit.
      if (root) prctl(PR_SET_DUMPABLE, 1);
      if (access(folder.c_str(), W_OK) == 0) {
        std::fprintf(stderr, "[wrtb]: the folder is writable\n");
        std::_Exit(3);
      }
      PersistentConfig* config = openPersistentConfig("", false);
      config->getPropertiesFile().setValue("k", "v");
      config->release();
    });
    EXPECT_TRUE(r.exited && r.exitStatus == 0) << r.err;
    EXPECT_EQ(r.err.substr(std::min(r.err.find('['), r.err.size())), c.message);
    EXPECT_EQ(test::readFile(prefsPath()), c.kept);
  }
}

// What the program stores as XML values is parsed only when its nesting is safe to parse; the
// scan sees through comments, character data and quoted attributes as the parser does.
TEST(OutsideXml, NestingBeyondTheLimitOrADocumentTypeIsRefused) {
  const int limit = kMaxOutsideXmlDepth;
  const struct {
    const char* what;
    std::string text;
    bool refused;
  } cases[] = {
      {"at the limit", nested(limit), false},
      {"one deeper", nested(limit + 1), true},
      {"far deeper", nested(100000), true},
      {"empty elements do not nest", std::string("<r>") + [] {
         std::string t;
         for (int i = 0; i < 1000; ++i) t += "<e a='1'/>";
         return t;
       }() + "</r>", false},
      {"closed elements do not nest", [] {
         std::string t;
         for (int i = 0; i < 1000; ++i) t += "<e></e>";
         return t;
       }(), false},
      {"tags inside comments, CDATA and attributes",
       "<r a=\"<b><b>\" c='/>'>" + std::string("<!--") + nested(limit) + "-->" + "<![CDATA[" +
           nested(limit) + "]]><?pi <b>?><s/></r>",
       false},
      {"a quoted \"/>\" closes no tag", "<r a='/>'>" + nested(limit) + "</r>", true},
      {"a document type", "<!DOCTYPE r><r/>", true},
      {"an entity declaration", kEntityNest, true},
      {"unfinished", "<r><a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(outsideXmlRefused(c.text.data(), c.text.size()), c.refused);
  }
}

// The stored XML values the program reads back (window state, device setups) go through the
// same check, so a damaged value is skipped as if it were missing.
TEST_F(PersistentConfigTest, ADeeplyNestedStoredValueReadsAsMissing) {
  PersistentConfig* config = openPersistentConfig("", true);
  juce::PropertiesFile& props = config->getPropertiesFile();
  props.setValue("deep", juce::String(nested(100000)));
  props.setValue("fine", "<MIDI a=\"1\"/>");
  EXPECT_EQ(storedXmlValue(props, "deep"), nullptr);
  const std::unique_ptr<juce::XmlElement> fine = storedXmlValue(props, "fine");
  ASSERT_NE(fine, nullptr);
  EXPECT_EQ(fine->getIntAttribute("a"), 1);
  config->release();
}

TEST_F(PersistentConfigTest, MisuseIsAnInternalError) {
  const test::ChildResult r = test::runInChild([] { PersistentConfig::acquire(nullptr); });
  EXPECT_TRUE(r.exited && r.exitStatus == 1);
  EXPECT_NE(r.err.find("Internal Error [plugin/persistent_config.cc:15]"), std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace vesk
