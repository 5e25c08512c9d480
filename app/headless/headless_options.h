#pragma once
// The command line of orvalis-tunnel-headless.
#include <optional>
#include <string>
#include <vector>

namespace orv {

struct HeadlessOptions {
  enum class Mode { Run, Add, List, Remove, Version, Help };
  Mode mode = Mode::Run;
  std::optional<std::string> config;  // the settings file; the usual one when absent
  int removeNumber = 0;               // --remove N, from 1
  bool log = false;                   // print the event log too
  bool forceInterfering = false;      // answer Yes to the interfering-tunnel question
};

// The options, or nullopt with `error` set for a bad command line.
std::optional<HeadlessOptions> ParseHeadlessOptions(const std::vector<std::string>& args, std::string& error);

extern const char* const kHeadlessUsage;

}  // namespace orv
