// The form the instrument runs in (standalone program, engine only, plug-in formats), set once
// at start-up before anything reads it, and a second process-wide context flag.
#pragma once

#include <cstdint>

namespace vesk {

enum WrapperKind : int32_t {
  kWrapperVst = 0,
  kWrapperVst3 = 1,
  kWrapperAu = 2,
  kWrapperAuv3 = 3,
  kWrapperRtas = 4,
  kWrapperAax = 5,
  kWrapperDssi = 6,
  kWrapperLv2 = 7,
  kWrapperStandalone = 8,
  kWrapperEngine = 9,
  kWrapperUnset = 10,
};

// Reading the kind while it is unset is an internal error.
int32_t getWrapperKind();
bool isWrapperKindUnset();
// The unset value is refused.
void setWrapperKind(int32_t kind);
// "vst" ... "eng"; "???" for 10 and above.
const char* wrapperKindName(uint32_t kind);
uint8_t* runtimeContextFlag();

}  // namespace vesk
