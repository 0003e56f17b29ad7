// Reports what the JACK binding found at load time and what its functions answer, for tests
// that run it with a chosen environment (the library is opened once, before main).
#include <cstdio>
#include <memory>

#include "standalone/jack_audio_device.h"
#include "standalone/jack_binding.h"

int main() {
  std::unique_ptr<juce::AudioIODeviceType> type(vesk::createJackAudioIODeviceType());
  std::printf("present %d, session %d, type %s\n", vesk::jackLibraryPresent,
              vesk::jackSessionApiPresent, type ? "offered" : "none");
  std::fflush(stdout);
  const unsigned first = vesk::jack_get_sample_rate(nullptr);
  const unsigned second = vesk::jack_get_sample_rate(nullptr);
  vesk::jack_status_t status = 12345;
  const bool opened = vesk::jack_client_open("probe", vesk::JackNoStartServer, &status) != nullptr;
  std::printf("rates %u %u, client %d, status %d\n", first, second, opened ? 1 : 0, status);
  return 0;
}
