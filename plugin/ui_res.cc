/*
 * Turns a resource name, a theme, an effect list and a drawing scale into an image ready to draw,
 * and keeps the result in a shared cache. A request looks in the cache first; on a miss it reads
 * the normal or double-resolution file, applies the effects, scales the outcome and stores it, or
 * starts over with the fallback theme when no file exists. The leading bytes choose the decoder,
 * and PNG and JPEG data must pass size checks and a trial decode before the framework's readers
 * see it. The single instance must be created before it is asked for, and it holds the cache root
 * until it is destroyed. XML loading and texture blending do not touch the cache.
 */
#include "plugin/ui_res.h"

#include <jpeglib.h>
#include <png.h>
#include <setjmp.h>
#include <webp/decode.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "bas/cpu_fpu.h"
#include "bas/env.h"
#include "bas/error.h"
#include "bas/mutex.h"
#include "bas/string_utils.h"
#include "eng/presources.h"
#include "plugin/gui_utils.h"
#include "plugin/image_effect.h"
#include "plugin/image_resampler.h"
#include "plugin/juce_text.h"

namespace vesk {

namespace {

UIRes* gInstance = nullptr;
// Parent node of the cached images, which lets a flush drop them all by naming this node alone.
const char* const kImageNode = "uires-img";

Cache::CachePath imagePath(uint64_t key) { return {kImageNode, UIRes::leafName(key)}; }

// Halves round away from zero: size 5 at scale 0.5 gives 2.5 and then 3. A NaN scale fails the
// comparison below and also yields one pixel.
int roundedSize(int size, float scale) {
  const float v = static_cast<float>(size) * scale;
  // The constant is the largest float below one half; adding a full 0.5 could lift a value just
  // under .5 to the next integer.
  const float r = std::trunc(v + std::copysign(0.49999997f, v));
  // A scale can round a tiny image away; it keeps one pixel.
  if (!(r >= 1.0f)) return 1;
  // Capped before the conversion, because casting a float beyond the range of int is undefined.
  return r > 1.0e9f ? 1000000000 : static_cast<int>(r);
}

uint32_t bigEndian32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The parameters are 64 bits wide so that a negative int from a decoder turns into a huge value
// and fails the upper bound.
bool sizeAcceptable(uint64_t w, uint64_t h) {
  return w >= 1 && h >= 1 && w <= kResamplerMaxDimension && h <= kResamplerMaxDimension;
}

// The frame size a JPEG declares; false unless every header segment up to the start of the
// scan lies whole inside the data (the framework's reader does not survive a header cut short).
bool jpegFrameSize(const uint8_t* p, size_t size, uint32_t& w, uint32_t& h) {
  bool frame = false;
  // Skips the two-byte start-of-image marker, which the caller has already matched.
  size_t i = 2;
  while (i + 4 <= size) {
    if (p[i] != 0xff) return false;
    const uint8_t marker = p[i + 1];
    // Extra 0xff bytes may pad the space before a marker, so only one byte is skipped here.
    if (marker == 0xff) {
      ++i;
      continue;
    }
    // The length counts its own two bytes but not the marker, so 2 is the least valid value. A
    // segment at 2 with length 16 ends at 20, where the next marker is expected.
    const size_t length = (size_t{p[i + 2]} << 8) | p[i + 3];
    if (length < 2 || i + 2 + length > size || marker == 0xd9) return false;
    // Frame headers use C0 to CF, except C4 (Huffman tables), C8 (reserved) and CC (arithmetic
    // coding conditions).
    const bool sof = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 &&
                     marker != 0xcc;
    // The first frame header decides the size. Its length must be at least 7: two length bytes,
    // one of precision, two of height and two of width.
    if (sof && !frame) {
      if (length < 7) return false;
      h = (uint32_t{p[i + 5]} << 8) | p[i + 6];
      w = (uint32_t{p[i + 7]} << 8) | p[i + 8];
      frame = true;
    }
    // The scan starts here, so the header is complete; it counts only if a frame header came
    // before it.
    if (marker == 0xda) return frame;
    i += 2 + length;
  }
  return false;
}

// The framework's PNG and JPEG readers let the libraries continue after a fatal error, which
// crashes on damaged data; each file is first read through once here with errors caught, and
// only data that reads cleanly goes to the framework's decoder.
void pngError(png_structp png, png_const_charp) { longjmp(png_jmpbuf(png), 1); }
void pngWarning(png_structp, png_const_charp) {}

// `at` never passes `size`, so the subtraction in pngRead cannot wrap around.
struct PngSource {
  const uint8_t* data;
  size_t size;
  size_t at;
};

void pngRead(png_structp png, png_bytep out, png_size_t count) {
  auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
  // png_error ends in the jump of pngError and does not return, so the copy below runs only when
  // enough bytes remain.
  if (count > src->size - src->at) png_error(png, "truncated");
  std::memcpy(out, src->data + src->at, count);
  src->at += count;
}

// Decodes the whole file into one reused row and throws the pixels away; only the success or
// failure matters.
bool pngReadsCleanly(const uint8_t* data, size_t size) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, pngError, pngWarning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  PngSource source{data, size, 0};
  std::vector<uint8_t> row;
  bool ok = false;
  if (info != nullptr && setjmp(png_jmpbuf(png)) == 0) {
    png_set_read_fn(png, &source, pngRead);
    png_read_info(png, info);
    // An interlaced file needs several passes over all rows, others just one. This must be set
    // before png_read_update_info, which fixes the row size used for the buffer.
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    row.resize(png_get_rowbytes(png, info));
    const png_uint_32 height = png_get_image_height(png, info);
    for (int pass = 0; pass < passes; ++pass)
      for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, row.data(), nullptr);
    // Reads the chunks after the pixels too, so a file cut off behind its last row is also
    // rejected.
    png_read_end(png, nullptr);
    ok = true;
  }
  png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  return ok;
}

