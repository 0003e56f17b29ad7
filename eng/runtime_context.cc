/*
 * Keeps two process-wide values in plain variables without locks; code that may run before the
 * kind is stored can ask isWrapperKindUnset() first.
 */
#include "eng/runtime_context.h"

#include "bas/error.h"

namespace vesk {

namespace {

// Written once on the main thread at start-up, before other threads exist.
int32_t wrapperKind = kWrapperUnset;
uint8_t contextFlag = 0;

}  // namespace

int32_t getWrapperKind() {
  if (wrapperKind == kWrapperUnset) internalError("eng/runtime_context.cc", 12);
  return wrapperKind;
}

bool isWrapperKindUnset() { return wrapperKind == kWrapperUnset; }

void setWrapperKind(int32_t kind) {
  if (kind == kWrapperUnset) internalError("eng/runtime_context.cc", 12);
  wrapperKind = kind;
}

const char* wrapperKindName(uint32_t kind) {
  static const char* const names[] = {"vst", "vst3", "au",  "auv3", "rtas",
                                      "aax", "dssi", "lv2", "sta",  "eng"};
  return kind < 10 ? names[kind] : "???";
}

// Hands out the variable's own address, so callers read and write it directly.
uint8_t* runtimeContextFlag() { return &contextFlag; }

}  // namespace vesk
