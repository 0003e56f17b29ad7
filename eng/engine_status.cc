/*
 * Carries levels, load, keys and stops from the audio thread to a reader through three records
 * whose indices change hands by atomic exchange, so a record has one holder at a time. read()
 * offers an emptied, ready-shaped record in freshRecord_; beginPublish() takes back the unread
 * publication or, failing that, the fresh record, and endPublish() puts it in publishedRecord_.
 * read() also folds the newest publication into the EngineStatus and returns that record to the
 * free list. Until read() has run once, the writer gets no record.
 */
#include "eng/engine_status.h"

#include <algorithm>

#include "bas/error.h"
#include "eng/modeled_organ.h"
#include "eng/param.h"

namespace vesk {

namespace {

// The exchange's checks are numbered in the engine's header, which owns the exchange.
constexpr const char* kEngineStatusFile = "eng/engine_status.cc";

}  // namespace

void EngineStatus::reset() {
  keys.clear();
  stops.clear();
  noteToKey.assign(128, -1);
  soundingPipes = 0;
  modelPending = modelReady = modelSpare = realtime = 0;
  spare24 = 0;
  counters[0] = counters[1] = counters[2] = 0;
  channels = 0;
  engineTime = 0.0;
  processingSeconds = 0.0;
  load = Load{};
}

// Resizing keeps the values already present, so entries of an earlier organ survive here unless
// reset() ran before.
void EngineStatus::resizeForOrgan(EngineStatus& out, const Param& params,
                                  const ModeledOrgan& organ) {
  const size_t keyboards = organ.keyCount.size();
  out.keys.resize(keyboards);
  for (size_t k = 0; k < keyboards; ++k) out.keys[k].resize(organ.keyCount[k], 0u);
  const auto& layout = params.organ.keyboards;
  out.stops.resize(layout.size());
  for (size_t k = 0; k < layout.size(); ++k) out.stops[k].resize(layout[k].stops.size(), false);
  out.noteToKey.resize(128, -1);
  if (keyboards > 0 && !layout.empty()) {
    const std::vector<float>& notes = layout[0].notes;
    for (size_t i = 0; i < organ.keyCount[0] && i < notes.size(); ++i) {
      // The fraction is cut off below, so 60.0 and 60.5 both select entry 60. When two keys share
      // a note, the later one stays.
      const float note = notes[i];
      // Notes outside the MIDI range come from a bad archive: they map nothing.
      if (note >= 0.0f && note < 128.0f)
        out.noteToKey[static_cast<size_t>(note)] = static_cast<int32_t>(i);
    }
  }
  out.channels = static_cast<int32_t>(params.output.final_nb_channels);
}

void EngineStatusRecord::reset() {
  engineTime = 0.0;
  processingSeconds = 0.0;
  realtime = 0;
  frames = 0;
  peak = 0.0f;
  std::fill(std::begin(channelPeak), std::end(channelPeak), 0.0f);
  minLimiterGain = 1.0f;
  load = LoadRecord{};
  keys.clear();
  stops.clear();
  soundingPipes = 0;
}

void EngineStatusRecord::addLevels(uint32_t chunkFrames, float chunkPeak,
                                   const float* chunkChannelPeak, float chunkMinGain) {
  if (chunkFrames == 0) return;
  peak = std::max(peak, chunkPeak);
  minLimiterGain = std::min(minLimiterGain, chunkMinGain);
  for (int c = 0; c < 4; ++c) channelPeak[c] = std::max(channelPeak[c], chunkChannelPeak[c]);
  frames += chunkFrames;
}

EngineStatusExchange::EngineStatusExchange() : freeList_{0, 1, 2} {}

// Records parked in the two shared words count as returned; one still held between beginPublish()
// and endPublish() does not, and fails the check. Sorting is needed because read() shuffles the
// list.
EngineStatusExchange::~EngineStatusExchange() {
  for (std::atomic<int32_t>* word : {&freshRecord_, &publishedRecord_}) {
    const int32_t r = word->load();
    if (r != kNoRecord) freeList_.push_back(r);
  }
  std::sort(freeList_.begin(), freeList_.end());
  if (freeList_ != std::vector<int32_t>{0, 1, 2}) internalError(kEngineStatusFile, 183);
}

EngineStatusRecord* EngineStatusExchange::beginPublish() {
  // The unread publication comes first, so that its levels keep accumulating instead of being
  // replaced by a newer record.
  int32_t w = publishedRecord_.exchange(kNoRecord);
  if (w == kNoRecord) w = freshRecord_.exchange(kNoRecord);
  writerRecord_ = w;
  return w == kNoRecord ? nullptr : &records_[w];
}

void EngineStatusExchange::endPublish() {
  if (writerRecord_ == kNoRecord) return;
  // The old value can be ignored: beginPublish() left this word empty and the reader never stores
  // a record in it.
  publishedRecord_.exchange(writerRecord_);
  writerRecord_ = kNoRecord;
}

void EngineStatusExchange::read(EngineStatus& out) {
  if (freeList_.empty()) internalError(kEngineStatusFile, 146);
  // The writer side and freshRecord_ hold at most one record each between reads, which leaves at
  // least one here.
  const int32_t h = freeList_.front();
  freeList_.front() = freeList_.back();
  freeList_.pop_back();
  if (h == kNoRecord) internalError(kEngineStatusFile, 171);
  handRecord_ = h;

  // Shaped like the reader's status, so that the writer never allocates.
  EngineStatusRecord& fresh = records_[h];
  fresh.reset();
  fresh.keys.resize(out.keys.size());
  for (size_t k = 0; k < out.keys.size(); ++k) fresh.keys[k].assign(out.keys[k].size(), 0u);
  fresh.stops.resize(out.stops.size());
  for (size_t k = 0; k < out.stops.size(); ++k) fresh.stops[k].assign(out.stops[k].size(), false);

  // The fresh record goes out before the publication is taken. In the other order the writer could
  // find both words empty for a chunk. An older fresh record that was never claimed comes back as
  // v.
  const int32_t v = freshRecord_.exchange(h);
  handRecord_ = kNoRecord;
  if (v != kNoRecord) {
    if (v == h) internalError(kEngineStatusFile, 160);
    freeList_.push_back(v);
  }

  const int32_t p = publishedRecord_.exchange(kNoRecord);
  if (p == kNoRecord) return;
  mergeRecord_ = p;
  const EngineStatusRecord& r = records_[p];
  EngineStatus::Levels& lv = out.levels;
  // Levels are folded into what the user interface has not emptied yet, whereas the times below
  // are simply overwritten.
  if (r.frames != 0) {
    lv.peak = std::max(lv.peak, r.peak);
    lv.minLimiterGain = std::min(lv.minLimiterGain, r.minLimiterGain);
    for (int c = 0; c < 4; ++c) lv.channelPeak[c] = std::max(lv.channelPeak[c], r.channelPeak[c]);
    lv.frames += static_cast<int32_t>(r.frames);
  }
  out.engineTime = r.engineTime;
  out.processingSeconds = r.processingSeconds;
  out.realtime = r.realtime;
  if (r.load.frames != 0) {
    LoadRecord merged{static_cast<uint32_t>(out.load.frames), out.load.minimum, out.load.maximum};
    merged.merge(r.load);
    out.load.frames = static_cast<int32_t>(merged.frames);
    out.load.minimum = merged.minimum;
    out.load.maximum = merged.maximum;
  }
  // A record shaped before an organ change may not match; keyboards of another size keep their old
  // words.
  if (out.keys.size() == r.keys.size()) {
    for (size_t k = 0; k < r.keys.size(); ++k) {
      if (out.keys[k].size() != r.keys[k].size()) continue;
      for (size_t j = 0; j < r.keys[k].size(); ++j) {
        const uint32_t pw = r.keys[k][j];
        // The low 29 bits come from the record, the owner bits stay, and the record's bit 31 moves
        // to bit 29: 0x80000005 merged into 0x40000000 gives 0x60000005.
        uint32_t w = (pw & 0x1FFFFFFFu) | (out.keys[k][j] & EngineStatus::kOwnerBits);
        if (pw & 0x80000000u) w |= EngineStatus::kKeyActiveNow;
        out.keys[k][j] = w;
      }
    }
  }
  for (size_t k = 0; k < r.stops.size() && k < out.stops.size(); ++k)
    if (out.stops[k].size() == r.stops[k].size()) out.stops[k] = r.stops[k];
  out.soundingPipes = static_cast<int32_t>(r.soundingPipes);
  freeList_.push_back(p);
  mergeRecord_ = kNoRecord;
}

}  // namespace vesk
