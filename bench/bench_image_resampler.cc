// Time to halve and to enlarge a 1024 x 1024 ARGB interface image with the image resampler
// ("catmullrom", gamma 1), beside the framework's own high-quality Image::rescaled on the same
// image, with the ratio between the two (below 1: ours is faster).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include <juce_gui_basics/juce_gui_basics.h>

#include "bas/env.h"
#include "plugin/image_resampler.h"

namespace {

// Sixty-four lines cross the gradient, each from (0, i) to (1024, 1024 - i), so they all meet at
// the centre (512, 512): i = 16 runs from y = 16 to y = 1008. That gives the resampler edges at
// many slopes.
juce::Image testImage() {
  juce::Image image(juce::Image::ARGB, 1024, 1024, false);
  juce::Graphics g(image);
  g.setGradientFill(juce::ColourGradient(juce::Colour(0xffd0b549u), 0, 0,
                                         juce::Colour(0x6050460au), 1024, 1024, false));
  g.fillAll();
  g.setColour(juce::Colours::black);
  for (int i = 0; i < 1024; i += 16) g.drawLine(0, static_cast<float>(i), 1024, 1024 - i, 1.5f);
  return image;
}

// The image is drawn on the first call and then shared by both benchmarks and the comparison, so
// main must set up the libraries before anything calls this.
const juce::Image& source() {
  static const juce::Image image = testImage();
  return image;
}

void BM_ResampleCatmullrom(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  for (auto _ : state)
    benchmark::DoNotOptimize(vesk::resampleImage(source(), size, size, "catmullrom", 1.0f));
}
// Each Arg is read back through range(0) as both width and height, so 512 halves the image and
// 2048 doubles it.
BENCHMARK(BM_ResampleCatmullrom)->ArgName("to")->Arg(512)->Arg(2048)->Unit(benchmark::kMillisecond);

void BM_FrameworkRescaledHigh(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  for (auto _ : state)
    benchmark::DoNotOptimize(source().rescaled(size, size, juce::Graphics::highResamplingQuality));
}
BENCHMARK(BM_FrameworkRescaledHigh)->ArgName("to")->Arg(512)->Arg(2048)->Unit(benchmark::kMillisecond);

// Keeps the shortest of five runs, since other load on the machine can only lengthen a run. The
// large starting value gives way to the first result.
template <class F>
double bestSeconds(F&& f) {
  double best = 1e9;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

void printComparison() {
  for (int size : {512, 2048}) {
    const double ours =
        bestSeconds([&] { vesk::resampleImage(source(), size, size, "catmullrom", 1.0f); });
    const double peer = bestSeconds(
        [&] { source().rescaled(size, size, juce::Graphics::highResamplingQuality); });
    // Seconds become milliseconds here; 0.010 s against 0.020 s prints 10.0, 20.0 and a ratio of
    // 0.50.
    std::printf("%-8s 1024x1024 -> %dx%d: ours %.1f ms, Image::rescaled high %.1f ms, "
                "ours/peer %.2f\n",
                size < 1024 ? "halve" : "enlarge", size, size, ours * 1e3, peer * 1e3,
                ours / peer);
  }
}

}  // namespace

int main(int argc, char** argv) {
  vesk::initBaseLibrary();
  juce::ScopedJuceInitialiser_GUI gui;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // Does its own timing, so it prints even when a command-line filter selects no benchmarks.
  printComparison();
  benchmark::Shutdown();
  return 0;
}
