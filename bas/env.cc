#include "bas/env.h"

namespace vesk {

namespace {

ProgramIdentity& identity() {
  static ProgramIdentity instance;
  return instance;
}

std::string text(const char* s) { return s != nullptr ? std::string(s) : std::string(); }

}  // namespace

std::string productName() { return identity().productName; }

std::string productFullName() {
  const auto& id = identity();
  return id.productName.empty() ? std::string() : id.productName + id.edition;
}

std::string productNameWithVariant() {
  const auto& id = identity();
  return id.productName.empty() ? std::string() : id.productName + id.edition + id.variant;
}

std::string productNameWithTag() {
  const auto& id = identity();
  return id.productName.empty() ? std::string() : id.productName + id.edition + id.tag;
}

std::string productTitle() {
  const auto& id = identity();
  return id.productName.empty() ? std::string()
                                : id.productName + id.edition + " " + id.shortVersion + id.tag;
}

std::string vendorName() { return identity().vendorName; }
std::string productHomepage() { return identity().homepage; }
std::string bugReportAddress() { return identity().bugReportAddress; }

std::string versionString(bool withDate) {
  const auto& id = identity();
  if (withDate && !id.fullVersion.empty() && !id.buildDate.empty())
    return id.fullVersion + "/" + id.buildDate;
  return id.fullVersion;
}

void setProductNames(const char* vendor, const char* product, const char* edition) {
  auto& id = identity();
  id.vendorName = text(vendor);
  id.productName = text(product);
  id.edition = text(edition);
}

void setVersionInfo(const char* fullVersion, const char* shortVersion, const char* buildDate,
                    const char* variant, const char* tag) {
  auto& id = identity();
  id.fullVersion = text(fullVersion);
  id.shortVersion = text(shortVersion);
  id.buildDate = text(buildDate);
  id.variant = text(variant);
  id.tag = text(tag);
}

void setWebAddresses(const char* homepage, const char* bugReport) {
  auto& id = identity();
  id.homepage = text(homepage);
  id.bugReportAddress = text(bugReport);
}

}  // namespace vesk
