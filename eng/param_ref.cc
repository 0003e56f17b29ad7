/*
 * Turns parameter paths, arrays of 16-bit ids ended by zero or full length, into text and into
 * values. Ids below kFirstElement index a shared descriptor table, which must be set before such a
 * path is put into text; higher ones are element indices of the descriptor before them. Ordering
 * and reading floats work on the raw ids and need no table.
 */
#include "eng/param_ref.h"

#include <atomic>

#include "bas/error.h"
#include "bas/string_utils.h"
#include "eng/all_user_params.h"

namespace vesk {

namespace {

// Holds only the pointer, so the table must outlive its use here. The release store pairs with the
// acquire load in toText, making entries filled in before the call visible to other threads.
std::atomic<const std::vector<ParamDescriptor>*> descriptorTable{nullptr};

}  // namespace

void setParamDescriptorTable(const std::vector<ParamDescriptor>* table) {
  descriptorTable.store(table, std::memory_order_release);
}

// Lexicographic by id; as zero ends a path, a prefix sorts before its extensions.
int ParamRef::compare(const ParamRef& other) const {
  for (int i = 0; i < kLength; ++i) {
    if (path[i] != other.path[i]) return path[i] < other.path[i] ? -1 : 1;
  }
  return 0;
}

// Appends to both strings without clearing them.
void ParamRef::toText(std::pair<std::string, std::string>& texts, bool display,
                      const std::string& language) const {
  const ParamDescriptor* last = nullptr;
  for (int i = 0; i < kLength && path[i] != 0; ++i) {
    const uint16_t k = path[i];
    if (k >= kFirstElement) {
      if (last == nullptr) internalError("eng/param_ref.cc", 324);
      // With base 1, the id kFirstElement + 2 gives "[3]", or " 3" for display. Consecutive
      // indices share one base, since last stays unchanged.
      const std::string text =
          sformat(display ? " %d" : "[%d]", static_cast<int>(k - kFirstElement) + last->base);
      texts.first += text;
      texts.second += text;
      continue;
    }
    const std::vector<ParamDescriptor>* table = descriptorTable.load(std::memory_order_acquire);
    if (table == nullptr) internalError("eng/param_ref.cc", 2773);
    if (k >= table->size()) internalError("eng/param_ref.cc", 329);
    const ParamDescriptor& d = (*table)[k];
    // Each descriptor must sit at the position equal to its id.
    if (d.id != k) internalError("eng/param_ref.cc", 1568);
    last = &d;
    if (i > 0) {
      const char* separator = display ? " " : ".";
      texts.first += separator;
      texts.second += separator;
    }
    if (!display) {
      texts.first += d.name;
      texts.second += d.altName;
    } else if (language.empty()) {
      texts.first += d.label;
      texts.second += d.altLabel;
    } else {
      const auto it = d.translations.find(language);
      // A missing translation falls back to altLabel, in both texts.
      const std::string& label = it != d.translations.end() ? it->second : d.altLabel;
      texts.first += label;
      texts.second += label;
    }
  }
}

std::string ParamRef::name(uint32_t limit) const {
  std::pair<std::string, std::string> texts;
  toText(texts, false, std::string());
  // The limit decides only between the two forms; the fallback may itself exceed it.
  return texts.second.size() <= limit ? texts.second : texts.first;
}

bool ParamRef::readTopLevelFloat(const ParamRef& ref, AllUserParams& params, float& out) {
  // Held until return, so the value is read under the lock.
  AllUserParams::Lock lock(params, AllUserParams::kPartUser | AllUserParams::kPartPedals);
  const uint16_t id = ref.path[0];
  if (id > 14) {
    warning("3GR5", "bad id %d", id);
    return false;
  }
  // Longer paths are refused before the switch, whatever their first id.
  if (ref.path[1] != 0) return false;
  const MixParams& mix = params.mix();
  const ReverbSettings& reverb = mix.reverb;
  switch (id) {
    case 1: out = params.output().final_sample_rate; return true;
    case 2: out = params.pedals().sustain; return true;
    case 3: out = params.pedals().sostenuto; return true;
    case 4: out = params.pedals().superSostenuto; return true;
    case 5: out = mix.topLevelVolume; return true;
    case 7: out = reverb.rv_duration; return true;
    case 8: out = reverb.P_dB; return true;
    case 9: out = reverb.room_size; return true;
    case 10: out = reverb.predelay; return true;
    case 11: out = reverb.reflections_db; return true;
    case 12: out = reverb.tone_control; return true;
    case 13: out = reverb.envelope_decay_db; return true;
    case 14: out = reverb.resampling_factor; return true;
    default: break;  // 0 (empty path) and 6 (an integer) are not floats
  }
  internalError("eng/param_ref.cc", 515);
}

}  // namespace vesk
