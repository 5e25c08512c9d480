#pragma once
// The tunnels' own texts (statuses, check messages, questions) are written in Russian, the language the
// system speaks. A program that shows them in another language installs a translator; every fixed text
// passes through it before values are put in, so a translation keeps its own word order around them.
// Without a translator the texts stay as they are (the headless program).
#include <initializer_list>
#include <string>
#include <string_view>

namespace orv {

// The translation of `source` in `context`; installed once, before any tunnel exists.
using TextTranslator = std::string (*)(const char* context, const char* source);
void SetTextTranslator(TextTranslator translator);

// Written out as `orv::TunnelTexts::tr("…")` at every text, so that Qt's lupdate collects them all under
// one context into the window's translation.
struct TunnelTexts {
  static std::string tr(const char* source);  // the text in the program's language
};

// `pattern` with each "%s" or "%d", in order, replaced by the next of `values` (a marker without a value
// stays as it is).
std::string FillIn(std::string_view pattern, std::initializer_list<std::string_view> values);

}  // namespace orv
