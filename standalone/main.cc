// The program: hands the command line to the framework, which runs the application object.
#include "standalone/standalone_app.h"

int main(int argc, char* argv[]) {
  juce::JUCEApplicationBase::createInstance = &vesk::createBrovaneApplication;
  return juce::JUCEApplicationBase::main(argc, const_cast<const char**>(argv));
}
