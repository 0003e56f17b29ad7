/*
 * Checks how product names and version strings are put together from identity values shared by the
 * whole process. Each case sets or leaves them in a child process and compares one printed line,
 * so no case sees another's names.
 */
#include <gtest/gtest.h>

#include "bas/env.h"
#include "tests/support/capture.h"

namespace vesk {
namespace {

TEST(ProgramIdentity, EmptyBeforeTheShellSetsIt) {
  // Run in a child so the process-wide identity of this test binary stays untouched.
  const auto r = test::runInChild([] {
    // The names start empty, but the version has a default, and asking for the build adds nothing
    // while none is set.
    printf("[%s][%s][%s][%s]", productName().c_str(), productNameWithTag().c_str(),
           versionString(true).c_str(), productTitle().c_str());
  });
  EXPECT_EQ(r.out, "[][][1.0.0][]");
}

TEST(ProgramIdentity, AsTheShellSetsIt) {
  const auto r = test::runInChild([] {
    test::setShellIdentity();
    printf("%s|%s|%s|%s|%s|%s", productFullName().c_str(), productTitle().c_str(),
           versionString(false).c_str(), versionString(true).c_str(), vendorName().c_str(),
           bugReportAddress().c_str());
  });
  EXPECT_EQ(r.out,
            "Sorvanta Ember|Sorvanta Ember 1.0|1.0.0|1.0.0/20171215|Velmora|"
            "https://sorvanta.example/bug_report");
}

TEST(ProgramIdentity, EditionVariantAndTagCompose) {
  const auto r = test::runInChild([] {
    setProductNames("V", "Name", " Ed");
    // The build is empty here, so versionString(true) ends without a slash. The variant shows up
    // in productNameWithVariant alone, while the tag also ends the title.
    setVersionInfo("2.0.1", "2.0", "", "-var", "-tag");
    printf("%s|%s|%s|%s|%s", productFullName().c_str(), productNameWithVariant().c_str(),
           productNameWithTag().c_str(), productTitle().c_str(), versionString(true).c_str());
  });
  EXPECT_EQ(r.out, "Name Ed|Name Ed-var|Name Ed-tag|Name Ed 2.0-tag|2.0.1");
}

}  // namespace
}  // namespace vesk
