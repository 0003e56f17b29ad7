// The program's preferences: one process-wide properties file shared by reference count,
// saved by the framework some time after the last change and by the last release. A file
// that cannot be read is set aside rather than overwritten.
#pragma once

#include <juce_data_structures/juce_data_structures.h>

#include <cstdint>
#include <memory>
#include <string>

#include "bas/mutex.h"
#include "bas/sigslot.h"

namespace vesk {

class PersistentConfig {
 public:
  struct Options {
    juce::String fileName;
    juce::StringArray legacyNames;  // older names to import from when the file is missing
    bool discardOnRelease = false;
  };

  static constexpr uint32_t kMagic = 0x27442acd;
  static constexpr int kMillisecondsBeforeSaving = 30000;

  // The instance with one more reference; the first call needs options (later ones ignore
  // them).
  static PersistentConfig* acquire(const Options* options);
  // One reference less; the last one writes pending changes (unless discarding) and destroys.
  void release();

  juce::PropertiesFile& getPropertiesFile();

  // Emitted before a copy of the preferences is taken, so holders can store their state.
  sigslot::Signal0 changed;

 private:
  explicit PersistentConfig(const Options& options);
  ~PersistentConfig();
  void setAsideUnreadable(const juce::File& file);

  uint32_t magic_ = kMagic;
  juce::File legacySource_;
  std::unique_ptr<juce::PropertiesFile> properties_;
  Mutex mutex_;
  int32_t refCount_ = 0;
  juce::String fileName_;
  juce::StringArray legacyNames_;
  bool discardOnRelease_ = false;
  bool saveRefused_ = false;  // the unreadable file could not be set aside
};

// Opens the preferences: `name` relative to the current folder, or by default
// "Velmora/Sorvanta Ember10.prefs" in the configuration folder.
PersistentConfig* openPersistentConfig(const std::string& name, bool discardOnRelease);

}  // namespace vesk
