// The framework's message queue (timers, change messages) for the whole of a test program
// that uses the framework; register it once per program with
// ::testing::AddGlobalTestEnvironment(new vesk::test::JuceEnvironment).
#pragma once

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

namespace vesk::test {

class JuceEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { juce::MessageManager::getInstance(); }
  void TearDown() override {
    juce::DeletedAtShutdown::deleteAll();
    juce::MessageManager::deleteInstance();
  }
};

}  // namespace vesk::test
