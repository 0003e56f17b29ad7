// The program's application object: reads the command line, builds the devices, the organ, the
// transport and the main window in a fixed order, tears them down in the reverse order, and
// answers JACK session requests with a copy of the preferences and the line that restarts it.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <string>

#include "standalone/jack_session.h"

namespace vesk {

class AudioAndMidiDeviceManager;
class BrovaneJucePlugin;
class PersistentConfig;
class ProgramServices;
class StandaloneGUI;
class Transport;

// The command-line arguments still unhandled; each option is removed once handled.
class CommandLineArguments {
 public:
  explicit CommandLineArguments(const juce::StringArray& arguments) : args_(arguments) {}

  // Removes `option` and tells whether it was there.
  bool take(const juce::String& option);
  // `option` with the argument that follows it (one not starting with "--"): both are removed
  // and the argument is given back. Without one, a warning on stderr and only the option is
  // removed. Empty when the option is absent or has no argument.
  juce::String takeWithArgument(const juce::String& option);
  // Warns about every "--" argument left before an exact "--".
  void warnUnused() const;

  const juce::StringArray& remaining() const { return args_; }

 private:
  juce::StringArray args_;
};

class BrovaneApplication : public juce::JUCEApplication {
 public:
  static constexpr const char* kName = "Sorvanta Ember";
  static constexpr const char* kVersion = "1.0.0/20171215";
  static constexpr const char* kSessionPrefs = "Sorvata.prefs";

  BrovaneApplication();
  ~BrovaneApplication() override;

  const juce::String getApplicationName() override { return kName; }
  const juce::String getApplicationVersion() override { return "0"; }
  bool moreThanOneInstanceAllowed() override { return true; }
  void initialise(const juce::String& commandLine) override;
  void shutdown() override;
  void anotherInstanceStarted(const juce::String&) override {}
  void systemRequestedQuit() override { quit(); }
  void suspended() override {}
  void resumed() override {}
  void unhandledException(const std::exception*, const juce::String&, int) override {}
  void memoryWarningReceived() override {}
  juce::ApplicationCommandTarget* getNextCommandTarget() override;

  // Message thread: fills the reply's command line, stores a copy of the preferences in the
  // session folder, and quits when asked to.
  void saveJackSession(JackSessionEvent& event);

  static void printVersion();
  static void printHelp();

  BrovaneJucePlugin* processor() const { return processor_.get(); }
  StandaloneGUI* window() const { return window_.get(); }
  Transport* transport() const { return transport_.get(); }
  AudioAndMidiDeviceManager* deviceManager() const { return deviceManager_.get(); }

 private:
  void loadStartupFiles(CommandLineArguments& args);
  void restoreJackSession(const juce::String& sessionFolder);

  std::unique_ptr<BrovaneJucePlugin> processor_;
  std::unique_ptr<StandaloneGUI> window_;
  std::unique_ptr<ProgramServices> services_;
  std::unique_ptr<Transport> transport_;
  std::unique_ptr<AudioAndMidiDeviceManager> deviceManager_;
  PersistentConfig* config_ = nullptr;
  bool resourcesAcquired_ = false;
};

juce::JUCEApplicationBase* createBrovaneApplication();

// The session handler the JACK device calls on the message thread.
void jackSessionCallback(JackSessionEvent& event);

}  // namespace vesk
