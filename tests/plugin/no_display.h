// Pins the test program to "no display": DISPLAY names a display number that no X server on
// this machine holds, so whatever server another program runs is never reached and the
// console behaves as it does headless (messages to the error stream, no message boxes).
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace vesk::test {

class NoDisplayEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    for (int n = 4000 + static_cast<int>(getpid() % 1000);; ++n) {
      const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
      const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
      if (access(socket.c_str(), F_OK) != 0 && access(lock.c_str(), F_OK) != 0) {
        setenv("DISPLAY", (":" + std::to_string(n)).c_str(), 1);
        return;
      }
    }
  }
};

}  // namespace vesk::test
