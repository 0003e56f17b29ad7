// Shared set-up of the interface framework's tests: the framework's GUI runtime for the whole
// program, a resource container packed by the real packer, and image fixtures written by the
// framework's own encoders and by libwebp's.
#pragma once

#include <webp/encode.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "bas/env.h"
#include "eng/presources.h"
#include "plugin/animation_timer.h"
#include "plugin/look_and_feel.h"
#include "plugin/ui_res.h"
#include "tests/support/capture.h"
#include "tests/support/no_display.h"
#include "tests/support/temp_dir.h"

namespace vesk::test {

// The framework's GUI runtime, started by the first test that needs it and shut down after
// the last test of the program.
// A plain pointer: a forked test child that exits must not run the framework's shutdown.
// The tests run without a display unless one is named (an X test's child names its server).
inline const bool kNoDisplayPinned = pinNoDisplay(NamedDisplay::kKeep);

class JuceGuiEnvironment : public ::testing::Environment {
 public:
  static void start() {
    pinNoDisplay(NamedDisplay::kKeep);
    if (gui() == nullptr) gui() = new juce::ScopedJuceInitialiser_GUI();
  }
  void TearDown() override {
    delete gui();
    gui() = nullptr;
  }

 private:
  static juce::ScopedJuceInitialiser_GUI*& gui() {
    static juce::ScopedJuceInitialiser_GUI* instance = nullptr;
    return instance;
  }
};
inline ::testing::Environment* const kJuceGuiEnvironment =
    ::testing::AddGlobalTestEnvironment(new JuceGuiEnvironment);

inline void ensureJuceGui() {
  initBaseLibrary();
  JuceGuiEnvironment::start();
}

// Makes PResources read a container packed from name/content pairs while the scope lives.
class ContainerScope {
 public:
  explicit ContainerScope(const std::vector<std::pair<std::string, std::string>>& entries) {
    initBaseLibrary();
    std::vector<std::string> args{dir_ / "out.dat"};
    for (size_t i = 0; i < entries.size(); ++i) {
      const std::string file = dir_ / ("in" + std::to_string(i));
      writeFile(file, entries[i].second);
      args.insert(args.end(), {"--entry", entries[i].first, file});
    }
    const ChildResult r = runProgram(std::string(VESK_BINARY_DIR) + "/tools/rsrcpack", args);
    EXPECT_TRUE(r.exited && r.exitStatus == 0) << r.err;
    bytes() = readFile(dir_ / "out.dat");
    setPResourcesMapperFactory(&mapper);
    PResources::acquire();
  }
  ~ContainerScope() {
    PResources::release();
    setPResourcesMapperFactory(nullptr);
  }
  ContainerScope(const ContainerScope&) = delete;
  ContainerScope& operator=(const ContainerScope&) = delete;

 private:
  static std::string& bytes() {
    static std::string b;
    return b;
  }
  static std::unique_ptr<PResourcesMapper> mapper() {
    return std::make_unique<PResourcesBinElfMapper>(
        reinterpret_cast<const uint8_t*>(bytes().data()), bytes().size());
  }
  TempDir dir_;
};

// What an interface suite sets up once: the GUI runtime, the shell's identity, a container of
// `entries` with the image cache over it, and where the suite's widgets need them the animation
// timers (40 ms) and the look and feel. Released in the opposite order.
class InterfaceScope {
 public:
  enum Extras { kNone = 0, kAnimationTimers = 1, kLookAndFeel = 2 };
  explicit InterfaceScope(const std::vector<std::pair<std::string, std::string>>& entries,
                          int extras = kNone)
      : extras_(extras) {
    ensureJuceGui();
    setShellIdentity();
    container_ = std::make_unique<ContainerScope>(entries);
    UIRes::createInstance();
    if (extras_ & kAnimationTimers) AnimationTimerManager::acquire(40);
    if (extras_ & kLookAndFeel) KvlLookAndFeel::acquire();
  }
  ~InterfaceScope() {
    if (extras_ & kLookAndFeel) KvlLookAndFeel::release();
    if (extras_ & kAnimationTimers) AnimationTimerManager::release();
    delete &UIRes::getInstance();
    container_.reset();
  }
  InterfaceScope(const InterfaceScope&) = delete;
  InterfaceScope& operator=(const InterfaceScope&) = delete;

 private:
  int extras_;
  std::unique_ptr<ContainerScope> container_;
};

inline std::string toBytes(const juce::MemoryOutputStream& out) {
  return std::string(static_cast<const char*>(out.getData()), out.getDataSize());
}

inline std::string pngBytes(const juce::Image& image) {
  juce::MemoryOutputStream out;
  juce::PNGImageFormat().writeImageToStream(image, out);
  return toBytes(out);
}

inline std::string jpegBytes(const juce::Image& image) {
  juce::MemoryOutputStream out;
  juce::JPEGImageFormat jpeg;
  jpeg.setQuality(1.0f);
  jpeg.writeImageToStream(image, out);
  return toBytes(out);
}

// Lossless WebP of width x height pixels given as B, G, R, A bytes (not premultiplied).
inline std::string webpBytes(const std::vector<uint8_t>& bgra, int width, int height) {
  uint8_t* out = nullptr;
  const size_t size = WebPEncodeLosslessBGRA(bgra.data(), width, height, width * 4, &out);
  std::string bytes(reinterpret_cast<const char*>(out), size);
  WebPFree(out);
  return bytes;
}

// An ARGB image filled with one premultiplied pixel.
inline juce::Image solidImage(int w, int h, juce::Colour colour) {
  juce::Image image(juce::Image::ARGB, w, h, true);
  image.clear(image.getBounds(), colour);
  return image;
}

// Premultiplied bytes B, G, R, A of one pixel.
inline std::vector<int> pixelBytes(const juce::Image& image, int x, int y) {
  const juce::Image::BitmapData data(image, juce::Image::BitmapData::readOnly);
  const uint8_t* p = data.getPixelPointer(x, y);
  std::vector<int> v;
  for (int i = 0; i < data.pixelStride; ++i) v.push_back(p[i]);
  return v;
}

inline void setPixelBytes(juce::Image& image, int x, int y, std::vector<int> bgra) {
  juce::Image::BitmapData data(image, juce::Image::BitmapData::readWrite);
  uint8_t* p = data.getPixelPointer(x, y);
  for (size_t i = 0; i < bgra.size(); ++i) p[i] = static_cast<uint8_t>(bgra[i]);
}

}  // namespace vesk::test
