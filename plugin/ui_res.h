// The interface's access to its resources: the display scale images are prepared at, the
// global image effect from KVL_IMG_EFFECT, the cache of prepared images, themed image loading
// with double-resolution twins and fallback themes, and the image decoders.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <juce_graphics/juce_graphics.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "bas/cache.h"
#include "bas/ustream.h"
#include "plugin/ui_theme.h"

namespace vesk {

class UIRes : public juce::DeletedAtShutdown {
 public:
  // Creates the process-wide instance once; later calls do nothing.
  static void createInstance();
  static UIRes& getInstance();
  static bool hasInstance();
  ~UIRes() override;

  float getDisplayScale() const { return displayScale_; }
  juce::String getGlobalEffect() const { return globalEffect_; }

  // Valid until the key is stored again or the cache is flushed; copy at once.
  juce::Image* findCachedImage(uint64_t key);
  void cacheImage(uint64_t key, const juce::Image& image);

  // The image `name` of `theme` with `effects` (and the global effect) applied, prepared to
  // be drawn at scaleX x scaleY of its pixel size; null when no theme of the chain has it
  // (with a "Resource not found" alert when asked).
  juce::Image getImage(const juce::String& name, const UITheme& theme,
                       const juce::String& effects, float scaleX, float scaleY,
                       bool alertIfMissing);
  // As getImage without the global effect and the alert. `found` (when given) tells whether a
  // file was read at all, so that an image the effects emptied is not taken for a missing one.
  juce::Image loadImageCached(const juce::String& name, const UITheme& theme,
                              const juce::String& effects, float scaleX, float scaleY,
                              bool* found = nullptr);
  // Reads "ui/<themePath>/<name>" or its ",x2" twin; `resolution` says which is wanted on
  // entry (1 or 2) and which was read on return. Null when neither exists; an undecodable
  // file stops the program ("igvn").
  static juce::Image loadImageFile(const juce::String& name, const juce::String& themePath,
                                   int& resolution);
  // Replaces the image by a copy scaled to round(size x scale), at least one pixel.
  static void scaleImage(juce::Image& image, float scaleX, float scaleY);

  static uint64_t cacheKey(const juce::String& themePath, const juce::String& name,
                           const juce::String& effects, float scaleX, float scaleY);
  // The key's 8 bytes in memory order as "%02x", blank separated.
  static std::string leafName(uint64_t key);
  // Exact per-byte floor mean of each 2x2 block; converts to ARGB first.
  static juce::Image halveImage(const juce::Image& image);
  // Each pixel of an ARGB image copied into a 2x2 block.
  static juce::Image doubleImage(const juce::Image& image);

 private:
  UIRes();

  Cache::Root& cacheRoot_;
  float displayScale_ = 1.0f;
  juce::String globalEffect_;
};

// Removes every cached image; the next requests prepare them again.
void flushUIImageCache();

// The XML file "ui/<themePath>/<name>" (or `name` alone for an empty theme path) from the
// resource container; null when missing, empty or unparsable.
std::unique_ptr<juce::XmlElement> loadXmlResource(const juce::String& name,
                                                  const juce::String& themePath);

// Lets the framework's decoders read one of the program's streams; does not own it.
class InputStreamFromUStream : public juce::InputStream {
 public:
  explicit InputStreamFromUStream(UStream* stream) : stream_(stream) {}
  juce::int64 getTotalLength() override { return -1; }
  bool isExhausted() override { return stream_->atEnd(); }
  int read(void* buffer, int count) override;
  juce::int64 getPosition() override { return stream_->tell(); }
  bool setPosition(juce::int64 position) override;

 private:
  UStream* stream_;
};

// Why raw image data could not be decoded, for callers that must not stop on bad data.
enum class ImageDecodeStatus { Ok, UnknownFormat, BadWebPConfig, BadWebPFeatures, Corrupt };

// PNG, JFIF JPEG or WebP bytes into an ARGB or RGB image (WebP premultiplied as the others).
// Data that is damaged, claims a size of 0 or above 16384 pixels either way gives a null
// image and `Corrupt`.
juce::Image decodeImageData(const void* data, size_t size, ImageDecodeStatus& status);

// Decodes the stream by its first four bytes; an unknown format or a WebP the decoder cannot
// even describe is an internal error, damaged data a null image.
juce::Image decodeImage(juce::InputStream& stream);

struct TextureBlend {
  int weight = 255;       // 0 ... 255
  uint8_t table[256];     // applied to each texture byte
};

// Multiplies `count` texture pixels into image pixels (both premultiplied BGRA in memory),
// keeping each pixel's opacity.
void blendTextureRow(uint8_t* pixels, const uint8_t* texturePixels, int count,
                     const TextureBlend& blend);

}  // namespace vesk
