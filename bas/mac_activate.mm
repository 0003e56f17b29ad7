// Brings the application to the front at start (macOS build only).
#import <AppKit/AppKit.h>

#include "bas/mac_system.h"

namespace vesk {

void activateApplication() { [NSApp activateIgnoringOtherApps:YES]; }

}  // namespace vesk