// The manager must stay the first member: jpegError casts the library's pointer to it back to the
// whole struct to reach the jump buffer.
struct JpegErrors {
  jpeg_error_mgr manager;
  jmp_buf jump;
};

void jpegError(j_common_ptr cinfo) { longjmp(reinterpret_cast<JpegErrors*>(cinfo->err)->jump, 1); }
void jpegMessage(j_common_ptr) {}

bool jpegReadsCleanly(const uint8_t* data, size_t size) {
  jpeg_decompress_struct cinfo;
  JpegErrors errors;
  cinfo.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = jpegError;
  errors.manager.output_message = jpegMessage;
  std::vector<uint8_t> row;
  bool ok = false;
  jpeg_create_decompress(&cinfo);
  if (setjmp(errors.jump) == 0) {
    jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
    jpeg_read_header(&cinfo, TRUE);
    jpeg_start_decompress(&cinfo);
    // The output width and component count are valid only once jpeg_start_decompress has run.
    row.resize(static_cast<size_t>(cinfo.output_width) * cinfo.output_components);
    JSAMPROW rows[1] = {row.data()};
    while (cinfo.output_scanline < cinfo.output_height) jpeg_read_scanlines(&cinfo, rows, 1);
    jpeg_finish_decompress(&cinfo);
    ok = true;
  }
  jpeg_destroy_decompress(&cinfo);
  return ok;
}

juce::Image decodeWebP(const uint8_t* data, size_t size, ImageDecodeStatus& status) {
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) {
    status = ImageDecodeStatus::BadWebPConfig;
    return {};
  }
  if (WebPGetFeatures(data, size, &config.input) != VP8_STATUS_OK) {
    status = ImageDecodeStatus::BadWebPFeatures;
    return {};
  }
  if (!sizeAcceptable(static_cast<uint64_t>(config.input.width),
                      static_cast<uint64_t>(config.input.height))) {
    status = ImageDecodeStatus::Corrupt;
    return {};
  }
  juce::Image image(juce::Image::ARGB, config.input.width, config.input.height, false);
  juce::Image::BitmapData pixels(image, juce::Image::BitmapData::readWrite);
  // The framework keeps an ARGB pixel as one native 32-bit word, which lies in memory as B, G, R,
  // A on a little-endian machine.
  config.output.colorspace = hostIsLittleEndian ? MODE_BGRA : MODE_ARGB;
  // The decoder writes straight into the image's own memory, using its line stride, which may be
  // wider than four bytes per pixel. WebPFreeDecBuffer leaves such outside memory alone.
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = pixels.data;
  config.output.u.RGBA.stride = pixels.lineStride;
  config.output.u.RGBA.size = static_cast<size_t>(pixels.lineStride) * pixels.height;
  const VP8StatusCode result = WebPDecode(data, size, &config);
  WebPFreeDecBuffer(&config.output);
  if (result != VP8_STATUS_OK) {
    status = ImageDecodeStatus::Corrupt;
    return {};
  }
  for (int y = 0; y < pixels.height; ++y) {
    uint8_t* p = pixels.getLinePointer(y);
    for (int x = 0; x < pixels.width; ++x, p += 4) {
      const int a = p[3];
      // Opaque pixels must be skipped, since the formula below would darken them: (255 * 255 +
      // 127) >> 8 is 254.
      if (a == 255) continue;
      // WebP delivers plain colours, while the framework expects them multiplied by opacity.
      // Colour 200 at opacity 128 becomes (25600 + 127) >> 8 = 100.
      for (int c = 0; c < 3; ++c) p[c] = a == 0 ? 0 : static_cast<uint8_t>((p[c] * a + 127) >> 8);
    }
  }
  return image;
}

}  // namespace

