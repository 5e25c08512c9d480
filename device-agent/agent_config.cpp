/*
 * Builds the agent's configuration from a key = value file and from command-line options that
 * override it. Both paths set values through SetKey, which dispatches on a key's index in kKeys.
 * ParseAgentCommandLine first collects the options, reads the file only when it is needed, applies
 * the file and then the overrides, and finally requires a serial port, a relay address and an
 * identity. Setters throw AgentConfigError with the bare problem, and callers rethrow it with the
 * file and line, or the option, in front.
 */
#include "device-agent/agent_config.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/number_text.h"
#include "base/system_error.h"
#include "base/text_compare.h"
#include "device-agent/line_settings_text.h"
#include "relay/device_link.h"

namespace orv {
namespace {

// A config file is a few lines; anything far larger is not one.
constexpr uintmax_t kMaxConfigFileSize = 64 * 1024;

struct ConfigKey {
  std::string_view key;
  // An empty option means the key can be set only in the file.
  std::string_view option;  // the command line's override, if any
};

// SetKey's switch and the required checks in ParseAgentCommandLine use these positions: 0 is
// serial_port, 1 relay, 2 identity, and 3 to 6 the line settings. Reordering entries changes which
// setter a key reaches.
constexpr ConfigKey kKeys[] = {
    {"serial_port", "--serial-port"},
    {"relay", "--relay"},
    {"identity", "--identity"},
    {"speed", ""},
    {"data_bits", ""},
    {"parity", ""},
    {"stop_bits", ""},
};
constexpr size_t kKeyCount = std::size(kKeys);

void SetSerialPort(std::string_view value, AgentConfig& config) {
  if (value.empty() || value.front() != '/') throw AgentConfigError("must be an absolute path such as /dev/ttyUSB0");
  for (const char c : value)
    if (static_cast<unsigned char>(c) < ' ' || c == 0x7F) throw AgentConfigError("has a control character");
  config.serialPort = std::string(value);
}

void SetIdentity(std::string_view value, AgentConfig& config) {
  if (!ValidDeviceIdentity(value))
    throw AgentConfigError("must be 1 to " + std::to_string(kMaxIdentityLength) +
                           " printable characters without blanks");
  config.identity = std::string(value);
}

void SetLineSetting(LineSettingField field, std::string_view value, AgentConfig& config) {
  std::string problem;
  // ReadLineSetting writes into config.line and fills `problem` when it refuses the value; that
  // text becomes the error, which the caller then prefixes.
  if (!ReadLineSetting(field, value, config.line, problem)) throw AgentConfigError(problem);
}

// Sets key number `index` of kKeys; throws AgentConfigError with the value's problem alone.
void SetKey(size_t index, std::string_view value, AgentConfig& config) {
  switch (index) {
    case 0:
      return SetSerialPort(value, config);
    case 1:
      return ParseRelayAddress(value, config);
    case 2:
      return SetIdentity(value, config);
    case 3:
      return SetLineSetting(LineSettingField::Speed, value, config);
    case 4:
      return SetLineSetting(LineSettingField::DataBits, value, config);
    case 5:
      return SetLineSetting(LineSettingField::Parity, value, config);
    // Index 6 lands here; callers pass only indexes below kKeyCount.
    default:
      return SetLineSetting(LineSettingField::StopBits, value, config);
  }
}

}  // namespace

void ParseRelayAddress(std::string_view text, AgentConfig& config) {
  std::string_view host;
  std::string_view port;
  // A bracketed host is an IPv6 address: "[::1]:7000" gives host "::1" and port "7000". A close at
  // 1 means the empty "[]".
  if (text.starts_with('[')) {
    const size_t close = text.find("]:");
    if (close == std::string_view::npos || close == 1) throw AgentConfigError("must be [IPv6 address]:PORT");
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // rfind takes the last colon, so a host that still has a colon is an unbracketed IPv6 address
    // and is refused. "::1:80" fails here, and ":80" fails on colon == 0.
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) throw AgentConfigError("must be HOST:PORT");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos)
      throw AgentConfigError("an IPv6 address goes in brackets: [ADDRESS]:PORT");
  }
  // The host cannot be empty here, because both branches above refuse an empty host.
  for (const char c : host)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7F || c == '[' || c == ']' || c == '/')
      throw AgentConfigError("the host has a character a host name cannot have");
  const std::optional<uint64_t> number = ParseDigits(port, 5);
  // A port of 0 is refused, so a relayPort of 0 keeps meaning "no relay address" in
  // ParseAgentCommandLine.
  if (!number || *number == 0 || *number > 65535) throw AgentConfigError("the port must be a number from 1 to 65535");
  // Both fields are set only after every check passes, so a refused address leaves the config as
  // it was.
  config.relayHost = std::string(host);
  config.relayPort = static_cast<uint16_t>(*number);
}

void ParseAgentConfigText(std::string_view text, std::string_view fileName, AgentConfig& config) {
  // One flag per kKeys entry, so a key given twice is an error even when both values are the same.
  bool seen[kKeyCount] = {};
  size_t lineNumber = 0;
  while (!text.empty()) {
    // Blank and comment lines are counted too, so line numbers in messages match the file.
    ++lineNumber;
    const size_t end = text.find('\n');
    const std::string_view line = TrimBlanks(text.substr(0, end));
    // The last line need not end in a break: npos takes the rest of the text and leaves it empty.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;

    const std::string place = std::string(fileName) + ":" + std::to_string(lineNumber) + ": ";
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) throw AgentConfigError(place + "expected key = value");
    const std::string_view key = TrimBlanks(line.substr(0, equals));
    const std::string_view value = TrimBlanks(line.substr(equals + 1));
    size_t index = 0;
    while (index < kKeyCount && kKeys[index].key != key) ++index;
    if (index == kKeyCount) throw AgentConfigError(place + "unknown key '" + LoggableText(key, 40) + "'");
    if (seen[index]) throw AgentConfigError(place + std::string(key) + " is given twice");
    // Marked before the value is checked, so an empty value still counts as given.
    seen[index] = true;
    if (value.empty()) throw AgentConfigError(place + std::string(key) + " has no value");
    try {
      SetKey(index, value, config);
    } catch (const AgentConfigError& e) {
      // Produces messages such as "agent.conf:2: relay: must be HOST:PORT".
      throw AgentConfigError(place + std::string(key) + ": " + e.what());
    }
  }
}

