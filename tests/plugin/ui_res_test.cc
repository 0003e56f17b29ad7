/*
 * Checks how the program's pictures and XML get from packed bytes to the interface: the image
 * cache and its keys, the decoders, texture blending, themed lookup at several scales, the
 * packer's refusals and the stream adapter. One fixture creates the single UIRes object for each
 * test and deletes it afterwards; a second puts a packed container and two linked themes on top of
 * it. Wherever the code under test stops the program, the call runs in a child process and the
 * test examines the exit state or the error text. The decoding, packing and stream tests work
 * without a UIRes object.
 */
#include "plugin/ui_res.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "bas/cache.h"
#include "tests/plugin/ui_fixtures.h"

namespace vesk {
namespace {

using test::pixelBytes;
using test::setPixelBytes;
using test::solidImage;

// A fully transparent pixel in the form pixelBytes returns for an ARGB image, so the two compare
// directly.
const std::vector<int> kClear{0, 0, 0, 0};

// The number of cached images, or -1 when the image node does not exist.
int cachedCount() {
  Cache::Root& root = Cache::Root::acquire();
  int n = -1;
  {
    // The inner block ends the lock before release(), because the mutex belongs to the root whose
    // reference is being given back.
    MutexLock lock(root.mutex);
    auto it = root.rootNode.children.find("uires-img");
    // Counts direct children only, so the result is right as long as the images sit immediately
    // below the "uires-img" node.
    if (it != root.rootNode.children.end()) n = static_cast<int>(it->second->children.size());
  }
  Cache::Root::release();
  return n;
}

// Gives each test its own UIRes object. Tests that need another environment delete and recreate
// that object themselves, so res() looks it up on every call instead of keeping a reference.
class UIResTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::ensureJuceGui();
    UIRes::createInstance();
  }
  void TearDown() override {
    // The guard lets teardown pass when a test has deleted the object and put none in its place.
    if (UIRes::hasInstance()) delete &UIRes::getInstance();
  }
  UIRes& res() { return UIRes::getInstance(); }
};

// The name lists the key's eight bytes as two hex digits each, lowest byte first, which is memory
// order on a little-endian machine.
TEST_F(UIResTest, LeavesAreNamedByTheKeysBytesInMemoryOrder) {
  EXPECT_EQ(UIRes::leafName(0x0102030405060708ull), "08 07 06 05 04 03 02 01");
  EXPECT_EQ(UIRes::leafName(0x0807060504030201ull), "01 02 03 04 05 06 07 08");
  // Leading zeros are kept: eight pairs of digits and seven blanks make 23 characters even for key
  // 0.
  EXPECT_EQ(UIRes::leafName(0).size(), 23u);
}

TEST_F(UIResTest, StoringReplacesByKeyAndFlushRemovesTheImageNode) {
  EXPECT_EQ(res().findCachedImage(42), nullptr);
  // The failed lookup above must not create the image node, hence -1 and not 0.
  EXPECT_EQ(cachedCount(), -1);
  res().cacheImage(42, solidImage(2, 2, juce::Colours::red));
  res().cacheImage(42, solidImage(3, 3, juce::Colours::blue));
  // 42 is 0x2a, so this key holds the same byte at the other end. Its leaf name starts with 2a
  // where that of 42 ends with it, and the two must stay separate entries: three stores, one of
  // them a replacement, leave two images.
  res().cacheImage(0x2a00000000000000ull, solidImage(1, 1, juce::Colours::blue));
  EXPECT_EQ(cachedCount(), 2);
  ASSERT_NE(res().findCachedImage(42), nullptr);
  EXPECT_EQ(res().findCachedImage(42)->getWidth(), 3);
  flushUIImageCache();
  EXPECT_EQ(cachedCount(), -1);
  EXPECT_EQ(res().findCachedImage(42), nullptr);
  // Storing after a flush has to build the node again.
  res().cacheImage(7, solidImage(1, 1, juce::Colours::red));
  EXPECT_EQ(cachedCount(), 1);
}

