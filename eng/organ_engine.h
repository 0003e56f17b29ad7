// The real-time engine bound to the organ's own components: keyboard action, pipe generators,
// sound recording, ambient noise, waveform history and the reverb front.
#pragma once

#include "eng/ambient_noise.h"
#include "eng/keyboard_action.h"
#include "eng/modeled_organ.h"
#include "eng/param.h"
#include "eng/pipe_generator.h"
#include "eng/realtime_manager.h"
#include "eng/sound_recording.h"
#include "eng/waveform_history.h"
#include "rev/simple_reverb.h"

namespace vesk {

struct OrganParts {
  using KeyboardAction = vesk::KeyboardAction;
  using PipeGeneratorsManager = vesk::PipeGeneratorsManager;
  using SoundRecording = vesk::SoundRecording;
  using AmbientNoise = vesk::AmbientNoise;
  using WaveformHistory = vesk::WaveformHistory;
  using SimpleReverb = vesk::SimpleReverb;
  using Param = vesk::Param;
  using ModeledOrgan = vesk::ModeledOrgan;
  using PipeRef = vesk::PipeRef;
  using KeyboardLayout = vesk::KeyboardLayout;
  using RecordingSetup = vesk::RecordingSetup;
  using NoiseDefinition = vesk::NoiseDefinition;
  using ReverbSelection = vesk::ReverbSelection;
  static PipeIndices<PipeRadiators> makePipeIndices(const ModeledOrgan& organ) {
    return vesk::makePipeIndices(organ);
  }
};

using OrganEngine = RealTimeOrganEngine<OrganParts>;

}  // namespace vesk
