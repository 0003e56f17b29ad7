#include "plugin/persistent_config.h"

#include "bas/env.h"
#include "bas/error.h"
#include "bas/path.h"
#include "bas/user_folders.h"
#include "plugin/juce_text.h"
#include "plugin/outside_xml.h"

namespace vesk {

namespace {

PersistentConfig* instance = nullptr;  // under the global mutex

// The framework saves silently on its timer; a failure there is reported once per streak,
// and the pending changes stay for the next attempt.
class PreferencesFile : public juce::PropertiesFile {
 public:
  using juce::PropertiesFile::PropertiesFile;

 private:
  void timerCallback() override {
    const bool saved = saveIfNeeded();
    if (!saved && !failing_) {
      warning("prfS", "could not save the preferences to %s",
              getFile().getFullPathName().toRawUTF8());
    }
    failing_ = !saved;
  }
  bool failing_ = false;
};

juce::PropertiesFile::Options fileOptions(bool readOnly) {
  juce::PropertiesFile::Options o;
  o.millisecondsBeforeSaving = PersistentConfig::kMillisecondsBeforeSaving;
  o.storageFormat = juce::PropertiesFile::storeAsXML;
  o.doNotSave = readOnly;
  return o;
}

}  // namespace

PersistentConfig* openPersistentConfig(const std::string& name, bool discardOnRelease) {
  PersistentConfig::Options options;
  if (!name.empty()) {
    Path path(name, true);
    path.makeAbsolute();
    options.fileName = textFromBytes(path.str());
  } else {
    options.fileName = "Velmora/Sorvanta Ember10.prefs";
  }
  options.discardOnRelease = discardOnRelease;
  return PersistentConfig::acquire(&options);
}

PersistentConfig* PersistentConfig::acquire(const Options* options) {
  MutexLock lock(globalMutex());
  if (instance == nullptr) {
    if (options == nullptr) internalError("plugin/persistent_config.cc", 15);
    instance = new PersistentConfig(*options);
  }
  MutexLock own(instance->mutex_);
  ++instance->refCount_;
  return instance;
}

PersistentConfig::PersistentConfig(const Options& options)
    : fileName_(options.fileName),
      legacyNames_(options.legacyNames),
      discardOnRelease_(options.discardOnRelease) {
  // The vendor name is usually still empty here, so the folder is the configuration folder.
  const Path folder(ConfigFolder, vendorName(), false);
  const juce::File dir(textFromBytes(folder.str()));
  const juce::File file = dir.getChildFile(fileName_);
  if (file.existsAsFile()) {
    legacySource_ = file;
  } else {
    for (const juce::String& legacy : legacyNames_) {
      const juce::File candidate = dir.getChildFile(legacy);
      if (candidate.existsAsFile() && !outsideXmlFileRefused(candidate)) legacySource_ = candidate;
    }
  }
  // XML the parser cannot take safely makes the file damaged before it is ever opened.
  if (file.existsAsFile() && outsideXmlFileRefused(file)) {
    setAsideUnreadable(file);
  } else {
    properties_ = std::make_unique<PreferencesFile>(file, fileOptions(false));
    if (!properties_->isValidFile()) setAsideUnreadable(file);
  }
  if (legacySource_ != juce::File() && legacySource_ != file) {
    juce::PropertiesFile legacy(legacySource_, fileOptions(true));
    properties_->addAllPropertiesFrom(legacy);
  }
}

// The user's file is never overwritten with defaults: it is renamed beside itself, or, when
// that fails, left alone and nothing is saved over it in this run. Without properties yet,
// the file was refused unparsed and is not opened now either.
void PersistentConfig::setAsideUnreadable(const juce::File& file) {
  const bool parsed = properties_ != nullptr;
  juce::File backup(file.getFullPathName() + ".bad");
  for (int n = 2; backup.exists() && n < 1000; ++n)
    backup = juce::File(file.getFullPathName() + ".bad-" + juce::String(n));
  if (!backup.exists() && file.moveFileTo(backup)) {
    warning("prfB", "preferences file %s is not readable; kept as %s, starting from defaults",
            file.getFullPathName().toRawUTF8(), backup.getFullPathName().toRawUTF8());
    if (parsed)
      properties_->reload();
    else
      properties_ = std::make_unique<PreferencesFile>(file, fileOptions(false));
  } else {
    warning("prfB",
            "preferences file %s is not readable and could not be set aside; starting from "
            "defaults, changes will not be saved",
            file.getFullPathName().toRawUTF8());
    properties_ = std::make_unique<PreferencesFile>(parsed ? file : juce::File(),
                                                    fileOptions(true));
    properties_->clear();
    saveRefused_ = true;
  }
}

void PersistentConfig::release() {
  // The global mutex first, as in acquire: no acquire can revive the count once it is 0.
  MutexLock lock(globalMutex());
  {
    MutexLock own(mutex_);
    if (--refCount_ != 0) return;
  }
  if (this != instance) internalError("plugin/persistent_config.cc", 36);
  instance = nullptr;
  if (discardOnRelease_ || saveRefused_) {
    properties_->setNeedsToBeSaved(false);
  } else if (!properties_->saveIfNeeded()) {
    warning("prfS", "could not save the preferences to %s",
            properties_->getFile().getFullPathName().toRawUTF8());
    properties_->setNeedsToBeSaved(false);
  }
  delete this;
}

PersistentConfig::~PersistentConfig() {
  properties_.reset();
  checkGuard(kMagic, magic_);
}

juce::PropertiesFile& PersistentConfig::getPropertiesFile() {
  if (!properties_) internalError("plugin/persistent_config.cc", 69);
  return *properties_;
}

}  // namespace vesk