// The lock keeps two threads from both creating an instance. The framework deletes it at shutdown
// through the DeletedAtShutdown base.
void UIRes::createInstance() {
  MutexLock lock(globalMutex());
  if (gInstance == nullptr) gInstance = new UIRes();
}

UIRes& UIRes::getInstance() {
  if (gInstance == nullptr) internalError("plugin/ui_res.cc", 961);
  return *gInstance;
}

bool UIRes::hasInstance() { return gInstance != nullptr; }

// Takes a hold on the cache root that the destructor gives back. Without a display the scale stays
// at 1.
UIRes::UIRes() : cacheRoot_(Cache::Root::acquire()) {
  if (hasDisplay()) {
    const auto& displays = juce::Desktop::getInstance().getDisplays().displays;
    if (!displays.isEmpty()) displayScale_ = static_cast<float>(displays.getReference(0).scale);
  }
  // Outside text: malformed UTF-8 must not reach the framework's string decoder.
  globalEffect_ = textFromBytes(getenvOr("KVL_IMG_EFFECT", ""));
}

// The images are flushed while the root is still held. Clearing the pointer makes a later
// getInstance stop with an internal error instead of returning a dead object.
UIRes::~UIRes() {
  flushUIImageCache();
  gInstance = nullptr;
  Cache::Root::release();
}

juce::Image* UIRes::findCachedImage(uint64_t key) {
  return cacheRoot_.findPayload<juce::Image>(imagePath(key));
}

// A null image is an internal error, so callers must test validity first.
void UIRes::cacheImage(uint64_t key, const juce::Image& image) {
  if (image.isNull()) internalError("plugin/ui_res.cc", 997);
  cacheRoot_.store(imagePath(key), std::make_unique<juce::Image>(image));
}

// Takes its own hold on the root, so it also works when no UIRes exists.
void flushUIImageCache() {
  Cache::Root& root = Cache::Root::acquire();
  root.flush({kImageNode});
  Cache::Root::release();
}

uint64_t UIRes::cacheKey(const juce::String& themePath, const juce::String& name,
                         const juce::String& effects, float scaleX, float scaleY) {
  const juce::String text = themePath + "/" + name + "/" + effects;
  // Different weights keep swapped scales apart: 1 x 2 gives 2027285, 2 x 1 gives 1575487.
  const float mix = scaleX * 374563.0f + scaleY * 826361.0f;
  // A float that is not finite or does not fit 64 bits cannot be converted, so it counts as 0 and
  // the key rests on the text alone.
  const int64_t scaleBits = std::isfinite(mix) && std::fabs(mix) < 9.2e18f
                                ? static_cast<int64_t>(mix)
                                : 0;
  return static_cast<uint64_t>(text.hashCode64()) ^ static_cast<uint64_t>(scaleBits);
}

std::string UIRes::leafName(uint64_t key) { return hexString(&key, sizeof key); }

juce::Image UIRes::getImage(const juce::String& name, const UITheme& theme,
                            const juce::String& effects, float scaleX, float scaleY,
                            bool alertIfMissing) {
  juce::String list = effects;
  // The global effect goes last in the list, and as part of that list it also enters the cache
  // key.
  if (globalEffect_.isNotEmpty()) list += (list.isEmpty() ? "" : ";") + globalEffect_;
  bool found = false;
  juce::Image image = loadImageCached(name, theme, list, scaleX, scaleY, &found);
  if (image.isNull() && alertIfMissing && !found) {
    const juce::String message = "Missing resource: " + name + " " + theme.path;
    if (hasDisplay())
      juce::AlertWindow::showMessageBoxAsync(juce::MessageBoxIconType::WarningIcon,
                                             "Resource not found", message, "");
    else
      std::fprintf(stderr, "Resource not found: %s\n", message.toRawUTF8());
  }
  return image;
}