std::string ReadAgentConfigFile(const std::string& path) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  // The status is read with an error_code, so a failed query gives a status that is not known, and
  // exists() then reports false.
  if (!std::filesystem::exists(status)) throw AgentConfigError("cannot read " + path + ": the file does not exist");
  if (!std::filesystem::is_regular_file(status)) throw AgentConfigError("cannot read " + path + ": it is not a file");
  if (std::filesystem::file_size(path, error) > kMaxConfigFileSize)
    throw AgentConfigError("cannot read " + path + ": it is too large for a config file");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw AgentConfigError("cannot read " + path + ": " + SystemErrorText(static_cast<uint32_t>(errno)));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw AgentConfigError("cannot read " + path);
  return text.str();
}

AgentCommandLine ParseAgentCommandLine(const std::vector<std::string>& args, const ReadTextFile& readFile) {
  AgentCommandLine result;
  std::optional<std::string> configPath;
  std::optional<std::string> overrides[kKeyCount];
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view option = args[i];
    // Returns at once, so arguments after --help or --version are not checked and no file is read.
    // An argument before it can still throw first.
    if (option == "--help" || option == "-h") {
      result.command = AgentCommand::Help;
      return result;
    }
    if (option == "--version") {
      result.command = AgentCommand::Version;
      return result;
    }
    if (!option.starts_with("--")) throw AgentConfigError("unexpected argument '" + LoggableText(option, 40) + "'");
    // "--option VALUE" or "--option=VALUE".
    std::optional<std::string> value;
    // "--relay=h:1" gives "h:1". An '=' makes the value present even when it is empty, so
    // "--identity=" goes to the setter rather than taking the next argument.
    if (const size_t equals = option.find('='); equals != std::string_view::npos) {
      value = std::string(option.substr(equals + 1));
      option = option.substr(0, equals);
    }
    std::optional<std::string>* slot = nullptr;
    if (option == "--config") {
      slot = &configPath;
    } else {
      for (size_t k = 0; k < kKeyCount; ++k)
        if (!kKeys[k].option.empty() && kKeys[k].option == option) slot = &overrides[k];
    }
    if (slot == nullptr) throw AgentConfigError("unknown option " + LoggableText(option, 40));
    if (!value) {
      if (i + 1 >= args.size()) throw AgentConfigError(std::string(option) + " needs a value");
      // The next argument is taken as the value even when it starts with "--".
      value = args[++i];
    }
    if (*slot) throw AgentConfigError(std::string(option) + " is given twice");
    *slot = std::move(value);
  }

  // The file is skipped only when no --config is given and every key that has an option was
  // overridden.
  bool allOverridden = true;
  for (size_t k = 0; k < kKeyCount; ++k)
    if (!kKeys[k].option.empty() && !overrides[k]) allOverridden = false;
  const std::string fileName = configPath ? *configPath : std::string(kDefaultAgentConfigPath);
  const bool readsFile = configPath || !allOverridden;
  // The file goes first so that the overrides applied next replace its values.
  if (readsFile) ParseAgentConfigText(readFile(fileName), fileName, result.config);

  for (size_t k = 0; k < kKeyCount; ++k) {
    if (!overrides[k]) continue;
    try {
      SetKey(k, *overrides[k], result.config);
    } catch (const AgentConfigError& e) {
      // Errors name the option, as in "--relay: the port must be a number from 1 to 65535".
      throw AgentConfigError(std::string(kKeys[k].option) + ": " + e.what());
    }
  }

  // The hint names the option, and names the file key only when a file was read.
  const auto require = [&](bool given, std::string_view what, size_t k) {
    if (given) return;
    std::string text = "no " + std::string(what) + ": give " + std::string(kKeys[k].option);
    if (readsFile) text += " or set " + std::string(kKeys[k].key) + " in " + fileName;
    throw AgentConfigError(text);
  };
  require(!result.config.serialPort.empty(), "serial port", 0);
  require(result.config.relayPort != 0, "relay address", 1);
  require(!result.config.identity.empty(), "identity", 2);
  return result;
}

std::string AgentUsage() {
  return "usage: orvalis-device-agent [--config FILE] [--serial-port PATH] [--relay HOST:PORT] [--identity ID]\n"
         "       orvalis-device-agent --help | --version\n"
         "Carries a serial port's bytes and line settings to an Orvalis relay service.\n"
         "  --config FILE       key = value lines (default " +
         std::string(kDefaultAgentConfigPath) +
         ")\n"
         "  --serial-port PATH  the serial port, e.g. /dev/ttyUSB0 (overrides serial_port)\n"
         "  --relay HOST:PORT   the relay's device listener; [IPv6]:PORT (overrides relay)\n"
         "  --identity ID       the identity the relay knows this device by (overrides identity)\n"
         "Without --config and with all three options, no file is read.\n";
}

}  // namespace orv
