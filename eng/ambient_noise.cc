#include "eng/ambient_noise.h"

#include <cstdlib>
#include <utility>

#include "bas/error.h"

namespace vesk {

AmbientNoise::AmbientNoise(RtUpdatableManager* manager) : RtUpdatable(manager) {}

void AmbientNoise::buildData(const NoiseDefinition& settings) {
  auto* data = new Data();
  data->sampleRate = settings.sampleRate;
  data->channels = settings.channels;
  // Seeds come from the unseeded C generator: every build draws fresh ones, and runs with the
  // same number of earlier draws repeat the same noise.
  data->generators.resize(settings.channels);
  for (XorshiftState& g : data->generators) g.seed(static_cast<uint32_t>(std::rand()));
  buildEqualizers(data->equalizer, static_cast<int32_t>(settings.channels), settings.gain,
                  settings.sections, settings.sampleRate);
  setPayload(data);
}

bool AmbientNoise::sameShape(const Data& a, const Data& b) {
  if (a.generators.size() != b.generators.size() || a.channels != b.channels ||
      a.channels == 0 || a.sampleRate != b.sampleRate ||
      a.equalizer.size() != b.equalizer.size())
    return false;
  for (size_t c = 0; c < a.equalizer.size(); ++c) {
    const auto& sa = a.equalizer[c].sections;
    const auto& sb = b.equalizer[c].sections;
    if (sa.size() != sb.size()) return false;
    for (size_t k = 0; k < sa.size(); ++k)
      if (sa[k].type != sb[k].type) return false;
  }
  return true;
}

void AmbientNoise::rtUpdate() {
  auto* fresh = static_cast<Data*>(peekNewPayload());
  if (!fresh) return;
  Data* running = current<Data>();
  // The filters keep their memory across a rebuild of the same shape, so a change of colour
  // makes no click; the new sections are designed at the next block. The generators start
  // from their new seeds.
  if (running && sameShape(*fresh, *running)) {
    for (size_t c = 0; c < fresh->equalizer.size(); ++c) {
      ParametricEqualizer& now = fresh->equalizer[c];
      ParametricEqualizer& old = running->equalizer[c];
      std::swap(now.state, old.state);
      std::swap(now.rows, old.rows);
      now.ramping = true;
      for (size_t k = 0; k < now.sections.size(); ++k) now.sections[k].active = true;
    }
  }
  adoptNewPayload(kAdoptReplace);
}

void AmbientNoise::render(SamplesChunk& chunk) {
  Data* data = current<Data>();
  if (!data) return;
  if (chunk.channels != data->generators.size()) internalError("eng/ambient_noise.cc", 36);
  const uint32_t n = chunk.frames;
  for (uint32_t c = 0; c < chunk.channels; ++c) {
    float* x = chunk.channel(c);
    XorshiftState& g = data->generators[c];
    for (uint32_t i = 0; i < n; ++i)
      x[i] = static_cast<float>(static_cast<double>(g.next()) * (1.0 / 4294967296.0));
  }
  processEqualizers(data->equalizer, chunk.channel(0), chunk.channels, chunk.stride, n,
                    data->sampleRate);
}

}  // namespace vesk
