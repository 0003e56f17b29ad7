// Runs a JACK device over a client library whose server goes away and whose close then never
// ends (the library is chosen by the test through the loader's path), and says how far it got.
#include <chrono>
#include <cstdio>
#include <memory>

#include "standalone/jack_audio_device.h"

namespace {

class Silence : public juce::AudioIODeviceCallback {
 public:
  void audioDeviceIOCallbackWithContext(const float* const*, int, float* const*, int, int,
                                        const juce::AudioIODeviceCallbackContext&) override {}
  void audioDeviceAboutToStart(juce::AudioIODevice*) override {}
  void audioDeviceStopped() override {}
};

void say(const char* line) {
  std::fputs(line, stdout);
  std::fflush(stdout);
}

}  // namespace

int main() {
  juce::ScopedJuceInitialiser_GUI framework;
  Silence silence;
  auto device = std::make_unique<vesk::JackAudioIODevice>(false, vesk::JackClientSettings());
  if (!device->hasClient() || device->open({}, juce::BigInteger(3), 48000.0, 256).isNotEmpty())
    return 1;
  device->start(&silence);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((device->isOpen() || device->hasClient()) && std::chrono::steady_clock::now() < end)
    juce::MessageManager::getInstance()->runDispatchLoopUntil(5);
  if (!device->isOpen() && !device->hasClient()) say("closed on the notice: not open, no client\n");
  device.reset();
  say("deleted\n");
  auto again = std::make_unique<vesk::JackAudioIODevice>(true, vesk::JackClientSettings());
  say(again->hasClient() ? "a new device while the close hangs: a client\n"
                         : "a new device while the close hangs: no client\n");
  again.reset();
  // A recovery makes one a second for as long as the server is away: none may wait again for
  // the close that hangs, or the recovery holds the message thread for good.
  int clients = 0;
  for (int i = 0; i < 100; ++i)
    clients += vesk::JackAudioIODevice(true, vesk::JackClientSettings()).hasClient() ? 1 : 0;
  say(clients == 0 ? "a hundred more: no client\n" : "a hundred more: a client\n");
  say("done\n");
  return 0;
}