// Both misuses are provoked in a child, so neither the stop nor the mutex still held in the second
// one reaches this process. The checks look for exact file names and numbers in the error text and
// have to follow it when it changes.
TEST_F(UIResTest, BrokenCacheUseIsAnInternalError) {
  const test::ChildResult nullImage = test::runInChild([&] { res().cacheImage(1, juce::Image()); });
  EXPECT_NE(nullImage.err.find("plugin/ui_res.cc"), std::string::npos) << nullImage.err;
  EXPECT_NE(nullImage.err.find("997"), std::string::npos);
  // The path has eleven elements, one too deep for the cache to accept.
  const test::ChildResult deep = test::runInChild([] {
    Cache::Root& root = Cache::Root::acquire();
    MutexLock lock(root.mutex);
    root.findNode(Cache::CachePath(11, "n"), &root.rootNode, 0, 11, true);
  });
  EXPECT_NE(deep.err.find("bas/cache.cc"), std::string::npos) << deep.err;
  EXPECT_NE(deep.err.find("283"), std::string::npos);
}

TEST_F(UIResTest, HeadlessDisplayScaleIsOneAndGlobalEffectComesFromTheEnvironment) {
  EXPECT_EQ(res().getDisplayScale(), 1.0f);
  EXPECT_EQ(res().getGlobalEffect(), "");
  delete &res();
  setenv("KVL_IMG_EFFECT", "desaturate", 1);
  UIRes::createInstance();
  // The variable is removed before the effect is read, which shows that the object keeps the value
  // it found when it was created. Changing the variable later needs a new object, and removing it
  // here keeps it from leaking into other tests.
  unsetenv("KVL_IMG_EFFECT");
  EXPECT_EQ(res().getGlobalEffect(), "desaturate");
  // Malformed UTF-8 from the environment arrives as blanks, which the effect list skips.
  delete &res();
  // The literal is split because a hex escape takes in every hex digit that follows: joined up,
  // the d and e of "desaturate" would become part of the second escape. Each of the two bad bytes
  // becomes one blank.
  setenv("KVL_IMG_EFFECT", "\xe0\xcf" "desaturate", 1);
  UIRes::createInstance();
  unsetenv("KVL_IMG_EFFECT");
  EXPECT_EQ(res().getGlobalEffect(), "  desaturate");
}

TEST_F(UIResTest, CacheKeyMixesTextHashAndScale) {
  // With an empty effect the hashed text still ends in a slash. The comparison pins the exact key,
  // while the two below only require that scale and effect change it.
  EXPECT_EQ(UIRes::cacheKey("default", "a.png", "", 1.0f, 1.0f),
            static_cast<uint64_t>(juce::String("default/a.png/").hashCode64()) ^ 1200924u);
  EXPECT_NE(UIRes::cacheKey("default", "a.png", "", 1.0f, 1.0f),
            UIRes::cacheKey("default", "a.png", "", 2.0f, 2.0f));
  EXPECT_NE(UIRes::cacheKey("default", "a.png", "x", 1.0f, 1.0f),
            UIRes::cacheKey("default", "a.png", "", 1.0f, 1.0f));
}

