// Pictures the tests take of what they draw, written as PNG under the build tree for a person
// to look at: build/tests/<folder>/snapshots/<name>.
#pragma once

#include <string>

#include <juce_graphics/juce_graphics.h>

namespace vesk::test {

// False when the file could not be written.
inline bool writeSnapshotIn(const std::string& folder, const juce::Image& image,
                            const std::string& name) {
  const juce::File out(juce::String(VESK_BINARY_DIR) + "/tests/" + folder + "/snapshots/" + name);
  out.getParentDirectory().createDirectory();
  out.deleteFile();
  juce::FileOutputStream stream(out);
  return stream.openedOk() && juce::PNGImageFormat().writeImageToStream(image, stream);
}

}  // namespace vesk::test
