/*
 * Fills a pattern with the project's four compiled-in version numbers, but only for the program's
 * own file; any other file gets an empty string.
 */
#include "session/file_version.h"

#include <string>

#ifndef ORV_VERSION_MAJOR
#error "the build passes the project version as ORV_VERSION_MAJOR/MINOR/PATCH/TWEAK"
#endif

namespace orv {

std::string GetFileVersionString(std::string_view file, std::string_view pattern) {
  if (file != kOwnProgramFile) return {};
  const int numbers[4] = {ORV_VERSION_MAJOR, ORV_VERSION_MINOR, ORV_VERSION_PATCH, ORV_VERSION_TWEAK};
  std::string text;
  size_t next = 0;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size()) {
      if (pattern[i + 1] == 'd') {
        // Each "%d" takes the next number and from the fifth on becomes empty, so "%d.%d" gives
        // "1.2" for numbers 1, 2, 3, 4.
        text += next < 4 ? std::to_string(numbers[next++]) : std::string();
        ++i;
        continue;
      }
      if (pattern[i + 1] == '%') {
        text += '%';
        ++i;
        continue;
      }
    }
    text += pattern[i];
  }
  return text;
}

}  // namespace orv