// Recurses along the fallback themes, so that chain must end. A null result is not cached, and the
// next request searches again.
juce::Image UIRes::loadImageCached(const juce::String& name, const UITheme& theme,
                                   const juce::String& effects, float scaleX, float scaleY,
                                   bool* found) {
  const uint64_t key = cacheKey(theme.path, name, effects, scaleX, scaleY);
  if (juce::Image* cached = findCachedImage(key)) {
    if (found) *found = true;
    // The returned image shares its pixels with the cache entry, so a caller that wants to draw
    // into it must duplicate it first.
    return *cached;
  }
  // Compared in double precision: the float 1.1 is slightly above the double 1.1, so a scale of
  // exactly 1.1f already asks for double resolution.
  const int wanted =
      (static_cast<double>(scaleX) > 1.1 || static_cast<double>(scaleY) > 1.1) ? 2 : 1;
  int resolution = wanted;
  juce::Image image = loadImageFile(name, theme.path, resolution);
  if (image.isValid()) {
    if (found) *found = true;
    // Both tell how many pixels the image now has per nominal pixel. With a twin read for scale
    // 1.5 the divisor is 2, so the remaining scale is 0.75 and a 200 pixel twin ends at 150.
    int divisor = resolution, factor = resolution;
    // At exactly 1 x 1 halving yields the final size, and the later scaling has nothing left to do
    // unless an effect changes the scale's input.
    if (wanted == 1 && resolution == 2 && scaleX == 1.0f && scaleY == 1.0f) {
      image = halveImage(image);
      divisor = factor = 1;
    } else if (wanted == 2 && resolution == 1) {
      // Doubling copies 32-bit pixels and therefore needs ARGB. Images left as they are keep
      // divisor 1 and are enlarged by scaleImage instead.
      if (!name.startsWith("pedal") && image.getFormat() == juce::Image::ARGB) {
        image = doubleImage(image);
        divisor = factor = 2;
      }
    }
    const float sx = scaleX / static_cast<float>(divisor);
    const float sy = scaleY / static_cast<float>(divisor);
    // Effects run before scaling, so they get the current pixel factor. They can leave the image
    // null, hence the second validity test.
    parseImageEffect(image, effects, factor);
    if (image.isValid()) scaleImage(image, sx, sy);
  } else if (theme.fallback != nullptr) {
    juce::String list = effects;
    if (theme.fallbackEffect.isNotEmpty())
      list += (list.isEmpty() ? "" : ";") + theme.fallbackEffect;
    image = loadImageCached(name, *theme.fallback, list, scaleX, scaleY, found);
  }
  // A fallback's image is stored under this theme's key as well, so the next request does not walk
  // the chain.
  if (image.isValid()) cacheImage(key, image);
  return image;
}

juce::Image UIRes::loadImageFile(const juce::String& name, const juce::String& themePath,
                                 int& resolution) {
  if (name.isEmpty()) return {};
  const juce::String path = themePath.isEmpty() ? name : "ui/" + themePath + "/" + name;
  const int dot = path.lastIndexOfChar('.');
  if (dot < 0) internalError("plugin/ui_res.cc", 1502);
  // For example "knob.png" has the twin "knob,x2.png".
  const juce::String doublePath = path.substring(0, dot) + ",x2" + path.substring(dot);
  const PResources& resources = PResources::get();
  const bool hasNormal = resources.has(path.toStdString());
  const bool hasDouble = resources.has(doublePath.toStdString());
  juce::String opened;
  // The twin wins when it is wanted or is the only file. A request for 2 with only the normal file
  // returns 1, and a request for 1 with only the twin returns 2.
  if (hasDouble && (!hasNormal || resolution > 1)) {
    opened = doublePath;
    resolution = 2;
  } else if (hasNormal) {
    opened = path;
    resolution = 1;
  } else {
    return {};
  }
  auto stream = resources.open(opened.toStdString());
  // The wrapper only borrows the stream, which must outlive it.
  InputStreamFromUStream input(stream.get());
  juce::Image image = decodeImage(input);
  if (image.isNull()) fatalError("igvn", "Invalid/corrupt image %s", opened.toRawUTF8());
  return image;
}

