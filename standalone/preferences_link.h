// What the recorder's parts need of the user interface: the program's preferences. The
// user-interface manager provides it; tests use a properties file of their own.
#pragma once

namespace juce {
class PropertiesFile;
}

namespace vesk {

class PreferencesLink {
 public:
  virtual ~PreferencesLink() = default;
  virtual juce::PropertiesFile& getConfig() = 0;
};

}  // namespace vesk
