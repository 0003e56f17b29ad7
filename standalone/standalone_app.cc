/*
 * Runs the program from start to end. Initialising handles the command line first, then builds
 * preferences, devices, processor, services, transport and window, each from pointers or
 * references to those before it; shutdown disconnects the devices and lets go of the objects so
 * that users go before what they use. Requests to quit that come as signals pass through a pipe to
 * the message loop. A JACK session goes the other way: the callback finds the running application,
 * which writes a copy of the preferences that a later start reads back before the devices are set
 * up.
 */
#include "standalone/standalone_app.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

#include "bas/debug_utils.h"
#include "bas/env.h"
#include "bas/error.h"
#include "bas/mac_system.h"
#include "bas/path.h"
#include "bas/string_utils.h"
#include "bas/user_folders.h"
#include "eng/presources.h"
#include "eng/runtime_context.h"
#include "eng/user_folder_manager.h"
#include "plugin/brovane_juce_plugin.h"
#include "plugin/brovane_ui_manager.h"
#include "plugin/embedded_resources.h"
#include "plugin/gui_utils.h"
#include "plugin/juce_text.h"
#include "plugin/persistent_config.h"
#include "plugin/preference_values.h"
#include "plugin/ui_res.h"
#include "standalone/device_manager.h"
#include "standalone/jack_audio_device.h"
#include "standalone/playlist_manager.h"
#include "standalone/program_services.h"
#include "standalone/sequence_document.h"
#include "standalone/standalone_gui.h"
#include "standalone/transport.h"

