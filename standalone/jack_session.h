// A JACK session request as the application sees it, and the line that restarts the program
// in a saved session. Session managers run that line through a shell, so every literal part
// of it is quoted.
#pragma once

#include <string>

namespace vesk {

struct JackSessionEvent {
  std::string sessionFolder;
  std::string clientUuid;
  std::string commandLine;  // written by the handler, sent back to JACK
  bool quit = false;        // save and quit
};

// `text` as one shell word: in single quotes, each ' written as '\''.
std::string shellQuote(const std::string& text);

// '<exe>' --jack-uuid '<uuid>' --jack-session "${SESSION_DIR}": the manager sets SESSION_DIR,
// which holds spaces in practice, hence the double quotes around it.
std::string jackRestartCommand(const std::string& executable, const std::string& clientUuid);

}  // namespace vesk
