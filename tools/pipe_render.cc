// Pipe render: sounds one pipe, or a chord of pipes, of an organ given as an engine parameter
// file and writes what the voices radiate to a 32-bit float WAV file (channel 0 the mouths,
// channel 1 the pipe ends). On request the voices glide halfway through the note to a model
// whose cut-up is scaled, as a rebuilt organ model takes over sounding pipes.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bas/env.h"
#include "eng/modeled_organ.h"
#include "eng/param.h"
#include "eng/param_file.h"
#include "eng/pipe_generator.h"
#include "tools/float_wav.h"
#include "tools/output_file.h"

namespace {

// The ranges and defaults given here are repeated as numbers in run(); change both together.
const char kUsage[] =
    "usage: pipe_render <param.txt> <out.wav> <kb:rank:pos>[,<kb:rank:pos>...] [options]\n"
    "  --hold <seconds>     how long the pipes are held (default 1)\n"
    "  --tail <seconds>     how long to render after the release (default 1)\n"
    "  --glide <factor>     halfway through the hold, glide to a model whose cut-up is\n"
    "                       multiplied by factor (0.5 to 2)\n"
    "  --rate <hertz>       sample rate (default the archive's, else 48000)\n"
    "Exit status: 0 on success, 2 on bad input (command line, parameter file),\n"
    "1 on any other failure (the output cannot be written or is not finite).\n";

int usageError(const std::string& text) {
  std::fprintf(stderr, "pipe_render: %s\n%s", text.c_str(), kUsage);
  return 2;
}

// Accepts a whole argument within lo and hi, both included, and leaves `out` alone otherwise.
// "44100Hz" fails because text is left after the number. The range test is negated so that "nan",
// which strtod() accepts, is refused too.
bool parseNumber(const char* s, double lo, double hi, double& out) {
  char* end = nullptr;
  const double v = std::strtod(s, &end);
  if (end == s || *end != '\0' || !(v >= lo && v <= hi)) return false;
  out = v;
  return true;
}

bool parsePipes(const std::string& list, std::vector<vesk::PipeRef>& out) {
  std::istringstream in(list);
  for (std::string item; std::getline(in, item, ',');) {
    unsigned g = 0;
    int r = 0, k = 0;
    char tail = 0;
    // The %c catches trailing text: "0:2:10" converts three fields, "0:2:10x" four and "0:2" two,
    // and only three will do. An empty item between two commas fails as well. Whether the organ
    // has such a pipe is checked in run().
    if (std::sscanf(item.c_str(), "%u:%d:%d%c", &g, &r, &k, &tail) != 3 || r < 0 || k < 0)
      return false;
    out.push_back({g, r, k});
  }
  return !out.empty();
}

// For failures that are not the user's input: status 1 and no usage text.
int fileError(const std::string& text) {
  std::fprintf(stderr, "pipe_render: %s\n", text.c_str());
  return 1;
}

int run(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc < 4) return usageError("missing arguments");
  const std::string paramPath = argv[1], outPath = argv[2];
  std::vector<vesk::PipeRef> refs;
  if (!parsePipes(argv[3], refs)) return usageError(std::string("bad pipe list: ") + argv[3]);
  // Zero for glide and rate means not given; the ranges accepted below exclude it, so it cannot
  // come from the command line.
  double hold = 1, tail = 1, glide = 0, rate = 0;
  // Options come in pairs of name and value, hence the step of two. When one is repeated, the last
  // value counts.
  for (int i = 4; i < argc; i += 2) {
    const std::string opt = argv[i];
    if (i + 1 >= argc) return usageError("missing value for " + opt);
    bool ok = false;
    if (opt == "--hold") ok = parseNumber(argv[i + 1], 0.01, 600, hold);
    else if (opt == "--tail") ok = parseNumber(argv[i + 1], 0, 600, tail);
    else if (opt == "--glide") ok = parseNumber(argv[i + 1], 0.5, 2, glide);
    else if (opt == "--rate") ok = parseNumber(argv[i + 1], 8000, 384000, rate);
    else return usageError("unknown option " + opt);
    if (!ok) return usageError("bad value for " + opt + ": " + argv[i + 1]);
  }

  vesk::Param param;
  std::string error;
  if (!vesk::readParamFile(paramPath, param, error)) {
    std::fprintf(stderr, "pipe_render: %s\n", error.c_str());
    return 2;
  }
  // Rate and block length are settled before `param` goes to compute(). The test of the archive's
  // rate is negated so that a NaN also falls back to 48000.
  if (rate > 0)
    param.output.final_sample_rate = static_cast<float>(rate);
  else if (!(param.output.final_sample_rate >= 8000 && param.output.final_sample_rate <= 384000))
    param.output.final_sample_rate = 48000.0f;
  if (param.output.nchunk < 4 || param.output.nchunk > 4096) param.output.nchunk = 256;

