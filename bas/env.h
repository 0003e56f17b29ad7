// Program identity (names, versions, web addresses read by messages, titles and archive
// headers) and the base library's small environment services.
#pragma once

#include <string>

namespace vesk {

// Ten texts; filled once by the instrument shell, read from any thread afterwards.
struct ProgramIdentity {
  std::string productName;
  std::string vendorName;
  std::string edition;
  std::string shortVersion = "1.0";
  std::string fullVersion = "1.0.0";
  std::string buildDate;
  std::string tag;
  std::string variant;
  std::string homepage;
  std::string bugReportAddress;
};

std::string productName();
std::string productFullName();
std::string productNameWithVariant();
std::string productNameWithTag();
std::string productTitle();
std::string vendorName();
std::string productHomepage();
std::string bugReportAddress();
std::string versionString(bool withDate);

void setProductNames(const char* vendor, const char* product, const char* edition);
void setVersionInfo(const char* fullVersion, const char* shortVersion, const char* buildDate,
                    const char* variant, const char* tag);
void setWebAddresses(const char* homepage, const char* bugReport);

}  // namespace vesk
