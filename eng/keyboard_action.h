// Keyboard action: the state of every key, pedal, coupler and stop of the organ, turning each
// key, pedal, coupler or stop event into the list of pipes to start or stop. Its tables live
// in a payload built off the audio thread; every event runs on the audio thread.
#pragma once

#include <cstdint>
#include <vector>

#include "bas/error.h"
#include "eng/param_io.h"
#include "eng/pipe_generator.h"
#include "eng/rtupdatable.h"

namespace vesk {

// What the keyboard action needs of the organ parameters, read only while building.
struct KeyboardLayout {
  struct Keyboard {
    std::vector<int32_t> notes;  // ascending, consecutive
    uint32_t rankCount = 0;
    int32_t extent = 0;
    std::vector<ParamCoupler> couplers;
    std::vector<ParamStop> stops;
  };
  std::vector<int32_t> channelKeyboard;  // 16 entries, keyboard index or -1
  std::vector<Keyboard> keyboards;
  std::vector<std::vector<bool>> couplerSwitches;
  std::vector<std::vector<bool>> stopSwitches;
};

class KeyboardAction : public RtUpdatable {
 public:
  struct KeyState {
    bool down = false;  // real key pressed / coupled position active
    bool sustained = false;
    bool sostenutoHeld = false;
    bool transitive = false;
    int32_t position = 0;
    int32_t keyboard = 0;
    bool active() const { return down || sustained || sostenutoHeld; }
  };

  struct Coupler {
    ParamCoupler def;
    uint32_t low = 0, high = 0;  // real key positions that drive it
    bool usable = true;          // false when its target keyboard does not exist
  };

  struct Position {
    int32_t keyboard = 0;
    int32_t position = 0;
  };

  struct Data : Payload {
    std::vector<int32_t> lowestNote, highestNote;
    std::vector<int32_t> channelKeyboard;
    std::vector<int32_t> extension;
    std::vector<uint32_t> rankCount;
    std::vector<std::vector<Coupler>> couplers;
    std::vector<std::vector<KeyState>> realKeys, coupledKeys, previousKeys;
    std::vector<std::vector<uint8_t>> couplerSwitches;
    bool sustain = false;
    bool sostenuto = false;
    std::vector<std::vector<ParamStop>> stops;
    std::vector<std::vector<uint8_t>> rankSwitches, stopSwitches;
    // Lives in the payload so that a larger layout never reallocates a list in use.
    std::vector<Position> changes;

    void buildKeyTables(const KeyboardLayout& layout);
    void buildStopTables(const KeyboardLayout& layout);
    void recomputeRankSwitches();
    void releaseKey(KeyState& key);
    void setSostenutoState(bool on);
    void releaseSustain();
    void clearKeys();
    void recomputeCoupledKeys();
    bool sameShape(const Data& o) const;
    bool validCoupled(int32_t k, int64_t c) const {
      return k >= 0 && static_cast<size_t>(k) < coupledKeys.size() && c >= 0 &&
             static_cast<size_t>(c) < coupledKeys[k].size();
    }
    // A key sustained by the pedal is never down at the same time.
    static void checkSustained(const KeyState& key) {
      if (key.down) internalError("eng/keyboard_action.h", 117);
    }
  };

  explicit KeyboardAction(RtUpdatableManager* manager);

  void buildData(const KeyboardLayout& layout);
  void rtUpdate();

  void keyOn(int32_t channel, int32_t note, std::vector<PipeRef>& out);
  void keyOff(int32_t channel, int32_t note, std::vector<PipeRef>& out);
  void allNotesOff(std::vector<PipeRef>& out);
  void setSustain(bool on, std::vector<PipeRef>& out);
  void setSostenuto(bool on, std::vector<PipeRef>& out);
  void releasePedals(std::vector<PipeRef>& out);
  void setCouplerBit(int32_t keyboard, int32_t coupler, bool on, std::vector<PipeRef>& out);
  void setStop(int32_t keyboard, int32_t stop, bool on, std::vector<PipeRef>& out);
  void clearAll();

  uint32_t keyboardCount() const;
  uint32_t keyCount(uint32_t keyboard) const;
  uint32_t stopCount(uint32_t keyboard) const;
  bool isKeyActive(uint32_t keyboard, uint32_t position) const;
  bool isStopOn(uint32_t keyboard, uint32_t stop) const;

 private:
  Data* d() const { return current<Data>(); }
  KeyState* keyOf(int32_t channel, int32_t note) const;
  void collectChangedPipes(std::vector<PipeRef>& out);
};

}  // namespace vesk