TEST(ImageDecoding, FrameworkWritersAndLibwebpRoundTrip) {
  test::ensureJuceGui();
  // The image starts cleared, so pixels that are not set below must come back as kClear.
  juce::Image src(juce::Image::ARGB, 5, 3, true);
  setPixelBytes(src, 1, 1, {40, 80, 120, 200});
  setPixelBytes(src, 4, 2, {255, 0, 0, 255});
  ImageDecodeStatus status;
  const std::string png = test::pngBytes(src);
  const juce::Image fromPng = decodeImageData(png.data(), png.size(), status);
  ASSERT_EQ(status, ImageDecodeStatus::Ok);
  ASSERT_EQ(fromPng.getWidth(), 5);
  // An opaque pixel is compared exactly, since premultiplying by alpha 255 loses nothing.
  EXPECT_EQ(pixelBytes(fromPng, 4, 2), (std::vector<int>{255, 0, 0, 255}));
  EXPECT_EQ(pixelBytes(fromPng, 0, 0), kClear);

  const std::string jpeg = test::jpegBytes(solidImage(16, 8, juce::Colour(0xff3060c0u)));
  ASSERT_EQ(static_cast<uint8_t>(jpeg[3]), 0xe0);  // the writer makes JFIF files
  const juce::Image fromJpeg = decodeImageData(jpeg.data(), jpeg.size(), status);
  ASSERT_EQ(status, ImageDecodeStatus::Ok);
  EXPECT_EQ(fromJpeg.getWidth(), 16);
  EXPECT_EQ(fromJpeg.getHeight(), 8);
  // JPEG is lossy even at full quality, so blue may be off by up to 3 from 0xc0.
  EXPECT_NEAR(fromJpeg.getPixelAt(3, 3).getBlue(), 0xc0, 3);

  // libwebp hands back straight colours; the decoder premultiplies them.
  const std::string webp = test::webpBytes({200, 100, 50, 128, 1, 2, 3, 255, 9, 9, 9, 0}, 3, 1);
  const juce::Image fromWebp = decodeImageData(webp.data(), webp.size(), status);
  ASSERT_EQ(status, ImageDecodeStatus::Ok);
  ASSERT_EQ(fromWebp.getFormat(), juce::Image::ARGB);
  // Each colour is scaled by alpha 128/255: 200 gives 100, 100 gives 50 and 50 gives 25. The
  // opaque pixel stays as it was and the one with alpha 0 loses its colour.
  EXPECT_EQ(pixelBytes(fromWebp, 0, 0), (std::vector<int>{100, 50, 25, 128}));
  EXPECT_EQ(pixelBytes(fromWebp, 1, 0), (std::vector<int>{1, 2, 3, 255}));
  EXPECT_EQ(pixelBytes(fromWebp, 2, 0), kClear);
}

// Overwrites four bytes at `at`, highest byte first, so 20000 (0x4e20) becomes 00 00 4e 20. The
// string is taken by value, which leaves the caller's copy intact and lets calls be nested. The
// caller must make sure that at + 4 does not pass the end.
std::string withBigEndian32(std::string bytes, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + static_cast<size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
  return bytes;
}

TEST(ImageDecoding, DamagedOrAbsurdDataGivesNullNeverACrash) {
  test::ensureJuceGui();
  const juce::Image src = solidImage(40, 30, juce::Colour(0x80204060u));
  const std::string png = test::pngBytes(src);
  const std::string jpeg = test::jpegBytes(src);
  std::vector<uint8_t> bgra(40 * 30 * 4, 77);
  const std::string webp = test::webpBytes(bgra, 40, 30);
  std::string jpegHuge = jpeg;
  // Looks for the baseline frame header, marker ff c0, starting behind the two-byte start-of-image
  // marker. Counted from the marker, the height begins at byte 5 and the width at byte 7; the loop
  // bound keeps both inside the data.
  for (size_t i = 2; i + 9 < jpegHuge.size(); ++i)
    if (static_cast<uint8_t>(jpegHuge[i]) == 0xff && static_cast<uint8_t>(jpegHuge[i + 1]) == 0xc0) {
      // Only the high bytes are replaced: height 30 turns into 0xff1e (65310) and width 40 into
      // 0xff28 (65320).
      jpegHuge[i + 5] = jpegHuge[i + 7] = static_cast<char>(0xff);  // 65535 x 65535
      break;
    }
  // In a PNG the width lies at offset 16 and the height at 20, after the 8-byte signature and the
  // length and type of the first chunk. That chunk ends at byte 33, so 30 bytes cut it short. The
  // marker ff da starts a JPEG's scan data; stopping 3 bytes before it leaves the preceding
  // segment incomplete.
  const std::pair<const char*, std::string> cases[] = {
      {"truncated png", png.substr(0, png.size() / 2)},
      {"png header only", png.substr(0, 30)},
      {"png of width 0", withBigEndian32(png, 16, 0)},
      {"png of 20000 x 20000", withBigEndian32(withBigEndian32(png, 16, 20000), 20, 20000)},
      {"truncated jpeg", jpeg.substr(0, 40)},
      {"jpeg cut inside its tables", jpeg.substr(0, jpeg.find("\xff\xda") - 3)},
      {"jpeg of 65535 x 65535", jpegHuge},
      {"truncated webp", webp.substr(0, webp.size() - 10)},
      {"jfif marker only", std::string("\xff\xd8\xff\xe0", 4)},
  };
  for (const auto& [what, bytes] : cases) {
    ImageDecodeStatus status;
    const juce::Image image = decodeImageData(bytes.data(), bytes.size(), status);
    EXPECT_TRUE(image.isNull()) << what;
    EXPECT_EQ(status, ImageDecodeStatus::Corrupt) << what;
  }
  // Cut inside the compressed data, a JPEG still reads (the rest comes out grey).
  for (size_t cut : {jpeg.size() * 3 / 4, jpeg.size() - 2}) {
    ImageDecodeStatus status;
    const juce::Image image = decodeImageData(jpeg.data(), cut, status);
    // Either status is accepted for these cuts; only an image reported as Ok must have its full
    // width.
    if (status == ImageDecodeStatus::Ok) {
      EXPECT_EQ(image.getWidth(), 40);
    }
  }
  ImageDecodeStatus status;
  decodeImageData("GIF89a", 6, status);
  EXPECT_EQ(status, ImageDecodeStatus::UnknownFormat);
  // The size is passed explicitly because the literal contains zero bytes. The RIFF tag alone
  // selects the WebP path, so the wrong form type is reported as bad features and not as an
  // unknown format.
  decodeImageData("RIFF\0\0\0\0XXXX", 12, status);
  EXPECT_EQ(status, ImageDecodeStatus::BadWebPFeatures);
}

