// The small language of image effects written in the interface description ("img-effect",
// a theme's fallback effect, "stretch-to-fit") and in KVL_IMG_EFFECT: items separated by
// ";", each a name with arguments, applied in order to a loaded image.
#pragma once

#include <juce_graphics/juce_graphics.h>

namespace vesk {

// Applies every item of `effects` to `image` in turn; `factor` (1 or 2) is the image's
// resolution and multiplies stretch targets. Unknown items are reported and skipped. An
// item that leaves no pixels makes `image` null.
void parseImageEffect(juce::Image& image, const juce::String& effects, int factor);

}  // namespace vesk
