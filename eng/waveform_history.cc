/*
 * Carries blocks of audio from the audio thread into one ring per stream, and mixes queued chunks
 * into an output block. addStream() builds buffers in the table, publish() hands them over as a
 * list, and once rtUpdate() has adopted that list push() finds a stream in it without the table
 * lock. The shared chunk is the meeting point: push() fills it under a try-lock, collect() empties
 * it into the ring under the same mutex and measures silence.
 */
#include "eng/waveform_history.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace vesk {

namespace {
constexpr const char* kWaveformHistorySource = "eng/waveform_history.cc";
}

WaveformHistoryStream::WaveformHistoryStream(int32_t k, uint32_t nc, uint32_t rate,
                                             uint64_t length)
    : key(k), channels(nc), historyLength(length), sampleRate(rate) {
  // Both chunks get the same room because push() swaps them.
  pending.allocate(nc, WaveformHistory::kChunkFrames);
  pending.frames = 0;
  shared.allocate(nc, WaveformHistory::kChunkFrames);
  shared.frames = 0;
  // The ring starts as zeros from calloc rather than a cleared allocation: a block this large
  // arrives as fresh zero pages, so the ring becomes resident only as it is written, and the
  // engine's rebuild does not spend its time clearing 80 s of audio per channel.
  const size_t floats = static_cast<size_t>(nc) * ((length + 3) / 4 * 4);
  historyStorage_ = std::calloc(floats * sizeof(float) + kHistoryAlignment, 1);
  if (historyStorage_ == nullptr) fatalError("badl", "bad_alloc");
  const uintptr_t at = reinterpret_cast<uintptr_t>(historyStorage_);
  // Rounds up to a multiple of 32, e.g. 0x1010 to 0x1020; the spare bytes in the allocation cover
  // the shift. The unrounded pointer is kept because free() needs it.
  const uintptr_t aligned = (at + kHistoryAlignment - 1) & ~uintptr_t{kHistoryAlignment - 1};
  history.wrap(nc, static_cast<uint32_t>(length), reinterpret_cast<float*>(aligned));
}

WaveformHistoryStream::~WaveformHistoryStream() { std::free(historyStorage_); }

void WaveformHistoryStream::push(const SamplesChunk& chunk) {
  if (frozen || chunk.channels != channels) return;
  const uint32_t cap = WaveformHistory::kChunkFrames;
  if (mutex.tryLock()) {
    // Pending frames are older than the chunk, so they go in first. What does not fit is dropped:
    // with 30000 shared and 2000 pending, a chunk of 1024 would make 33024, above 32768, and is
    // left out.
    if (shared.frames == 0) {
      shared.swap(pending);
    } else if (shared.frames + pending.frames <= cap) {
      shared.append(pending);
    }
    if (static_cast<uint64_t>(shared.frames) + chunk.frames <= cap) shared.append(chunk);
    pending.frames = 0;
    mutex.unlock();
  } else if (static_cast<uint64_t>(pending.frames) + chunk.frames <= cap) {
    pending.append(chunk);
  }
}

void WaveformHistoryStream::writeHistory(const SamplesChunk& src) {
  if (src.channels != channels) internalError(kWaveformHistorySource, 126);
  const uint64_t n = src.frames;
  const uint64_t len = historyLength;
  // A source longer than the ring keeps only its last len frames.
  const uint64_t m = std::min(len, n);
  writePosition = (writePosition + m) % len;
  filled = std::min(len, filled + m);
  if (filled < m) internalError(kWaveformHistorySource, 53);
  // Steps back from the new end to the first frame to write. With len 10, position 8 and 4 frames,
  // the end is 2, the start is 8, and slots 8, 9, 0, 1 are filled.
  const uint64_t start = (writePosition + len - m) % len;
  for (uint32_t c = 0; c < channels; ++c) {
    const float* s = src.channel(c) + (n - m);
    float* d = history.channel(c);
    uint64_t pos = start;
    for (uint64_t i = 0; i < m; ++i) {
      d[pos] = s[i];
      if (++pos == len) pos = 0;
    }
  }
  totalWritten += n;
}

WaveformHistory::WaveformHistory(RtUpdatableManager* manager, uint64_t historyLength)
    : RtUpdatableArray<WaveformHistoryStream>(manager), historyLength_(historyLength) {}

WaveformHistory::~WaveformHistory() {
  MutexLock lock(tableMutex_);
  // Buffers the audio thread never saw go now; published ones go with the array.
  for (auto& entry : table_)
    if (!isPublished(entry.second)) delete entry.second;
  table_.clear();
}

