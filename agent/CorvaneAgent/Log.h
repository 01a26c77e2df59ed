#pragma once

#include <string_view>

namespace corvane {

// Writes one diagnostic line "[Tag] text\n" to standard error with a single
// write, so lines from different threads never interleave.
void logLine(std::string_view tag, std::string_view text);

}  // namespace corvane