namespace vesk {

namespace {

constexpr const char* kHomePage = "https://sorvanta.example";
constexpr const char* kLastMidiFile = "<:last_midi_file:>";

void writeOut(const juce::String& text) { std::fputs(text.toRawUTF8(), stdout); }
void writeErr(const juce::String& text) { std::fputs(text.toRawUTF8(), stderr); }

#if defined(__linux__)
// The system asks a program to end with SIGTERM (logout, shutdown, a service manager) and
// SIGHUP (its terminal went away). Either ends it as an interrupt from the keyboard does: the
// quit runs on the message thread, so the running take is archived and the preferences are
// saved. The handler can only write to a pipe; the message loop watches the other end.
int quitPipe[2] = {-1, -1};

// Runs in signal context, where few calls are allowed; write is one of them. It can change errno,
// which the interrupted code may be about to read, so the old value is put back. A full pipe loses
// the byte without harm, since the bytes already waiting cause the quit.
extern "C" void onQuitSignal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = ::write(quitPipe[1], &byte, 1);
  errno = saved;
}

// A second call returns at once, because the pipe already exists. If the pipe cannot be made, no
// handler is installed and the signals keep their earlier action.
void quitOnSystemRequests() {
  if (quitPipe[0] >= 0) return;
  // Non-blocking matters at both ends: the handler must not stall on a full pipe, and the reading
  // loop below ends when the pipe is empty. Close-on-exec keeps both ends out of programs started
  // from here.
  if (pipe2(quitPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    quitPipe[0] = quitPipe[1] = -1;
    return;
  }
  juce::LinuxEventLoop::registerFdCallback(quitPipe[0], [](int fd) {
    // The pipe is emptied before quitting, so several signals in a row are answered by one quit
    // and the loop is not woken again for the same bytes.
    char bytes[64];
    while (::read(fd, bytes, sizeof bytes) > 0) {
    }
    juce::JUCEApplicationBase::quit();
  });
  struct sigaction action {};
  action.sa_handler = onQuitSignal;
  sigemptyset(&action.sa_mask);
  // System calls that support it resume after the handler instead of failing with EINTR.
  action.sa_flags = SA_RESTART;
  for (const int sig : {SIGTERM, SIGHUP}) {
    struct sigaction inherited {};
    // A program started to outlive its terminal (nohup) keeps ignoring the hang-up.
    if (sig == SIGHUP && sigaction(sig, nullptr, &inherited) == 0 &&
        inherited.sa_handler == SIG_IGN)
      continue;
    sigaction(sig, &action, nullptr);
  }
}

void stopQuitOnSystemRequests() {
  // The handlers stay: a late request only writes into the pipe nobody reads any more.
  if (quitPipe[0] >= 0) juce::LinuxEventLoop::unregisterFdCallback(quitPipe[0]);
}
#else
void quitOnSystemRequests() {}
void stopQuitOnSystemRequests() {}
#endif

}  // namespace

// ---------------------------------------------------------------------------------------------

bool CommandLineArguments::take(const juce::String& option) {
  // The match is exact and removes the first occurrence; an option given twice stays in the list
  // once.
  const int i = args_.indexOf(option);
  if (i < 0) return false;
  args_.remove(i);
  return true;
}

// For example, "--param a.txt --quiet" gives "a.txt" and leaves "--quiet", while "--param --quiet"
// warns, gives an empty string and also leaves "--quiet", because an argument starting with "--"
// counts as the next option.
juce::String CommandLineArguments::takeWithArgument(const juce::String& option) {
  const int i = args_.indexOf(option);
  if (i < 0) return {};
  if (i + 1 < args_.size() && !args_[i + 1].startsWith("--")) {
    const juce::String value = args_[i + 1];
    args_.removeRange(i, 2);
    return value;
  }
  writeErr("Warning: argument for option " + option + " is missing.\n");
  args_.remove(i);
  return {};
}

void CommandLineArguments::warnUnused() const {
  for (const juce::String& a : args_) {
    if (a == "--") break;
    if (a.startsWith("--")) writeErr("Warning: this command-line options had no effect: " + a + "\n");
  }
}

// ---------------------------------------------------------------------------------------------

BrovaneApplication::BrovaneApplication() = default;
BrovaneApplication::~BrovaneApplication() = default;

void BrovaneApplication::printVersion() {
  writeOut(juce::String(kName) + " version " + kVersion + " -- " + kHomePage + "\n");
  writeOut("Copyright (c) 2017 Velmora. Free software under the GNU GPL version 3.\n");
}

void BrovaneApplication::printHelp() {
  printVersion();
  writeOut("Options from command-line:\n");
  writeOut(" --help            : show this help, and quit\n");
  writeOut(" --version         : show current version number and date, and quit\n");
}

// The order here is a chain of needs. Options that end the program come before anything is built,
// the display is checked before the first window, preferences are opened before the devices that
// are set up from them, and the window comes last because it takes pointers to the processor,
// devices, transport and services.
void BrovaneApplication::initialise(const juce::String&) {
  initBaseLibrary();
  setWrapperKind(kWrapperStandalone);

  CommandLineArguments args(getCommandLineParameterArray());
  if (args.take("--help")) {
    printHelp();
    std::fflush(stdout);
    std::_Exit(0);  // nothing has been made yet that would need tearing down
  }
  if (args.take("--version")) {
    printVersion();
    std::fflush(stdout);
    std::_Exit(0);
  }
  // Accepted without effect; taking it out keeps warnUnused from reporting it.
  args.take("--quiet");

  quitOnSystemRequests();
  // Warnings raised from here on wait until releaseWarningsAfterStart runs at the end.
  holdWarningsUntilStarted();
  UIRes::createInstance();
#if defined(__APPLE__)
  useBundleResources();  // the bundle carries the container as a file
#else
  useEmbeddedResources();
#endif
  PResources::acquire();
  // Tells shutdown that there is an acquisition to release, since a start can end before this
  // point.
  resourcesAcquired_ = true;

  // Three cases follow. A file given with --param is used and marked as named by the user. Without
  // one, a "param.dat" among the resources leaves the path empty and the processor is built
  // without a file. Failing both, the path is param.txt in the configuration folder, marked as the
  // default.
  std::string paramFile = args.takeWithArgument("--param").toStdString();
  const bool namedParamFile = !paramFile.empty();
  if (!namedParamFile && !PResources::get().has("param.dat"))
    paramFile = Path(ConfigFolder, "Velmora", "param.txt", true).str();

  if (args.take("--check-malloc")) setMallocGuard(true);

  // A restarted JACK session: the client rejoins under its id with the session's devices.
  const juce::String sessionUuid = args.takeWithArgument("--jack-uuid");
  const juce::String sessionFolder = args.takeWithArgument("--jack-session");

  args.warnUnused();

  // Everything below opens windows; without a display the framework could only fail later.
  if (!hasDisplay()) {
    const char* display = std::getenv("DISPLAY");
    writeErr(juce::String(kName) + ": no display to show the window on (DISPLAY " +
             (display != nullptr && *display != '\0' ? "is " + juce::String(display) : "is not set") +
             ").\n");
    std::fflush(stderr);
    std::_Exit(1);
  }

  config_ = openPersistentConfig("", false);
  // The cast selects the overload that takes XML; a null element stores an empty value under the
  // key.
  config_->getPropertiesFile().setValue("ColouredKeys",
                                        static_cast<const juce::XmlElement*>(nullptr));
  // Must come before the device manager is initialised, because it overwrites the device settings
  // in the configuration that init is given.
  if (sessionFolder.isNotEmpty()) restoreJackSession(sessionFolder);
  jackSessionUuid = sessionUuid;
  jackSessionHandler = &jackSessionCallback;

  deviceManager_ = std::make_unique<AudioAndMidiDeviceManager>();
  deviceManager_->init(*config_, false);

  // Set before the processor is made, so that the UI manager the processor hands out can be the
  // standalone one, which the cast below looks for.
  setUIManagerFactory(&BrovaneUIManager::create);
  if (paramFile.empty())
    processor_ = std::make_unique<BrovaneJucePlugin>();
  else
    processor_ = std::make_unique<BrovaneJucePlugin>(
        paramFile, namedParamFile ? BrovaneJucePlugin::ParamFileSource::kNamedByUser
                                  : BrovaneJucePlugin::ParamFileSource::kDefault);

  auto* ui = dynamic_cast<BrovaneUIManager*>(processor_->getUIManager());
  if (ui != nullptr && ui->getCommandManager() != nullptr)
    ui->getCommandManager()->setFirstCommandTarget(this);

  // The transport keeps company with three earlier objects, so the services must exist before it,
  // and the startup files can be loaded only once the transport has brought its playlist and
  // document.
  services_ = std::make_unique<ProgramServices>(*config_, ui);
  transport_ = std::make_unique<Transport>(*processor_, deviceManager_.get(), *services_);
  transport_->connectToDevices(true);

  loadStartupFiles(args);

  window_ = std::make_unique<StandaloneGUI>(kName, processor_.get(), deviceManager_.get(),
                                            transport_.get(), services_.get());
  window_->setCentreRelative(0.5f, 0.5f);
  window_->setVisible(true);
  // The warnings of the start open now, after the window, so that they lie in front of it.
  juce::MessageManager::callAsync([] { releaseWarningsAfterStart(); });
#if defined(__APPLE__)
  // Started from a terminal, the window would open behind it.
  if (isatty(STDOUT_FILENO)) activateApplication();
#endif
}

// Fills the playlist and the document from the "DefaultMidi" preference, which holds either a file
// path or the marker for the last playlist. With an empty preference nothing is loaded. A load
// error is printed rather than shown, and does not stop the start.
void BrovaneApplication::loadStartupFiles(CommandLineArguments& args) {
  juce::PropertiesFile& prefs = config_->getPropertiesFile();
  juce::String value = prefs.getValue("DefaultMidi", "");
  int index = 0;
  if (value == kLastMidiFile) {
    index = preferenceInt(prefs, "PlaylistIndex", 0);
    UserFolderManager::acquire();
    // The path is copied into a string of its own, so it stays valid after the folder manager is
    // released.
    value = juce::String::fromUTF8(
        Path(UserFolderManager::get().getFolder(UserFolderManager::kUserFolder), "playlist.m3u",
             true)
            .str()
            .c_str());
    UserFolderManager::release();
  }
  if (value.isEmpty()) return;
  const juce::StringArray files(value);

  double duration = -1;
  const juce::String seconds = args.takeWithArgument("--max-duration");
  if (seconds.isNotEmpty()) duration = toDouble(seconds.toStdString());

  PlaylistManager& playlist = *transport_->playlist;
  const juce::String error = playlist.load(files, false, -1);
  // Index 0 needs no selecting, and an index from an older, longer list is ignored: with five
  // entries, 4 is selected and 5 is not. The sign is tested before the cast, because a negative
  // number would turn into a huge unsigned one.
  if (index != 0 && error.isEmpty() && index > 0 &&
      static_cast<uint64_t>(index) < playlist.entryCount()) {
    playlist.setCurrentIndex(static_cast<uint64_t>(index));
    playlist.loadCurrent();
  }
  SequenceDocument& document = *transport_->document;
  // toDouble gives NaN for text that is not a number, which is not above 0.
  if (duration > 0) document.truncateAt(duration);
  // Comes after loading and truncating, so that the user's first undo does not reach back into the
  // start.
  document.clearUndoHistory();
  document.commit(true);
  if (error.isNotEmpty()) writeErr(files[0] + ": " + error + "\n");
}

// Copies just the audio and MIDI device settings from the session's file into the live
// preferences. A key missing from the copy leaves the live value as it is, and so does a missing
// file, after a warning.
void BrovaneApplication::restoreJackSession(const juce::String& sessionFolder) {
  const juce::File copy = juce::File(sessionFolder).getChildFile(kSessionPrefs);
  if (!copy.existsAsFile()) {
    writeErr("JACK session: no " + juce::String(kSessionPrefs) + " in " + sessionFolder +
             ", the saved devices are used.\n");
    return;
  }
  juce::PropertiesFile::Options options;
  // A negative delay turns off JUCE's timed saving; this object is only read from.
  options.millisecondsBeforeSaving = -1;
  options.storageFormat = juce::PropertiesFile::storeAsXML;
  juce::PropertiesFile saved(copy, options);
  juce::PropertiesFile& live = config_->getPropertiesFile();
  for (const char* key : {"audio-setup", "midi-setup"})
    if (saved.containsKey(key)) live.setValue(key, saved.getValue(key));
}

// Copes with a start that ended early, hence the null checks. The devices are disconnected first,
// so that they no longer call into objects about to go, and their state is saved while the
// configuration is still held. The window goes before the transport, services and processor it
// points to, and the configuration goes last.
void BrovaneApplication::shutdown() {
  stopQuitOnSystemRequests();
  if (transport_ != nullptr) transport_->connectToDevices(false);
  if (deviceManager_ != nullptr && config_ != nullptr) deviceManager_->saveState(*config_);
  window_.reset();
  transport_.reset();
  services_.reset();
  processor_.reset();
  deviceManager_.reset();
  jackSessionHandler = nullptr;
  if (resourcesAcquired_) PResources::release();
  // Keeps a second call from releasing the resources twice.
  resourcesAcquired_ = false;
  if (config_ != nullptr) config_->release();
  config_ = nullptr;
}

// Commands go to the window once it exists, before that to the UI manager's own target, and
// without a processor to nobody.
juce::ApplicationCommandTarget* BrovaneApplication::getNextCommandTarget() {
  if (window_ != nullptr) return window_.get();
  if (processor_ != nullptr)
    if (auto* ui = dynamic_cast<BrovaneUIManager*>(processor_->getUIManager()))
      return ui->getCommandTarget();
  return nullptr;
}

void BrovaneApplication::saveJackSession(JackSessionEvent& event) {
  // Filled in before anything can fail or return, so the reply carries the restart line even when
  // the preferences cannot be stored.
  event.commandLine = jackRestartCommand(Path(ProgramFile).str(true), event.clientUuid);
  if (config_ == nullptr) return;
  sigslot::emitLock(nullptr);
  // Emitted before the copy is made, so whatever the listeners write into the preferences is part
  // of it.
  config_->changed.emit();
  sigslot::emitUnlock(nullptr);

  const juce::String folder = textFromBytes(event.sessionFolder);
  // JUCE's File expects a full path; a relative one would depend on the current directory.
  if (!juce::File::isAbsolutePath(folder)) {
    writeErr("JACK session: the session folder \"" + folder + "\" is not a full path; nothing saved.\n");
  } else {
    juce::PropertiesFile::Options options;
    options.millisecondsBeforeSaving = -1;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    juce::PropertiesFile copy(juce::File(folder).getChildFile(kSessionPrefs), options);
    copy.addAllPropertiesFrom(config_->getPropertiesFile());
    // The lists of recent files stay out of the session's copy; restoring does not read them.
    for (const char* key : {"RecentScl", "RecentKbm", "RecentMidi"}) copy.removeValue(key);
    if (!copy.save())
      writeErr("JACK session: could not write " + copy.getFile().getFullPathName() + "\n");
  }
  // Comes after the copy, and happens also when the copy could not be written.
  if (event.quit) quit();
}

juce::JUCEApplicationBase* createBrovaneApplication() { return new BrovaneApplication; }

void jackSessionCallback(JackSessionEvent& event) {
  auto* app = dynamic_cast<BrovaneApplication*>(juce::JUCEApplication::getInstance());
  if (app == nullptr) internalError("standalone/standalone_app.cc", 462);
  app->saveJackSession(event);
}

}  // namespace vesk