  vesk::ModeledOrgan organ;
  organ.compute(param);
  const auto& pipes = organ.pipes;
  std::vector<std::unique_ptr<vesk::PipeGenerator>> voices;
  // Runs parallel to `voices`. The pointers lead into organ.pipes, so the organ must stay in place
  // and unchanged until the last block is rendered.
  std::vector<const vesk::ModeledPipe*> models;
  for (const vesk::PipeRef& p : refs) {
    // The group is tested first because it indexes the two arrays after it. The casts to unsigned
    // keep their value, since parsePipes() has refused negative numbers.
    if (p.group >= pipes.rowCount.size() || uint32_t(p.row) >= pipes.rowCount[p.group] ||
        uint32_t(p.column) >= pipes.stride[p.group]) {
      std::fprintf(stderr, "pipe_render: no pipe %u:%d:%d in %s\n", p.group, p.row, p.column,
                   paramPath.c_str());
      return 2;
    }
    models.push_back(&pipes.at(p.group, uint32_t(p.row), uint32_t(p.column)));
    voices.push_back(std::make_unique<vesk::PipeGenerator>());
    voices.back()->init(*models.back());
  }

  const uint32_t block = param.output.nchunk;
  const double fs = param.output.final_sample_rate;
  // Rounded down plus one, so even a tail of 0 gives one block. One second at 48000 Hz in blocks
  // of 256 is 187.5, which becomes 188 blocks or 48128 frames.
  const uint64_t holdBlocks = static_cast<uint64_t>(hold * fs / block) + 1;
  const uint64_t tailBlocks = static_cast<uint64_t>(tail * fs / block) + 1;
  const uint64_t frames = (holdBlocks + tailBlocks) * block;
  // A frame is two channels of four bytes. The header stores the data size plus 38 in a 32-bit
  // field, and the 64 kept free covers that addition.
  if (frames * 2 * 4 > 0xFFFFFFFFull - 64)
    return usageError("too long for a WAV file at this rate: shorten --hold or --tail");

  // Each block goes to the file as it is made, so memory does not grow with the length; the
  // file replaces an earlier one only once the whole sound is known to be finite.
  vesk::tools::OutputFile wav;
  // The header holds whole hertz; a fraction in the archive's rate is cut off.
  const uint32_t wavRate = static_cast<uint32_t>(fs);
  // The header already states the final length, so the loop below has to write exactly `frames`
  // frames.
  if (!wav.open(outPath, error) ||
      !wav.write(vesk::tools::floatWavHeader(2, wavRate, frames), error))
    return fileError(error);
  vesk::SamplesChunk chunk;
  chunk.allocate(2, block);
  std::vector<float> out(2 * static_cast<size_t>(block));
  std::string bytes;
  bool finite = true;
  for (auto& v : voices) v->noteOn(0);
  // Changes take effect at block starts, before the block is rendered. With 188 hold blocks the
  // glide comes at block 94 and the release at block 188; half of the hold is always less than the
  // whole, so the glide comes first.
  for (uint64_t b = 0; b < holdBlocks + tailBlocks; ++b) {
    if (b == holdBlocks)
      for (auto& v : voices) v->noteOff(0);
    if (glide > 0 && b == holdBlocks / 2) {
      for (size_t i = 0; i < voices.size(); ++i) {
        // A copy, so the organ's own model keeps its value.
        vesk::ModeledPipe moved = *models[i];
        moved.W *= glide;
        auto next = std::make_unique<vesk::PipeGenerator>();
        next->init(moved);
        // Has to come before the assignment below, which destroys the old generator whose state is
        // taken.
        next->takeOverState(*voices[i]);
        voices[i] = std::move(next);
      }
    }
    // The voices are added into this buffer; without clearing it the previous block would sound
    // again.
    std::fill(out.begin(), out.end(), 0.0f);
    for (auto& v : voices) {
      // A voice that has ended adds nothing, but the block is still written as zeros, which keeps
      // the length the header states.
      if (!v->sounding) continue;
      v->render(chunk);
      // The chunk is shared by the voices, so each one is mixed in before the next renders. Frame
      // i lands at 2i and 2i + 1, and the sum is neither scaled nor clipped.
      for (uint32_t i = 0; i < block; ++i) {
        out[2 * i] += chunk.channel(0)[i];
        out[2 * i + 1] += chunk.channel(1)[i];
      }
    }
    bytes.clear();
    for (float s : out) {
      // Once false it stays false. Rendering goes on to the end and the result is judged after the
      // loop.
      finite = finite && std::isfinite(s);
      vesk::tools::putFloat(bytes, s);
    }
    if (!wav.write(bytes, error)) return fileError(error);
  }
  if (!finite) {
    wav.discard();
    return fileError("the rendered sound is not finite; " + outPath + " is left as it was");
  }
  // Only here does the output path change; a return before this point leaves the cleanup to the
  // destructor of `wav`.
  if (!wav.commit(error)) return fileError(error);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  vesk::initBaseLibrary();
  // runTool() turns running out of memory inside run() into a message and status 1.
  return vesk::tools::runTool("pipe_render", run, argc, argv);
}
