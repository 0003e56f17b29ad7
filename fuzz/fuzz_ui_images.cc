// Feeds the interface's image paths: effect lists applied to a small image, raw bytes to the
// image decoders, and images encoded by the framework's writers and libwebp, then cut short
// or damaged, back to the decoders. None may crash; a decoded image has a sane size.
#include <webp/encode.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <juce_gui_basics/juce_gui_basics.h>

#include "bas/env.h"
#include "bas/string_utils.h"
#include "plugin/image_effect.h"
#include "plugin/ui_res.h"

namespace {

void checkDecode(const void* data, size_t size) {
  vesk::ImageDecodeStatus status;
  const juce::Image image = vesk::decodeImageData(data, size, status);
  if (image.isValid() && (image.getWidth() > 16384 || image.getHeight() > 16384)) std::abort();
  if (image.isValid() != (status == vesk::ImageDecodeStatus::Ok)) std::abort();
}

std::string encode(int kind, const juce::Image& image) {
  juce::MemoryOutputStream out;
  if (kind == 0) juce::PNGImageFormat().writeImageToStream(image, out);
  if (kind == 1) juce::JPEGImageFormat().writeImageToStream(image, out);
  if (kind == 2) {
    const juce::Image::BitmapData data(image, juce::Image::BitmapData::readOnly);
    uint8_t* bytes = nullptr;
    const size_t n = WebPEncodeLosslessBGRA(data.data, data.width, data.height, data.lineStride,
                                            &bytes);
    out.write(bytes, n);
    WebPFree(bytes);
  }
  return std::string(static_cast<const char*>(out.getData()), out.getDataSize());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk::initBaseLibrary();
  // Kept to the end: the framework's shutdown must not run among the static destructors.
  static auto* gui = new juce::ScopedJuceInitialiser_GUI();
  (void)gui;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0] % 3;
  ++data;
  --size;
  if (mode == 0) {
    // Effect lists reach the program as valid UTF-8 (the description's parser, the sanitised
    // environment), so the fuzzer gives them as such.
    const std::string text = vesk::sanitizeUtf8(std::string(reinterpret_cast<const char*>(data), size));
    // Rotating an image that an earlier item emptied stops the program by design.
    const size_t rotate = text.find("rotate(");
    if (rotate != std::string::npos &&
        (text.find("rotate(", rotate + 1) != std::string::npos ||
         text.find("crop") != std::string::npos || text.find("stretch") != std::string::npos))
      return 0;
    juce::Image image(juce::Image::ARGB, 8, 8, true);
    image.clear({2, 2, 4, 3}, juce::Colour(0x80c04020u));
    vesk::parseImageEffect(image, juce::String::fromUTF8(text.data(), static_cast<int>(text.size())),
                           1 + static_cast<int>(size & 1));
    return 0;
  }
  if (mode == 1) {
    checkDecode(data, size);
    return 0;
  }
  if (size < 9) return 0;
  const int w = 1 + data[0] % 16, h = 1 + data[1] % 16, kind = data[2] % 3;
  const size_t cut = static_cast<size_t>(data[3]) << 8 | data[4];
  const size_t flip = static_cast<size_t>(data[5]) << 8 | data[6];
  const uint8_t value = data[7];
  data += 8;
  size -= 8;
  juce::Image image(juce::Image::ARGB, w, h, false);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const size_t i = static_cast<size_t>(y * w + x) * 4;
      image.setPixelAt(x, y, juce::Colour(data[i % size], data[(i + 1) % size],
                                          data[(i + 2) % size], data[(i + 3) % size]));
    }
  std::string bytes = encode(kind, image);
  if (cut < bytes.size()) bytes.resize(cut);
  if (flip < bytes.size()) bytes[flip] = static_cast<char>(bytes[flip] ^ value);
  checkDecode(bytes.data(), bytes.size());
  return 0;
}
