/*
 * Turns the headless program's arguments into HeadlessOptions in one pass from left to right. Each
 * argument must match whole. --config and --remove take the next argument as their value, while
 * --log and --force-interfering are flags that may appear anywhere and may repeat. The setMode
 * lambda allows at most one mode argument. Any failure stops at once with `error` set and nullopt
 * returned, and with no mode argument the mode stays Run.
 */
#include "app/headless/headless_options.h"

#include <charconv>
#include <string>

namespace orv {

const char* const kHeadlessUsage =
    "usage: orvalis-tunnel-headless [--config FILE] [--log] [--force-interfering]   run the saved tunnels\n"
    "       orvalis-tunnel-headless [--config FILE] --add        apply a tunnel key read from standard input\n"
    "       orvalis-tunnel-headless [--config FILE] --list       list the saved tunnels\n"
    "       orvalis-tunnel-headless [--config FILE] --remove N   delete tunnel N\n"
    "       orvalis-tunnel-headless --version                    print the program's version\n"
    "       orvalis-tunnel-headless --help                       print this text\n";

std::optional<HeadlessOptions> ParseHeadlessOptions(const std::vector<std::string>& args, std::string& error) {
  HeadlessOptions options;
  bool modeGiven = false;
  // Every mode argument goes through this, and a repeat of the same one also counts as a second
  // mode, so `--list --list` fails.
  const auto setMode = [&](HeadlessOptions::Mode mode) {
    if (modeGiven) {
      error = "only one of --add, --list, --remove, --version and --help may be given";
      return false;
    }
    modeGiven = true;
    options.mode = mode;
    return true;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--config") {
      // An empty next argument is refused too, so an empty path never reaches options.config.
      if (i + 1 >= args.size() || args[i + 1].empty()) {
        error = "--config needs a file";
        return std::nullopt;
      }
      options.config = args[++i];
    } else if (arg == "--add") {
      if (!setMode(HeadlessOptions::Mode::Add)) return std::nullopt;
    } else if (arg == "--list") {
      if (!setMode(HeadlessOptions::Mode::List)) return std::nullopt;
    } else if (arg == "--remove") {
      if (!setMode(HeadlessOptions::Mode::Remove)) return std::nullopt;
      if (i + 1 >= args.size()) {
        error = "--remove needs a tunnel number";
        return std::nullopt;
      }
      const std::string& number = args[++i];
      // from_chars writes straight into removeNumber and accepts a leading '-' but not '+'. "-2"
      // parses and then fails the range check, "+3" fails with an error code, "3x" stops at 'x' so
      // `end` misses the end, and a value beyond int sets result_out_of_range.
      const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), options.removeNumber);
      if (ec != std::errc() || end != number.data() + number.size() || options.removeNumber < 1) {
        error = "--remove needs a tunnel number from 1";
        return std::nullopt;
      }
    } else if (arg == "--version") {
      if (!setMode(HeadlessOptions::Mode::Version)) return std::nullopt;
    } else if (arg == "--help" || arg == "-h") {
      if (!setMode(HeadlessOptions::Mode::Help)) return std::nullopt;
    } else if (arg == "--log") {
      options.log = true;
    } else if (arg == "--force-interfering") {
      options.forceInterfering = true;
    } else {
      // Only the 1-based position is reported: a bad third argument gives "unknown argument 3".
      error = "unknown argument " + std::to_string(i + 1) + " (arguments are not echoed)";
      return std::nullopt;
    }
  }
  return options;
}

}  // namespace orv
