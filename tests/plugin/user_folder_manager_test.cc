/*
 * Checks where the per-user, shared and archive folders lie and how the reference-counted manager
 * that hands them out is created and destroyed. A test sets the environment first, then calls
 * acquire(), reads folders through get(), and pairs each acquire() with a release(). Misuse ends
 * the process, so those cases run in a child process whose exit status and error output are
 * examined.
 */
#include "eng/user_folder_manager.h"

#include <gtest/gtest.h>

#include "bas/env.h"
#include "tests/plugin/env_scope.h"
#include "tests/support/temp_dir.h"
#include "tests/support/capture.h"

namespace vesk {
namespace {

class UserFolderManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { test::setShellIdentity(); }
  test::EnvScope env_;
};

TEST_F(UserFolderManagerTest, FoldersFollowTheEnvironmentAndTheIdentity) {
  // Without XDG_DATA_HOME the user folder lies under HOME in .local/share; with it, HOME plays no
  // part.
  const struct {
    std::optional<std::string> xdgDataHome;
    const char* user;
  } cases[] = {
      {std::nullopt, "/home/u/.local/share/Velmora/Sorvanta Ember/"},
      {std::string("/data/x y"), "/data/x y/Velmora/Sorvanta Ember/"},
  };
  env_.set("HOME", std::string("/home/u"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    env_.set("XDG_DATA_HOME", c.xdgDataHome);
    // The folders are fixed once per instance, so the environment must be set before this call.
    // The release() at the end of the pass lets the next pass compute them again.
    UserFolderManager::acquire();
    UserFolderManager& m = UserFolderManager::get();
    EXPECT_EQ(m.getFolder(UserFolderManager::kUserFolder).str(), c.user);
    // The shared folder is the same in both cases, since neither variable affects it.
    EXPECT_EQ(m.getFolder(UserFolderManager::kSharedFolder).str(),
              "/usr/local/share/Velmora/Sorvanta Ember/");
    EXPECT_EQ(m.getArchiveFolder().str(), std::string(c.user) + "Archive/");
    // str(true) leaves out the trailing slash.
    EXPECT_EQ(m.getArchiveFolder().str(true), std::string(c.user) + "Archive");
    UserFolderManager::release();
  }
}

TEST_F(UserFolderManagerTest, FoldersAreComputedOnceAndCreateNothing) {
  test::TempDir home;
  env_.set("HOME", home.path());
  env_.set("XDG_DATA_HOME", std::nullopt);
  UserFolderManager::acquire();
  const Path archive = UserFolderManager::get().getArchiveFolder();
  EXPECT_FALSE(archive.exists());
  // Changing HOME while the instance lives must not move the folder already computed.
  env_.set("HOME", std::string("/elsewhere"));
  EXPECT_EQ(UserFolderManager::get().getArchiveFolder(), archive);
  // The space in the product name reaches the file system as one name.
  ASSERT_TRUE(archive.createDirectories());
  EXPECT_TRUE(std::filesystem::is_directory(home / ".local/share/Velmora/Sorvanta Ember/Archive"));
  UserFolderManager::release();
}

TEST_F(UserFolderManagerTest, LastOfThreeReleasesDestroysTheInstance) {
  const test::ChildResult r = test::runInChild([] {
    for (int i = 0; i < 3; ++i) UserFolderManager::acquire();
    for (int i = 0; i < 3; ++i) {
      UserFolderManager::get();  // alive until the third release
      UserFolderManager::release();
    }
    // This marker shows that the three paired releases succeeded and that the exit with status 1
    // came from the fourth one, which has no acquire() to match.
    fprintf(stderr, "released\n");
    UserFolderManager::release();
  });
  EXPECT_TRUE(r.exited && r.exitStatus == 1);
  EXPECT_NE(r.err.find("released\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Internal Error [eng/user_folder_manager.cc:102]"), std::string::npos)
      << r.err;
}

TEST_F(UserFolderManagerTest, MisuseIsAnInternalError) {
  // get() needs an earlier acquire(), and getFolder() rejects the index 2. The expected text holds
  // the source position of each check, so edits that move a check in user_folder_manager.cc must
  // be followed here.
  const struct {
    void (*body)();
    const char* where;
  } cases[] = {
      {[] { UserFolderManager::get(); }, "eng/user_folder_manager.cc:83"},
      {[] {
         UserFolderManager::acquire();
         UserFolderManager::get().getFolder(2);
       },
       "eng/user_folder_manager.cc:60"},
  };
  for (const auto& c : cases) {
    const test::ChildResult r = test::runInChild(c.body);
    EXPECT_TRUE(r.exited && r.exitStatus == 1);
    EXPECT_NE(r.err.find(std::string("Internal Error [") + c.where + "]"), std::string::npos)
        << r.err;
  }
}

}  // namespace
}  // namespace vesk