void UIRes::scaleImage(juce::Image& image, float scaleX, float scaleY) {
  if (image.isNull()) return;
  const int w = image.getWidth(), h = image.getHeight();
  const int nw = roundedSize(w, scaleX), nh = roundedSize(h, scaleY);
  // An unchanged size returns early and keeps the pixels exact.
  if (nw == w && nh == h) return;
  // Only a reduction to half or less in both directions goes through the resampler; other scales
  // are drawn by the framework.
  if (scaleX <= 0.5f && scaleY <= 0.5f) {
    image = resampleImage(image, nw, nh, "catmullrom", 1.0f);
    return;
  }
  // An oversized result becomes null. In loadImageCached `found` is already true by then, so no
  // alert about a missing file follows.
  if (nw > kResamplerMaxDimension || nh > kResamplerMaxDimension) {
    image = juce::Image();
    return;
  }
  // Starts out cleared, because drawImage blends onto what is already there.
  juce::Image scaled(image.getFormat(), nw, nh, true);
  juce::Graphics g(scaled);
  g.drawImage(image, 0, 0, nw, nh, 0, 0, w, h);
  image = scaled;
}

juce::Image UIRes::halveImage(const juce::Image& source) {
  const juce::Image image = source.convertedToFormat(juce::Image::ARGB);
  const int w = image.getWidth(), h = image.getHeight();
  const int nw = juce::jmax(1, w / 2), nh = juce::jmax(1, h / 2);
  juce::Image out(juce::Image::ARGB, nw, nh, false);
  const juce::Image::BitmapData in(image, juce::Image::BitmapData::readOnly);
  juce::Image::BitmapData dst(out, juce::Image::BitmapData::writeOnly);
  for (int y = 0; y < nh; ++y) {
    // The clamps matter only for a side of one pixel, which is then read twice. An odd side of 5
    // gives 2, and the last line is left out.
    const int y0 = juce::jmin(2 * y, h - 1), y1 = juce::jmin(2 * y + 1, h - 1);
    for (int x = 0; x < nw; ++x) {
      const int x0 = juce::jmin(2 * x, w - 1), x1 = juce::jmin(2 * x + 1, w - 1);
      const uint8_t* p[4] = {in.getPixelPointer(x0, y0), in.getPixelPointer(x1, y0),
                             in.getPixelPointer(x0, y1), in.getPixelPointer(x1, y1)};
      uint8_t* q = dst.getPixelPointer(x, y);
      for (int c = 0; c < 4; ++c) {
        int high = 0, low = 0;
        for (const uint8_t* s : p) {
          // Summing the upper six and lower two bits apart gives the exact floor mean: 255, 255,
          // 255 and 254 give 252 + (11 >> 2) = 254.
          high += s[c] >> 2;
          low += s[c] & 3;
        }
        q[c] = static_cast<uint8_t>(high + (low >> 2));
      }
    }
  }
  return out;
}

juce::Image UIRes::doubleImage(const juce::Image& image) {
  const int w = image.getWidth(), h = image.getHeight();
  juce::Image out(juce::Image::ARGB, w * 2, h * 2, false);
  const juce::Image::BitmapData in(image, juce::Image::BitmapData::readOnly);
  juce::Image::BitmapData dst(out, juce::Image::BitmapData::writeOnly);
  // The loops below address pixels as 32-bit words, so the sizes must match and the source stride
  // must be a whole number of words.
  if (dst.width != 2 * w || dst.height != 2 * h || in.lineStride % 4 != 0)
    internalError("plugin/ui_res.cc", 1042);
  for (int y = 0; y < h; ++y) {
    const uint32_t* s = reinterpret_cast<const uint32_t*>(in.getLinePointer(y));
    uint32_t* d0 = reinterpret_cast<uint32_t*>(dst.getLinePointer(2 * y));
    uint32_t* d1 = reinterpret_cast<uint32_t*>(dst.getLinePointer(2 * y + 1));
    for (int x = 0; x < w; ++x) d0[2 * x] = d0[2 * x + 1] = d1[2 * x] = d1[2 * x + 1] = s[x];
  }
  return out;
}

std::unique_ptr<juce::XmlElement> loadXmlResource(const juce::String& name,
                                                  const juce::String& themePath) {
  const juce::String path = themePath.isEmpty() ? name : "ui/" + themePath + "/" + name;
  const PResources& resources = PResources::get();
  if (!resources.has(path.toStdString())) return nullptr;
  std::string text;
  {
    auto stream = resources.open(path.toStdString());
    text = readAll(*stream);
  }
  if (text.empty()) return nullptr;
  // The framework's parser reads past the end of malformed UTF-8, so it gets clean text.
  text = strictUtf8(text);
  return juce::XmlDocument(juce::String::fromUTF8(text.data(), static_cast<int>(text.size())))
      .getDocumentElement();
}