TEST(ImageDecoding, UnacceptedFormatsStopThroughTheStreamDecoder) {
  test::ensureJuceGui();
  std::string exif = test::jpegBytes(solidImage(4, 4, juce::Colours::red));
  // Turns the first segment's marker from APP0, used by JFIF, into APP1, used by Exif. The
  // remaining bytes stay the same, so the marker alone decides.
  exif[3] = static_cast<char>(0xe1);
  const std::pair<std::string, const char*> cases[] = {{exif, "1463"},
                                                       {std::string("RIFF\0\0\0\0XXXX", 12), "1460"}};
  for (const auto& [bytes, line] : cases) {
    const test::ChildResult r = test::runInChild([&] {
      // The stream does not copy the data (last argument false); `bytes` outlives it here.
      juce::MemoryInputStream in(bytes.data(), bytes.size(), false);
      decodeImage(in);
    });
    // Any end other than a normal exit with status 0 counts as a stop. The same RIFF bytes only
    // produce a status when given to decodeImageData.
    EXPECT_FALSE(r.exited && r.exitStatus == 0);
    EXPECT_NE(r.err.find("plugin/ui_res.cc"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
  }
}

TEST(ImageDecoding, TextureBlendFollowsTheIntegerFormula) {
  TextureBlend blend;
  // An identity table, so the results show the blend arithmetic alone.
  for (int i = 0; i < 256; ++i) blend.table[i] = static_cast<uint8_t>(i);
  uint8_t pixels[] = {100, 50, 0, 128, 200, 100, 50, 255, 10, 20, 30, 0};
  const uint8_t texture[] = {255, 128, 0, 255, 128, 255, 0, 255, 1, 2, 3, 255};
  blendTextureRow(pixels, texture, 3, blend);
  // The expected bytes pin the integer rounding: 100 under texture 255 gives 99 at alpha 128 but
  // 100 at alpha 255. Alpha itself is kept, and a pixel with alpha 0 ends up all zero whatever
  // colour it held.
  const uint8_t expected[] = {99, 25, 0, 128, 100, 100, 0, 255, 0, 0, 0, 0};
  for (int i = 0; i < 12; ++i) EXPECT_EQ(pixels[i], expected[i]) << i;
  // Weight 0 switches the texture off: the third channel meets texture value 0 and still stays 50.
  blend.weight = 0;
  uint8_t same[] = {200, 100, 50, 255};
  blendTextureRow(same, texture, 1, blend);
  EXPECT_EQ(same[0], 200);
  EXPECT_EQ(same[2], 50);
}

// Themed loading from a packed container.
class ImageLoading : public UIResTest {
 protected:
  // Opaque black where x + y is even and white where it is odd. Neighbours differ as much as
  // possible, so any smoothing while scaling shows up at once.
  static juce::Image checker(int w, int h) {
    juce::Image image(juce::Image::ARGB, w, h, false);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        setPixelBytes(image, x, y, ((x + y) & 1) ? std::vector<int>{255, 255, 255, 255}
                                                 : std::vector<int>{0, 0, 0, 255});
    return image;
  }
  static juce::Image quad() {
    // One 2x2 block whose first channel is 255, 254, 253, 252.
    juce::Image image(juce::Image::ARGB, 4, 2, false);
    // Indexed by column, then row: the first two columns form the left 2x2 block and the last two
    // the right one.
    const int v[4][2] = {{255, 254}, {253, 252}, {10, 11}, {12, 13}};
    for (int x = 0; x < 4; ++x)
      for (int y = 0; y < 2; ++y) setPixelBytes(image, x, y, {v[x][y], 0, 40 * x, 255});
    return image;
  }
  void SetUp() override {
    UIResTest::SetUp();
    container_ = std::make_unique<test::ContainerScope>(
        std::vector<std::pair<std::string, std::string>>{
            {"ui/default/only2,x2.png", test::pngBytes(quad())},
            {"ui/default/one.png", test::pngBytes(checker(10, 6))},
            {"ui/default/pedal_key.png", test::pngBytes(checker(10, 6))},
            {"ui/default/both.png", test::pngBytes(checker(10, 6))},
            {"ui/default/both,x2.png", test::pngBytes(checker(20, 12))},
            {"ui/default/tiny.png", test::pngBytes(checker(3, 1))},
            {"ui/default/bad.png", "\x89PNG\r\n\x1a\n garbage"},
            {"ui/base/shared.webp", test::webpBytes(std::vector<uint8_t>(4 * 6 * 4, 200), 4, 6)},
            {"ui/default/colors.xml", "<colors><color name=\"a\" rgb=\"#fff\"/></colors>"},
            {"ui/default/broken.xml", "<colors><color"},
            {"ui/default/empty.xml", ""},
            {"top.xml", "<top/>"},
        });
    base_.path = "base";
    theme_.path = "default";
    // The theme keeps a plain pointer to base_, so both are members and live equally long.
    theme_.fallback = &base_;
    theme_.fallbackEffect = "mirror-x";
  }
  void TearDown() override {
    UIResTest::TearDown();
    container_.reset();
  }
  std::unique_ptr<test::ContainerScope> container_;
  UITheme base_, theme_;
};

TEST_F(ImageLoading, DoubleResolutionTwinsMatchTheRequestedScale) {
  // Only ",x2" at scale 1: the exact floor mean of each 2x2 block.
  const juce::Image half = res().getImage("only2.png", theme_, "", 1.0f, 1.0f, true);
  ASSERT_EQ(half.getWidth(), 2);
  ASSERT_EQ(half.getHeight(), 1);
  // Left block: (255+254+253+252)/4 = 253.5, floored to 253, and red (0+0+40+40)/4 = 20. Right
  // block: 46/4 = 11.5, floored to 11, and red 400/4 = 100.
  EXPECT_EQ(pixelBytes(half, 0, 0), (std::vector<int>{253, 0, 20, 255}));
  EXPECT_EQ(pixelBytes(half, 1, 0), (std::vector<int>{11, 0, 100, 255}));

  // Only 1x at scale 2: each pixel doubled, except "pedal" images, drawn larger instead.
  const juce::Image twice = res().getImage("one.png", theme_, "", 2.0f, 2.0f, true);
  ASSERT_EQ(twice.getWidth(), 20);
  bool exactDoubling = true;
  for (int y = 0; y < 12; ++y)
    for (int x = 0; x < 20; ++x)
      exactDoubling &= pixelBytes(twice, x, y) ==
                       (((x / 2 + y / 2) & 1) ? std::vector<int>{255, 255, 255, 255}
                                              : std::vector<int>{0, 0, 0, 255});
  EXPECT_TRUE(exactDoubling);
  const juce::Image pedal = res().getImage("pedal_key.png", theme_, "", 2.0f, 2.0f, true);
  ASSERT_EQ(pedal.getWidth(), 20);
  // Both files hold the same pixels and are asked for at the same scale, so a difference here can
  // only come from the name.
  EXPECT_NE(pixelBytes(pedal, 5, 5), pixelBytes(twice, 5, 5));

  // 1.05 reads the normal file; 1.2 reads the twin and draws it at 0.6 of its size.
  EXPECT_EQ(res().getImage("both.png", theme_, "", 1.05f, 1.05f, true).getWidth(), 11);
  const juce::Image big = res().getImage("both.png", theme_, "", 1.2f, 1.2f, true);
  // The twin measures 20 x 12; at 0.6 that is 12 x 7.2, and the height rounds to 7.
  EXPECT_EQ(big.getWidth(), 12);
  EXPECT_EQ(big.getHeight(), 7);
  // A scale that rounds a side away keeps one pixel.
  const juce::Image tiny = res().getImage("tiny.png", theme_, "", 0.1f, 0.1f, true);
  // 3 x 1 at scale 0.1 gives 0.3 x 0.1, which would round to nothing.
  EXPECT_EQ(tiny.getWidth(), 1);
  EXPECT_EQ(tiny.getHeight(), 1);
}

TEST_F(ImageLoading, EffectListsAndFallbacksShapeTheCacheKeys) {
  delete &res();
  setenv("KVL_IMG_EFFECT", "desaturate", 1);
  UIRes::createInstance();
  unsetenv("KVL_IMG_EFFECT");
  ASSERT_TRUE(res().getImage("one.png", theme_, "gamma(2)", 1.0f, 1.0f, true).isValid());
  // The global effect is appended to the requested one after a semicolon; with no requested
  // effect, as below, it stands alone without a separator.
  EXPECT_NE(res().findCachedImage(
                UIRes::cacheKey("default", "one.png", "gamma(2);desaturate", 1.0f, 1.0f)),
            nullptr);
  ASSERT_TRUE(res().getImage("one.png", theme_, "", 1.0f, 1.0f, true).isValid());
  EXPECT_NE(res().findCachedImage(UIRes::cacheKey("default", "one.png", "desaturate", 1, 1)),
            nullptr);
  ASSERT_TRUE(res().getImage("one.png", theme_, "", 2.0f, 2.0f, true).isValid());
  // One entry per combination of effects and scale: gamma with desaturate at 1, desaturate at 1,
  // and desaturate at 2.
  EXPECT_EQ(cachedCount(), 3);

  // From the fallback theme: its effect follows, and both keys hold the result.
  const juce::Image shared = res().getImage("shared.webp", theme_, "gamma(2)", 1, 1, true);
  ASSERT_EQ(shared.getWidth(), 4);
  EXPECT_NE(res().findCachedImage(
                UIRes::cacheKey("default", "shared.webp", "gamma(2);desaturate", 1, 1)),
            nullptr);
  // Under the fallback theme's own name the key also lists mirror-x, last in order. The key under
  // the requesting theme leaves it out.
  EXPECT_NE(res().findCachedImage(UIRes::cacheKey("base", "shared.webp",
                                                  "gamma(2);desaturate;mirror-x", 1, 1)),
            nullptr);
}

TEST_F(ImageLoading, MissingImagesAlertAndAreSearchedAgain) {
  const test::ChildResult r = test::runInChild([&] {
    const bool missing = res().getImage("nothere.png", theme_, "", 1, 1, true).isNull();
    const bool quiet = res().getImage("nothere.png", theme_, "", 1, 1, false).isNull();
    // An effect that leaves no pixels is not a missing file.
    const bool emptied = res().getImage("one.png", theme_, "crop-x(5:1)", 1, 1, true).isNull();
    std::fprintf(stderr, "%d%d%d cached=%d\n", missing, quiet, emptied, cachedCount());
  });
  // The whole error text is compared, so it proves that only the first call alerts: the second
  // passes false and the third found its file. 111 means that all three images were null, and -1
  // that none of them, not even the emptied one, was cached.
  EXPECT_EQ(r.err, "Resource not found: Missing resource: nothere.png default\n111 cached=-1\n");
}

TEST_F(ImageLoading, CorruptFilesAndNamesWithoutExtensionStop) {
  // The entry begins with a real PNG signature, so it is recognised as a PNG and fails only in
  // decoding. The child must exit by itself with a nonzero status.
  const test::ChildResult bad =
      test::runInChild([&] { res().getImage("bad.png", theme_, "", 1, 1, true); });
  EXPECT_TRUE(bad.exited);
  EXPECT_NE(bad.exitStatus, 0);
  EXPECT_NE(bad.err.find("Invalid/corrupt image ui/default/bad.png"), std::string::npos)
      << bad.err;
  const test::ChildResult noDot =
      test::runInChild([&] { res().getImage("noext", theme_, "", 1, 1, true); });
  EXPECT_NE(noDot.err.find("1502"), std::string::npos) << noDot.err;
}

TEST_F(ImageLoading, XmlResourcesLoadByThemeOrBareName) {
  auto colours = loadXmlResource("colors.xml", "default");
  ASSERT_NE(colours, nullptr);
  EXPECT_EQ(colours->getTagName(), "colors");
  // An empty theme name looks the file up by its bare name, without the ui/ prefix.
  ASSERT_NE(loadXmlResource("top.xml", ""), nullptr);
  // The file exists under "default" only, and the lookup does not go on to another theme.
  // Unparsable and empty files also give null instead of stopping the program.
  EXPECT_EQ(loadXmlResource("colors.xml", "base"), nullptr);
  EXPECT_EQ(loadXmlResource("broken.xml", "default"), nullptr);
  EXPECT_EQ(loadXmlResource("empty.xml", "default"), nullptr);
}

}  // namespace
}  // namespace vesk

