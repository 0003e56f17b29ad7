/*
 * Resizes images in two one-dimensional passes, weighting source pixels by a named filter kernel.
 * resampleImage splits the image into float channels and hands their rows, top to bottom, to one
 * resampler per channel; after each round of putRow it drains getRow until that returns null and
 * converts the results back to bytes. The weights are worked out once by makeResampleContributors
 * and shared between the channels. Copies of a resampler must be made before the first row goes
 * in, and the channels must then move in step, because their rows are read out together.
 */
#include "plugin/image_resampler.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "bas/error.h"
#include "bas/math_constants.h"

namespace vesk {

namespace {

// Near zero the quotient would become 0/0, so the Taylor series 1 - y^2/6 + y^4/120 stands in; at
// x = 0 it gives exactly 1.
double sinc(double x) {
  const double y = kPi * x;
  if (y > -0.01 && y < 0.01) return 1.0 + y * y * (y * y / 120.0 - 0.16666667);
  return std::sin(y) / y;
}

double blackmanWindow(double x) {
  return 0.4265907108783722 + 0.49656063318252563 * std::cos(kPi * x) +
         0.07684867084026337 * std::cos(2.0 * kPi * x);
}

// Sums the squares of h^k / k!, which is the Bessel function I0 at 2h: callers pass half the usual
// argument. The loop ends once a term no longer changes the sum noticeably, and the negated test
// also ends it when a value is NaN.
double besselI0(double h) {
  double sum = 1.0, term = 1.0;
  for (int k = 1;; ++k) {
    term *= h / k;
    const double t2 = term * term;
    sum += t2;
    if (!(t2 > 1e-16 * sum)) return sum;
  }
}

// The windowed kernels drop values too small to matter.
float tiny(double v) { return std::fabs(v) < 0.0000125 ? 0.0f : static_cast<float>(v); }

float boxKernel(float t) { return (t >= -0.5f && t < 0.5f) ? 1.0f : 0.0f; }
float tentKernel(float t) {
  const float a = std::fabs(t);
  return a < 1.0f ? 1.0f - a : 0.0f;
}
float bellKernel(float t) {
  const float a = std::fabs(t);
  if (a < 0.5f) return 0.75f - t * t;
  if (a < 1.5f) return 0.5f * (a - 1.5f) * (a - 1.5f);
  return 0.0f;
}
float bsplineKernel(float t) {
  const float a = std::fabs(t);
  if (a < 1.0f) return 0.5f * a * a * a - t * t + 0.6666667f;
  if (a < 2.0f) return (2.0f - a) * (2.0f - a) * (2.0f - a) * 0.16666667f;
  return 0.0f;
}
float mitchellKernel(float t) {
  const float a = std::fabs(t), t2 = t * t;
  if (a < 1.0f) return (7.0f * a * t2 - 12.0f * t2 + 5.3333335f) / 6.0f;
  if (a < 2.0f) return (-2.3333333f * a * t2 + 12.0f * t2 - 20.0f * a + 10.666667f) / 6.0f;
  return 0.0f;
}
float catmullromKernel(float t) {
  const float a = std::fabs(t), t2 = t * t;
  if (a < 1.0f) return (9.0f * a * t2 - 15.0f * t2 + 6.0f) / 6.0f;
  if (a < 2.0f) return (-3.0f * a * t2 + 15.0f * t2 - 24.0f * a + 12.0f) / 6.0f;
  return 0.0f;
}
template <int N>
float lanczosKernel(float t) {
  if (std::fabs(t) >= N) return 0.0f;
  return tiny(sinc(t) * sinc(static_cast<double>(t) / N));
}
float blackmanKernel(float t) {
  if (std::fabs(t) >= 3.0f) return 0.0f;
  return tiny(sinc(t) * blackmanWindow(static_cast<double>(t) / 3.0));
}
float kaiserKernel(float t) {
  if (std::fabs(t) >= 3.0f) return 0.0f;
  constexpr double h = 2.061293840408325;
  const double r = static_cast<double>(t) / 3.0;
  return tiny(sinc(t) * besselI0(h * std::sqrt(1.0 - r * r)) / besselI0(h));
}
float gaussianKernel(float t) {
  const double a = std::fabs(static_cast<double>(t));
  if (a >= 1.25) return 0.0f;
  return tiny(std::exp(-2.0 * a * a) * 0.7978845608028654 * blackmanWindow(a / 1.25));
}
// R10 is the parameter r in tenths, since the template takes an int. With r = 1 the kernel is 1 at
// 0 and 0 at distance 1, so samples are reproduced; with r = 0.5 it is the same curve as
// bellKernel.
template <int R10>
float quadraticKernel(float t) {
  const float r = R10 / 10.0f, a = std::fabs(t), t2 = t * t;
  if (a <= 0.5f) return -2.0f * r * t2 + 0.5f * (r + 1.0f);
  if (a < 1.5f) return r * t2 + (-2.0f * r - 0.5f) * a + 0.75f * (r + 1.0f);
  return 0.0f;
}

// support is the distance from the centre beyond which the kernel is zero. It has to agree with
// the kernel, because a smaller value would cut the curve off.
struct Filter {
  const char* name;
  ResampleKernel kernel;
  float support;
};

const Filter kFilters[] = {
    {"box", boxKernel, 0.5f},
    {"tent", tentKernel, 1.0f},
    {"bell", bellKernel, 1.5f},
    {"b-spline", bsplineKernel, 2.0f},
    {"mitchell", mitchellKernel, 2.0f},
    {"lanczos3", lanczosKernel<3>, 3.0f},
    {"blackman", blackmanKernel, 3.0f},
    {"lanczos4", lanczosKernel<4>, 4.0f},
    {"lanczos6", lanczosKernel<6>, 6.0f},
    {"lanczos12", lanczosKernel<12>, 12.0f},
    {"kaiser", kaiserKernel, 3.0f},
    {"gaussian", gaussianKernel, 1.25f},
    {"catmullrom", catmullromKernel, 2.0f},
    {"quadratic_interp", quadraticKernel<10>, 1.5f},
    {"quadratic_approx", quadraticKernel<5>, 1.5f},
    {"quadratic_mix", quadraticKernel<8>, 1.5f},
};

}  // namespace

bool findResampleFilter(const char* name, ResampleKernel& kernel, float& support) {
  if (name == nullptr || *name == '\0') name = "lanczos4";
  for (const Filter& f : kFilters) {
    if (std::strcmp(f.name, name) == 0) {
      kernel = f.kernel;
      support = f.support;
      return true;
    }
  }
  return false;
}

// Centres of destination pixels are mapped into source coordinates, and the kernel is sampled at
// the source pixels around them. Reducing 4 pixels to 2 with "box" gives scale 0.5 and half width
// 1; destination 0 has its centre at 0.5, the kernel is evaluated at pixels -1 to 2, and pixels 0
// and 1 remain with weight 0.5 each.
ResampleContributors makeResampleContributors(int srcSize, int dstSize, ResampleKernel kernel,
                                              float support) {
  ResampleContributors out;
  out.lists.resize(static_cast<size_t>(dstSize));
  const float scale = static_cast<float>(dstSize) / static_cast<float>(srcSize);
  const bool reduce = scale < 1.0f;
  const float halfWidth = reduce ? support / scale : support;
  const float inverse = 1.0f / scale;
  std::vector<float> values;
  for (int i = 0; i < dstSize; ++i) {
    const float center = (static_cast<float>(i) + 0.5f) * inverse - 0.5f;
    const int left = static_cast<int>(std::floor(center - halfWidth));
    const int right = static_cast<int>(std::ceil(center + halfWidth));
    values.clear();
    float total = 0.0f;
    for (int j = left; j <= right; ++j) {
      const float d = center - static_cast<float>(j);
      // When reducing, the kernel is stretched over 1 / scale source pixels, so that fine detail
      // is averaged instead of causing aliasing.
      const float v = kernel(reduce ? scale * d : d);
      values.push_back(v);
      total += v;
    }
    const float norm = 1.0f / total;
    auto& list = out.lists[static_cast<size_t>(i)];
    size_t largest = 0;
    float largestWeight = 0.0f, sum = 0.0f;
    for (int j = left; j <= right; ++j) {
      const float w = values[static_cast<size_t>(j - left)] * norm;
      // If total was 0, norm is infinite and a zero value times it is NaN; such entries are
      // dropped like zero weights.
      if (w == 0.0f || std::isnan(w)) continue;
      // Positions outside the source repeat the edge pixel, so a list can name one pixel several
      // times. The use counts in the resampler count list entries for that reason.
      const int pixel = std::clamp(j, 0, srcSize - 1);
      if (list.empty() || w > largestWeight) {
        largest = list.size();
        largestWeight = w;
      }
      list.push_back({static_cast<uint16_t>(pixel), w});
      sum += w;
    }
    if (list.empty()) return out;
    // The rounding remainder goes to the largest weight, where it shows least, so that the weights
    // add up to 1 and flat areas keep their value.
    if (sum != 1.0f) list[largest].weight += 1.0f - sum;
  }
  out.ok = true;
  return out;
}

SeparableResampler::SeparableResampler(int srcWidth, int srcHeight, int dstWidth,
                                       int dstHeight, const char* filterName)
    : srcW_(srcWidth), srcH_(srcHeight), dstW_(dstWidth), dstH_(dstHeight) {
  if (srcWidth < 1) internalError("plugin/image_resampler.cc", 1196);
  if (srcHeight < 1) internalError("plugin/image_resampler.cc", 1197);
  ResampleKernel kernel = nullptr;
  float support = 0.0f;
  if (!findResampleFilter(filterName, kernel, support)) {
    status_ = BadFilterName;
    return;
  }
  auto cols = std::make_shared<ResampleContributors>(
      makeResampleContributors(srcWidth, dstWidth, kernel, support));
  auto rows = std::make_shared<ResampleContributors>(
      makeResampleContributors(srcHeight, dstHeight, kernel, support));
  columns_ = cols;
  rows_ = rows;
  if (!cols->ok || !rows->ok) {
    status_ = OutOfMemory;
    return;
  }
  // The cheaper order: resample rows on arrival, or buffer whole source rows and resample
  // them after the vertical pass.
  int64_t xOps = 0, yOps = 0;
  for (const auto& l : cols->lists) xOps += static_cast<int64_t>(l.size());
  for (const auto& l : rows->lists) yOps += static_cast<int64_t>(l.size());
  // Vertical work is weighted 4/3 against horizontal work. For 100 x 100 to 50 x 50 with "box"
  // both lists hold 100 entries: xy is 10000 + 6666 = 16666 and yx is 13333 + 5000 = 18333, so
  // rows are resampled on arrival. On a tie, whole source rows are buffered if they are shorter
  // than destination rows.
  const int64_t xy = xOps * srcHeight + (4 * yOps * dstWidth) / 3;
  const int64_t yx = (4 * yOps * srcWidth) / 3 + xOps * dstHeight;
  delayHorizontal_ = xy > yx || (xy == yx && srcWidth < dstWidth);
  intermediateWidth_ = delayHorizontal_ ? srcWidth : dstWidth;
  rowBuffer_.assign(static_cast<size_t>(srcHeight), -1);
  rowUsesLeft_.assign(static_cast<size_t>(srcHeight), 0);
  for (const auto& l : rows->lists)
    for (const auto& c : l) ++rowUsesLeft_[c.pixel];
  output_.assign(static_cast<size_t>(dstWidth), 0.0f);
  if (delayHorizontal_) scratch_.assign(static_cast<size_t>(srcWidth), 0.0f);
}

// Shares the weight lists but starts with buffers of its own. The use counts are copied as they
// stand, which is right only while the other resampler has taken and delivered no row.
SeparableResampler::SeparableResampler(const SeparableResampler& o)
    : srcW_(o.srcW_), srcH_(o.srcH_), dstW_(o.dstW_), dstH_(o.dstH_), columns_(o.columns_),
      rows_(o.rows_), delayHorizontal_(o.delayHorizontal_),
      intermediateWidth_(o.intermediateWidth_), rowBuffer_(o.rowBuffer_.size(), -1),
      rowUsesLeft_(o.rowUsesLeft_), scratch_(o.scratch_.size(), 0.0f),
      output_(o.output_.size(), 0.0f), status_(o.status_) {
  if (o.curSrcRow_ != 0 || o.curDstRow_ != 0) internalError("plugin/image_resampler.cc", 995);
}

void SeparableResampler::resampleHorizontally(const float* in, float* out) const {
  for (int x = 0; x < dstW_; ++x) {
    float sum = 0.0f;
    for (const auto& c : columns_->lists[static_cast<size_t>(x)]) sum += in[c.pixel] * c.weight;
    out[x] = sum;
  }
}

// Takes the next source row of srcW_ samples and copies or resamples it, so the caller may reuse
// its array afterwards. False means an error status or that the whole source has been taken
// already.
bool SeparableResampler::putRow(const float* source) {
  if (status_ != Ok || curSrcRow_ >= srcH_) return false;
  const int row = curSrcRow_;
  if (rowUsesLeft_[static_cast<size_t>(row)] == 0) {
    ++curSrcRow_;
    return true;
  }
  // Slots released by getRow are taken again first, so the pool grows just to the largest number
  // of rows needed at once.
  size_t slot = 0;
  while (slot < bufferRow_.size() && bufferRow_[slot] != -1) ++slot;
  if (slot == bufferRow_.size()) {
    if (bufferRow_.size() >= static_cast<size_t>(kResamplerMaxDimension)) {
      status_ = BufferFull;
      return false;
    }
    bufferRow_.push_back(-1);
    buffers_.emplace_back();
  }
  // Taken after emplace_back, which may move the elements of buffers_.
  auto& buffer = buffers_[slot];
  if (buffer.empty()) buffer.assign(static_cast<size_t>(intermediateWidth_), 0.0f);
  bufferRow_[slot] = row;
  rowBuffer_[static_cast<size_t>(row)] = static_cast<int>(slot);
  if (delayHorizontal_)
    std::copy(source, source + srcW_, buffer.begin());
  else
    resampleHorizontally(source, buffer.data());
  ++curSrcRow_;
  return true;
}

// The returned pointer is to output_, which the next successful call overwrites. Null also means
// an error status or that the last row has been delivered.
const float* SeparableResampler::getRow() {
  if (status_ != Ok || curDstRow_ >= dstH_) return nullptr;
  const auto& list = rows_->lists[static_cast<size_t>(curDstRow_)];
  for (const auto& c : list)
    if (rowBuffer_[c.pixel] < 0) return nullptr;
  float* acc = delayHorizontal_ ? scratch_.data() : output_.data();
  const int width = intermediateWidth_;
  bool first = true;
  for (const auto& c : list) {
    const float* in = buffers_[static_cast<size_t>(rowBuffer_[c.pixel])].data();
    if (first) {
      for (int x = 0; x < width; ++x) acc[x] = in[x] * c.weight;
      first = false;
    } else {
      for (int x = 0; x < width; ++x) acc[x] += in[x] * c.weight;
    }
  }
  if (first) internalError("plugin/image_resampler.cc", 954);
  // Rows are released after the summing. A row listed several times is counted down once per entry
  // and reaches zero at the last, so its buffer number stays valid until then.
  for (const auto& c : list) {
    if (--rowUsesLeft_[c.pixel] == 0) {
      bufferRow_[static_cast<size_t>(rowBuffer_[c.pixel])] = -1;
      rowBuffer_[c.pixel] = -1;
    }
  }
  if (delayHorizontal_) resampleHorizontally(scratch_.data(), output_.data());
  for (float& v : output_) v = std::clamp(v, 0.0f, 1.0f);
  ++curDstRow_;
  return output_.data();
}

juce::Image resampleImage(const juce::Image& source, int dstWidth, int dstHeight,
                          const char* filterName, float gamma) {
  int channels = 0;
  switch (source.getFormat()) {
    case juce::Image::RGB: channels = 3; break;
    case juce::Image::ARGB: channels = 4; break;
    case juce::Image::SingleChannel: channels = 1; break;
    default: internalError("plugin/image_resampler.cc", 1396);
  }
  const int srcW = source.getWidth(), srcH = source.getHeight();
  if (std::max(srcW, srcH) > kResamplerMaxDimension) {
    std::printf("Image is too large!\n");
    return {};
  }
  if (dstWidth < 1 || dstHeight < 1 || dstWidth > kResamplerMaxDimension ||
      dstHeight > kResamplerMaxDimension)
    return {};
  const bool argb = channels == 4;

  // A byte's brightness in linear light; 0.0039215689 is 1 / 255. With gamma 2.2, byte 128 becomes
  // about 0.22, and entry 899 of toGamma brings it back to 128. gamma must not be 0, as it is
  // inverted.
  float toLinear[256];
  for (int i = 0; i < 256; ++i)
    toLinear[i] = static_cast<float>(std::pow(static_cast<double>(i * 0.0039215689f), gamma));
  std::vector<uint8_t> toGamma(4096);
  const float inverseGamma = 1.0f / gamma;
  for (int j = 0; j < 4096; ++j) {
    const int v = static_cast<int>(std::pow(j * (1.0 / 4096.0), static_cast<double>(inverseGamma)) *
                                       255.0 +
                                   0.5);
    toGamma[static_cast<size_t>(j)] = static_cast<uint8_t>(std::clamp(v, 0, 255));
  }

  std::vector<std::unique_ptr<SeparableResampler>> resamplers;
  resamplers.push_back(
      std::make_unique<SeparableResampler>(srcW, srcH, dstWidth, dstHeight, filterName));
  if (resamplers[0]->status() != SeparableResampler::Ok) {
    std::printf("Out of memory!\n");
    return {};
  }
  for (int c = 1; c < channels; ++c)
    resamplers.push_back(std::make_unique<SeparableResampler>(*resamplers[0]));

  juce::Image dst(source.getFormat(), dstWidth, dstHeight, false);
  const juce::Image::BitmapData in(source, juce::Image::BitmapData::readOnly);
  juce::Image::BitmapData out(dst, juce::Image::BitmapData::writeOnly);
  std::vector<std::vector<float>> rows(static_cast<size_t>(channels),
                                       std::vector<float>(static_cast<size_t>(srcW)));
  // Unpremultiplied byte for each opacity and premultiplied byte, computed once per call.
  std::vector<uint8_t> unpremultiplied;
  if (argb) {
    unpremultiplied.resize(256 * 256);
    for (int a = 0; a < 256; ++a)
      for (int c = 0; c < 256; ++c)
        unpremultiplied[static_cast<size_t>(a * 256 + c)] = static_cast<uint8_t>(
            a == 0 ? 0 : a == 255 ? c : std::min(c * 255 / a, 255));
  }
  float* channel[4] = {};
  for (int c = 0; c < channels; ++c) channel[c] = rows[static_cast<size_t>(c)].data();
  int dstY = 0;
  for (int y = 0; y < srcH; ++y) {
    const uint8_t* p = in.getLinePointer(y);
    for (int x = 0; x < srcW; ++x, p += in.pixelStride) {
      // Alpha has to be byte 3 of a pixel; the order of the three colour bytes does not matter
      // because they are treated alike. Alpha is a coverage and not a brightness, so it skips the
      // gamma table.
      if (argb) {
        const uint8_t* table = &unpremultiplied[static_cast<size_t>(p[3]) * 256];
        channel[0][x] = toLinear[table[p[0]]];
        channel[1][x] = toLinear[table[p[1]]];
        channel[2][x] = toLinear[table[p[2]]];
        channel[3][x] = p[3] * 0.0039215689f;
      } else {
        for (int c = 0; c < channels; ++c) channel[c][x] = toLinear[p[c]];
      }
    }
    for (int c = 0; c < channels; ++c) {
      if (!resamplers[static_cast<size_t>(c)]->putRow(rows[static_cast<size_t>(c)].data())) {
        std::printf("Out of memory!\n");
        return {};
      }
    }
    // One source row may complete no destination row or several, so this drains what is ready. The
    // channels have the same lists and the same number of rows, hence channel 0 is the one that
    // runs dry first and the others are not advanced alone.
    for (;;) {
      const float* results[4] = {};
      bool all = true;
      for (int c = 0; c < channels && all; ++c) {
        results[c] = resamplers[static_cast<size_t>(c)]->getRow();
        all = results[c] != nullptr;
      }
      if (!all) break;
      if (dstY >= dstHeight) internalError("plugin/image_resampler.cc", 1481);
      for (int x = 0; x < dstWidth; ++x) {
        uint8_t* q = out.getPixelPointer(x, dstY);
        for (int c = 0; c < channels; ++c) {
          const float v = results[c][x];
          if (argb && c == 3) {
            q[c] = static_cast<uint8_t>(std::clamp(static_cast<int>(255.0f * v + 0.5f), 0, 255));
          } else {
            const int j = std::clamp(static_cast<int>(4096.0f * v + 0.5f), 0, 4095);
            q[c] = toGamma[static_cast<size_t>(j)];
          }
        }
        // Alpha is written last in the loop above, so q[3] is ready here. A colour of 200 at
        // opacity 128 becomes 25727 >> 8 = 100. Full opacity is skipped because the shift would
        // turn 255 into 254.
        if (argb) {
          const int a = q[3];
          if (a == 0) q[0] = q[1] = q[2] = 0;
          else if (a != 255)
            for (int c = 0; c < 3; ++c) q[c] = static_cast<uint8_t>((q[c] * a + 127) >> 8);
        }
      }
      ++dstY;
    }
  }
  return dst;
}

}  // namespace vesk