int InputStreamFromUStream::read(void* buffer, int count) {
  // A negative count would turn into a huge unsigned one in the cast below.
  if (count <= 0) return 0;
  return static_cast<int>(stream_->read(buffer, static_cast<uint64_t>(count)));
}

bool InputStreamFromUStream::setPosition(juce::int64 position) {
  stream_->seek(position, UStream::FromStart);
  return true;
}

// The format is told by the first four bytes, and the declared size is checked before any pixel
// memory is allocated for it.
juce::Image decodeImageData(const void* data, size_t size, ImageDecodeStatus& status) {
  status = ImageDecodeStatus::Ok;
  const auto* p = static_cast<const uint8_t*>(data);
  // Fewer than four bytes give 0, which matches no format.
  const uint32_t magic = size >= 4 ? bigEndian32(p) : 0;
  juce::Image image;
  if (magic == 0x89504E47u) {
    // The PNG header holds the width at byte 16 and the height at byte 20, so 24 bytes must be
    // present before they are read.
    if (size < 24 || !sizeAcceptable(bigEndian32(p + 16), bigEndian32(p + 20)) ||
        !pngReadsCleanly(p, size)) {
      status = ImageDecodeStatus::Corrupt;
      return {};
    }
    // The stream does not copy the data, which must stay alive until decoding ends.
    juce::MemoryInputStream in(data, size, false);
    image = juce::PNGImageFormat().decodeImage(in);
  } else if (magic == 0xFFD8FFE0u) {
    uint32_t w = 0, h = 0;
    if (!jpegFrameSize(p, size, w, h) || !sizeAcceptable(w, h) || !jpegReadsCleanly(p, size)) {
      status = ImageDecodeStatus::Corrupt;
      return {};
    }
    juce::MemoryInputStream in(data, size, false);
    image = juce::JPEGImageFormat().decodeImage(in);
  } else if (magic == 0x52494646u) {
    // The four bytes "RIFF" also open other kinds of files; those fail in decodeWebP with
    // BadWebPFeatures.
    image = decodeWebP(p, size, status);
    if (status != ImageDecodeStatus::Ok) return {};
  } else {
    status = ImageDecodeStatus::UnknownFormat;
    return {};
  }
  if (image.isNull()) status = ImageDecodeStatus::Corrupt;
  return image;
}

juce::Image decodeImage(juce::InputStream& stream) {
  juce::MemoryBlock bytes;
  stream.readIntoMemoryBlock(bytes);
  // Leaves the stream rewound to its start, not at its end.
  stream.setPosition(0);
  ImageDecodeStatus status;
  juce::Image image = decodeImageData(bytes.getData(), bytes.getSize(), status);
  // The error cases rely on internalError not returning. `Corrupt` takes the default branch with a
  // null image, which loadImageFile turns into a fatal error.
  switch (status) {
    case ImageDecodeStatus::UnknownFormat: internalError("plugin/ui_res.cc", 1463);
    case ImageDecodeStatus::BadWebPConfig: internalError("plugin/ui_res.cc", 1407);
    case ImageDecodeStatus::BadWebPFeatures: internalError("plugin/ui_res.cc", 1460);
    default: return image;
  }
}

// Works on plain colours: each byte is divided by the opacity, multiplied by the table value,
// mixed with the original by weight and multiplied by the opacity again.
void blendTextureRow(uint8_t* pixels, const uint8_t* texturePixels, int count,
                     const TextureBlend& blend) {
  const int weight = blend.weight;
  for (int i = 0; i < count; ++i, pixels += 4, texturePixels += 4) {
    const int a = pixels[3];
    for (int c = 0; c < 3; ++c) {
      int v = pixels[c];
      // Zero opacity is handled apart to avoid dividing by it, and the upper limit catches a
      // colour byte larger than its opacity.
      if (a == 0) v = 0;
      else if (a != 255) v = juce::jmin(v * 255 / a, 255);
      // Adding 255 makes a factor of 255 neutral, since (v * 255 + 255) >> 8 is v for every byte.
      // An opaque 200 with table value 128 gives 100.
      const int m = (v * blend.table[texturePixels[c]] + 255) >> 8;
      // Weight 0 keeps the original colour and weight 255 takes the multiplied one in full.
      v = (v * (255 - weight) + m * weight + 255) >> 8;
      if (a == 0) v = 0;
      else if (a != 255) v = (v * a + 127) >> 8;
      pixels[c] = static_cast<uint8_t>(v);
    }
  }
}

}  // namespace vesk
