// corvane-agent: the desktop agent's program.

#include <cstdio>
#include <exception>
#include <string>

#include "CorvaneAgent/AppSettings.h"
#include "CorvaneAgent/AuthHandler.h"
#include "CorvaneAgent/Log.h"
#include "CorvaneAgent/ProtocolMessages.h"

int main() {
  using namespace corvane;
  try {
    AppSettings& settings = AppSettings::shared();
    AuthHandler auth(settings);
    std::printf("Corvane agent %s\n", std::string(kAgentVersion).c_str());
    std::printf("Settings:  %s\n", settings.file().c_str());
    std::printf("Device ID: %s\n", auth.deviceId().c_str());
    std::printf("PIN:       %s\n", auth.sessionPin().c_str());
    std::printf("Mode:      %s\n", settings.connectionMode().c_str());
    std::fflush(stdout);
    logLine("App", "The session services (listener, capture, input) are not part of this build yet");
    return 0;
  } catch (const std::exception& error) {
    logLine("App", std::string("Failed to start: ") + error.what());
    return 1;
  }
}