void WaveformHistory::addStream(int32_t key, uint32_t channels, uint32_t sampleRate) {
  MutexLock lock(tableMutex_);
  if (tableMutex_.lockCount() == 0) internalError(kWaveformHistorySource, 153);
  bool frozen = false;
  auto it = table_.find(key);
  if (it != table_.end()) {
    StreamBuffer* old = it->second;
    // An unchanged stream keeps its buffer, and with it the recorded audio.
    if (old->channels == channels && old->historyLength == historyLength_ &&
        old->sampleRate == sampleRate)
      return;
    frozen = old->frozen;
    // A buffer never published has never been seen by the audio thread.
    if (!isPublished(old)) delete old;
  }
  auto* fresh = new StreamBuffer(key, channels, sampleRate, historyLength_);
  fresh->frozen = frozen;
  // A published predecessor leaves only the table here; publish() retires it, as the audio thread
  // may still be using it.
  table_[key] = fresh;
}

void WaveformHistory::publish() {
  MutexLock lock(tableMutex_);
  std::vector<StreamBuffer*> list;
  list.reserve(table_.size());
  // The map's key order makes an unchanged table give an equal list, which publishItems() ignores.
  for (auto& entry : table_) list.push_back(entry.second);
  publishItems(list);
}

WaveformHistory::StreamBuffer* WaveformHistory::stream(int32_t key) {
  MutexLock lock(tableMutex_);
  auto it = table_.find(key);
  return it == table_.end() ? nullptr : it->second;
}

// Needs an adopted list; a block with an unknown key is dropped.
void WaveformHistory::push(int32_t key, const SamplesChunk& chunk) {
  for (StreamBuffer* b : rtList())
    if (b->key == key) {
      b->push(chunk);
      return;
    }
}

void WaveformHistory::mixQueued(SamplesChunk& out) {
  if (!queuePlaying_ && queueConsumed_) return;
  for (uint32_t i = 0; i < out.frames; ++i) {
    queueMutex_.lock();
    // Tested per sample, so a pending chunk cuts off the playing one at once, and a finished chunk
    // without a successor leaves null.
    if (queuePending_ || (queuePlaying_ && queuePosition_ >= queuePlaying_->frames)) {
      SamplesChunk* done = queuePlaying_;
      queuePlaying_ = queuePending_;
      queuePosition_ = 0;
      queuePending_ = nullptr;
      queueConsumed_ = true;
      if (done) {
        if (std::find(queueFree_.begin(), queueFree_.end(), done) != queueFree_.end())
          internalError(kWaveformHistorySource, 34);
        // Staying within capacity keeps the audio thread from allocating.
        if (queueFree_.size() < queueFree_.capacity()) queueFree_.push_back(done);
      }
    }
    queueMutex_.unlock();
    SamplesChunk* p = queuePlaying_;
    if (p && queuePosition_ < p->frames) {
      for (uint32_t c = 0; c < out.channels && c < p->channels; ++c)
        out.channel(c)[i] += p->channel(c)[queuePosition_];
      ++queuePosition_;
    }
  }
}

void WaveformHistory::collect() {
  bool anyFrames = false;
  bool allSilent = true;
  double newest = 0.0;
  {
    MutexLock lock(tableMutex_);
    for (auto& entry : table_) {
      StreamBuffer& b = *entry.second;
      const uint64_t before = b.totalWritten;
      {
        MutexLock bufferLock(b.mutex);
        const bool silent = b.shared.frames == 0 || double(b.shared.peakAbs()) < 0.0001;
        if (!silent) allSilent = false;
        if (b.shared.frames != 0) {
          // silence_ still holds the value from earlier passes. After 4800 silent frames at 48000
          // Hz it is 0.1, so the next silent block is skipped; skipped frames add no time, and a
          // loud stream resets it.
          const bool skip = b.frozen || (autoFreeze_ && silence_ > 0.05f && silent);
          if (!skip) b.writeHistory(b.shared);
          b.shared.frames = 0;
        }
      }
      const uint64_t added = b.totalWritten - before;
      if (added != 0) anyFrames = true;
      // Streams run side by side, so the longest addition counts, not the sum.
      if (b.sampleRate != 0) newest = std::max(newest, double(added) / b.sampleRate);
    }
    if (!table_.empty()) {
      if (allSilent)
        silence_ += static_cast<float>(newest);
      else
        silence_ = 0.0f;
    }
  }
  if (anyFrames) ++updates_;
  // Emitted after the table lock is released, even when no frames arrived.
  updated.emit();
}

}  // namespace vesk
