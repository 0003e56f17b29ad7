/*
 * Builds the shell line that restarts the program; a quote inside a word closes the quoting, adds
 * \' and reopens it, so it's becomes 'it'\''s'.
 */
#include "standalone/jack_session.h"

namespace vesk {

std::string shellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

std::string jackRestartCommand(const std::string& executable, const std::string& clientUuid) {
  return shellQuote(executable) + " --jack-uuid " + shellQuote(clientUuid) +
         " --jack-session \"${SESSION_DIR}\"";
}

}  // namespace vesk