namespace vesk {
namespace {

TEST(ImagePacking, ThePackerRefusesJpegsOtherThanJfif) {
  test::ensureJuceGui();
  test::TempDir dir;
  std::string jfif = test::jpegBytes(test::solidImage(4, 4, juce::Colours::red));
  std::string exif = jfif;
  exif[3] = static_cast<char>(0xe1);
  const struct {
    const char* name;
    std::string bytes;
    bool ok;
  } cases[] = {{"ui/default/a.jpg", jfif, true},
               {"ui/default/a.jpg", exif, false},
               {"ui/default/a.png", exif, false},
               {"ui/default/a.JPEG", "not an image", false},
               {"ui/default/a.png", test::pngBytes(test::solidImage(2, 2, juce::Colours::red)), true}};
  for (const auto& c : cases) {
    const std::string in = dir.write("in", c.bytes);
    const test::ChildResult r = test::runProgram(std::string(VESK_BINARY_DIR) + "/tools/rsrcpack",
                                                 {dir / "out.dat", "--entry", c.name, in});
    EXPECT_EQ(r.exited && r.exitStatus == 0, c.ok) << c.name << r.err;
    if (!c.ok) {
      EXPECT_EQ(r.err, std::string("rsrcpack: not a JFIF JPEG (the program reads no other): ") +
                           c.name + "\n");
    }
  }
}

}  // namespace
}  // namespace vesk

