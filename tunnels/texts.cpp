/*
 * Installs an optional process-wide translator for the tunnel texts, and fills values into the
 * markers of the translated patterns.
 */
#include "tunnels/texts.h"

#include <atomic>

namespace orv {
namespace {

// Atomic, so a translator can be installed while other threads translate. Null means each source
// text is returned as it is.
std::atomic<TextTranslator> installedTranslator{nullptr};

}  // namespace

void SetTextTranslator(TextTranslator translator) { installedTranslator.store(translator); }

std::string TunnelTexts::tr(const char* source) {
  const TextTranslator translator = installedTranslator.load();
  return translator ? translator("orv::TunnelTexts", source) : std::string(source);
}

// Markers %s and %d are replaced in order by the values, with no formatting. A marker with no
// value left stays as written, and extra values are ignored. Example: "a %s b %d" with {"x"} gives
// "a x b %d".
std::string FillIn(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::string text;
  text.reserve(pattern.size());
  const std::string_view* next = values.begin();
  for (size_t at = 0; at < pattern.size(); ++at) {
    const bool marker =
        pattern[at] == '%' && at + 1 < pattern.size() && (pattern[at + 1] == 's' || pattern[at + 1] == 'd');
    if (marker && next != values.end()) {
      text += *next++;
      ++at;
    } else {
      text += pattern[at];
    }
  }
  return text;
}

}  // namespace orv
