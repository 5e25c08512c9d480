// relay-sim: the reference relay service for tests and the demo.
//   relay-sim --listen HOST:PORT --initial-key HEX32 --scenario FILE.json [--record FILE.jsonl]
//             [--record-data hex|count]
// Prints the bound address (and every device port) on stdout, then serves until SIGINT or SIGTERM.
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/number_text.h"
#include "base/program_version.h"
#include "relay_sim_server.h"

namespace {

using namespace orv::relaysim;

// Printed on --help and, after the problem text, when the command line is rejected.
constexpr const char* kUsage =
    "usage: relay-sim --listen HOST:PORT --initial-key HEX32 --scenario FILE.json [--record FILE.jsonl]\n"
    "                 [--record-data hex|count]\n"
    "       relay-sim --help | --version\n";

struct CommandLine {
  std::string host;
  uint16_t port = 0;
  orv::ByteString initialKey;
  std::string scenarioPath;
  std::optional<std::string> recordPath;
  // Data bytes are recorded as hex unless --record-data count is given.
  bool recordDataHex = true;
};

// Throws rather than exits so that main's first catch prints the problem with the usage text and
// returns 2.
[[noreturn]] void Usage(const std::string& problem) { throw std::invalid_argument(problem); }

// "HOST:PORT", "[v6 address]:PORT"; the port is required (0 picks a free one).
void ParseListen(const std::string& text, CommandLine& line) {
  // The last colon separates the port, so "[::1]:7000" gives host "::1" once the brackets are
  // dropped, and port 7000; an empty host or empty port is refused.
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) Usage("--listen needs HOST:PORT");
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // At most five digits are taken, so 99999 still parses and is refused by the range check.
  const std::optional<uint64_t> port = orv::ParseDigits(text.substr(colon + 1), 5);
  if (!port || *port > 65535) Usage("--listen: the port must be a number from 0 to 65535");
  line.host = host;
  line.port = static_cast<uint16_t>(*port);
}

CommandLine Parse(int argc, char** argv) {
  CommandLine line;
  bool listen = false, key = false;
  // Each later option takes the next argument as its value, even one that starts with "--"; a
  // repeated option keeps its last value.
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    // Prints and exits at once, without checking any options that came before.
    if (option == "--help" || option == "-h") {
      std::cout << kUsage;
      std::exit(0);
    }
    if (option == "--version") {
      std::cout << "relay-sim " << orv::kProgramVersion << "\n";
      std::exit(0);
    }
    if (i + 1 >= argc) Usage("missing value after " + std::string(option));
    const std::string value = argv[++i];
    if (option == "--listen") {
      ParseListen(value, line);
      listen = true;
    } else if (option == "--initial-key") {
      // Only the length is checked here.
      if (value.size() != 32) Usage("--initial-key needs 32 hex digits");
      line.initialKey = orv::ParseHex(value);
      key = true;
    } else if (option == "--scenario") {
      line.scenarioPath = value;
    } else if (option == "--record") {
      line.recordPath = value;
    } else if (option == "--record-data") {
      if (value != "hex" && value != "count") Usage("--record-data is hex or count");
      line.recordDataHex = value == "hex";
    } else {
      Usage("unknown option " + std::string(option));
    }
  }
  if (!listen) Usage("--listen is required");
  if (!key) Usage("--initial-key is required");
  // --record and --record-data are optional; the other three are required.
  if (line.scenarioPath.empty()) Usage("--scenario is required");
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  CommandLine line;
  try {
    line = Parse(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "relay-sim: " << e.what() << "\n" << kUsage;
    return 2;
  }
  try {
    ServerOptions options;
    options.host = line.host;
    options.port = line.port;
    options.initialKey = line.initialKey;
    options.scenario = LoadScenarioFile(line.scenarioPath);
    std::unique_ptr<FileRecorder> recorder;
    if (line.recordPath) recorder = std::make_unique<FileRecorder>(*line.recordPath);
    // The server holds only a raw pointer; the recorder is declared before the server, so it is
    // destroyed after it.
    options.recorder = recorder.get();
    options.recordDataHex = line.recordDataHex;

    RelaySimServer server(std::move(options));
    std::cout << "relay-sim listening on " << server.Address() << "\n";
    for (const auto& [key, port] : server.DevicePorts())
      std::cout << "relay-sim device " << RecordText(Record(key)) << " listening on port " << port << "\n";
    // Flushed so a process reading standard output learns the bound address, including a port
    // chosen for 0, before Run takes over.
    std::cout.flush();
    server.Run(true);
    std::cout << "relay-sim stopped" << std::endl;
    return 0;
  } catch (const std::invalid_argument& e) {
    std::cerr << "relay-sim: " << e.what() << "\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "relay-sim: " << e.what() << "\n";
    return 1;
  }
}