namespace vesk {
namespace {

TEST(ImageStreams, TheFrameworkReadsProgramStreamsThroughTheAdapter) {
  const char bytes[] = "0123456789";
  // The length of 10 leaves out the literal's closing zero. The adapter is given a pointer to this
  // stream, so the stream is declared first and outlives it.
  MemUStream memory(bytes, 10);
  InputStreamFromUStream in(&memory);
  // The adapter reports -1, the framework's value for an unknown length.
  EXPECT_EQ(in.getTotalLength(), -1);
  char buffer[4] = {};
  EXPECT_EQ(in.read(buffer, 4), 4);
  EXPECT_EQ(std::string(buffer, 4), "0123");
  EXPECT_EQ(in.getPosition(), 4);
  EXPECT_TRUE(in.setPosition(8));
  EXPECT_FALSE(in.isExhausted());
  // From position 8 only two of the ten bytes are left, so the read comes back short; the next one
  // returns 0.
  EXPECT_EQ(in.read(buffer, 4), 2);
  EXPECT_EQ(in.read(buffer, 4), 0);
  EXPECT_TRUE(in.isExhausted());  // the stream's own end flag
  // Going back after the end must make the stream readable again.
  EXPECT_TRUE(in.setPosition(0));
  EXPECT_EQ(in.readByte(), '0');
}

}  // namespace
}  // namespace vesk
