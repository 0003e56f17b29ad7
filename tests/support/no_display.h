// Pins a test program to "no display" before main, so that a component built anywhere, even
// in a fixture's constructor before any set-up, never reaches an X server another test runs
// (without DISPLAY the framework opens ":0", which another test's Xvfb may hold), and the
// program behaves as it does headless: messages to the error stream, no message boxes.
#pragma once

#include <stdlib.h>

namespace vesk::test {

enum class NamedDisplay {
  kKeep,     // a display named in the environment is used: a test's own X child names one
  kReplace,  // always headless, whatever the environment names
};

// ":-1" is a display no server can hold. Returns true, for use in a namespace-scope constant.
inline bool pinNoDisplay(NamedDisplay named) {
  const char* display = getenv("DISPLAY");
  if (named == NamedDisplay::kReplace || display == nullptr || *display == '\0')
    setenv("DISPLAY", ":-1", 1);
  return true;
}

}  // namespace vesk::test
