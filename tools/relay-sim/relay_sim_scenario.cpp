/*
 * Turns a JSON scenario into Scenario values and fails on the first problem with an
 * invalid_argument that names its dotted path. Each object is checked for unknown fields, numbers
 * against their ranges and hex against its length. Texts are converted to the single-byte code
 * page. Connections and each tunnel's attempts are built by ParseSequence, which overlays every
 * list entry on a shared base and appends the base itself last, so neither list is ever empty.
 */
#include "relay_sim_scenario.h"

#include <fstream>
#include <initializer_list>
#include <stdexcept>
#include <string_view>

#include "session/ansi_text.h"

namespace orv::relaysim {
namespace {

using nlohmann::json;

// Every parse error goes through here, so messages read "scenario: PATH: MESSAGE".
[[noreturn]] void Fail(const std::string& path, const std::string& message) {
  throw std::invalid_argument("scenario: " + path + ": " + message);
}

// Builds dotted paths: "" and "verdict" give "verdict"; "tunnels.K" and "device" give
// "tunnels.K.device".
std::string Join(const std::string& path, std::string_view name) {
  return path.empty() ? std::string(name) : path + "." + std::string(name);
}

// Every object is checked against its known fields so that a misspelt one is an error, not a no-op.
void ExpectObject(const json& node, const std::string& path, std::initializer_list<std::string_view> fields) {
  // The top level has an empty path and is reported as "(top)".
  if (!node.is_object()) Fail(path.empty() ? "(top)" : path, "must be an object");
  for (const auto& item : node.items()) {
    bool known = false;
    for (const auto field : fields) known = known || item.key() == field;
    if (!known) Fail(Join(path, item.key()), "unknown field");
  }
}

// is_number_unsigned is false for negative integers and for floats. Those values fail here, along
// with strings and anything above `max`.
uint64_t Unsigned(const json& node, const std::string& path, uint64_t max) {
  if (!node.is_number_unsigned() || node.get<uint64_t>() > max)
    Fail(path, "must be a whole number from 0 to " + std::to_string(max));
  return node.get<uint64_t>();
}

template <typename T>
void ReadUnsigned(const json& node, std::string_view name, const std::string& path, T& into, uint64_t max) {
  // A missing field leaves `into` at the default of its struct.
  if (node.contains(name)) into = static_cast<T>(Unsigned(node.at(name), Join(path, name), max));
}

void ReadBool(const json& node, std::string_view name, const std::string& path, bool& into) {
  if (!node.contains(name)) return;
  const json& value = node.at(name);
  // Accepts true or false, or 0 or 1. Any other number fails in Unsigned with the range 0 to 1.
  if (value.is_boolean())
    into = value.get<bool>();
  else
    into = Unsigned(value, Join(path, name), 1) == 1;
}

std::string String(const json& node, const std::string& path) {
  if (!node.is_string()) Fail(path, "must be a string");
  return node.get<std::string>();
}

// Texts are written in the scenario as UTF-8 and travel in the relay link's single-byte code page.
void ReadText(const json& node, std::string_view name, const std::string& path, ByteString& into) {
  if (node.contains(name)) into = Utf8ToWindows1251(String(node.at(name), Join(path, name)));
}

ByteString Hex(const json& node, const std::string& path, std::optional<size_t> size = std::nullopt) {
  ByteString bytes;
  // ParseHex's own message is kept, but prefixed with the path like every other failure.
  try {
    bytes = ParseHex(String(node, path));
  } catch (const std::invalid_argument& e) {
    Fail(path, e.what());
  }
  // The size is counted in bytes and the message in digits: an 8-byte value needs 16 hex digits.
  if (size && bytes.size() != *size) Fail(path, "must be " + std::to_string(*size * 2) + " hex digits");
  return bytes;
}

// An ordinal given as a number or as the enumeration value's name.
uint8_t Ordinal(const json& node, const std::string& path, std::initializer_list<std::string_view> names) {
  // A name gives its position in `names`, so the name lists below must follow the enumeration's
  // order; "dcsConnected" gives 2. A number from 0 to 255 passes through without being checked
  // against the names.
  if (node.is_string()) {
    uint8_t index = 0;
    for (const auto name : names) {
      if (node.get<std::string>() == name) return index;
      ++index;
    }
    Fail(path, "unknown name \"" + node.get<std::string>() + "\"");
  }
  return static_cast<uint8_t>(Unsigned(node, path, 255));
}

DatasourceStatus ParseDatasource(const json& node, const std::string& path) {
  ExpectObject(node, path, {"web_params", "connected", "state", "close_reason", "extended"});
  DatasourceStatus status;
  ReadText(node, "web_params", path, status.webParams);
  ReadBool(node, "connected", path, status.connectedToServer);
  if (node.contains("state"))
    status.channelState =
        Ordinal(node.at("state"), Join(path, "state"), {"dcsUnknown", "dcsConnecting", "dcsConnected", "dcsClosed"});
  if (node.contains("close_reason"))
    status.closeReason =
        Ordinal(node.at("close_reason"), Join(path, "close_reason"),
                {"crUnknown", "crClosedDueToOpenErrorDueToInterferedTunnel",
                 "crClosedDueToOpenErrorDueToMultipleInterferedTunnels", "crClosedDueToOpenError",
                 "crClosedTemporarilyDueToNeedToBeReopened", "crClosedDueToInterferedTunnel",
                 "crClosedDueToLocalChannelClosed", "crClosedByDevice", "crClosedDueToWebserverTimeout",
                 "crClosedDueToOpenErrorDueToBadParameters", "crClosedDueToConnectionLost"});
  ReadText(node, "extended", path, status.extended);
  return status;
}

Action ParseAction(const json& node, const std::string& path) {
  ExpectObject(node, path, {"at_ms", "data_hex", "data_text", "datasource", "keepalive", "message", "close"});
  Action action;
  ReadUnsigned(node, "at_ms", path, action.atMs, UINT32_MAX);
  // Presence is counted, not value, so "keepalive": false or null still selects a keepalive. That
  // value is never read.
  int kinds = 0;
  for (const char* kind : {"data_hex", "data_text", "datasource", "keepalive", "message", "close"})
    kinds += node.contains(kind) ? 1 : 0;
  if (kinds != 1) Fail(path, "needs exactly one of data_hex, data_text, datasource, keepalive, message, close");
  if (node.contains("data_hex")) {
    action.kind = Action::Kind::Data;
    action.bytes = Hex(node.at("data_hex"), Join(path, "data_hex"));
  } else if (node.contains("data_text")) {
    action.kind = Action::Kind::Data;
    // data_text is taken byte for byte from the UTF-8 string, with no code-page conversion, unlike
    // ReadText.
    action.bytes = String(node.at("data_text"), Join(path, "data_text"));
  } else if (node.contains("datasource")) {
    action.kind = Action::Kind::Datasource;
    action.datasource = ParseDatasource(node.at("datasource"), Join(path, "datasource"));
  } else if (node.contains("keepalive")) {
    action.kind = Action::Kind::Keepalive;
  } else if (node.contains("message")) {
    const std::string at = Join(path, "message");
    const json& message = node.at("message");
    ExpectObject(message, at, {"type", "payload_hex"});
    action.kind = Action::Kind::Message;
    // A type above 7 fails. Without "type", the Action default kRelayDataMessage stays; without
    // payload_hex, the payload is empty.
    ReadUnsigned(message, "type", at, action.messageType, 7);
    if (message.contains("payload_hex")) action.bytes = Hex(message.at("payload_hex"), Join(at, "payload_hex"));
  } else {
    action.kind = Action::Kind::Close;
  }
  // The limit applies to both data forms after decoding, so 65000 bytes is 130000 hex digits.
  // Message payloads have no limit here.
  if (action.kind == Action::Kind::Data && action.bytes.size() > 65000) Fail(path, "data longer than 65000 bytes");
  return action;
}

std::vector<Action> ParseActions(const json& node, std::string_view name, const std::string& path) {
  std::vector<Action> actions;
  // An absent list gives no actions. A present list must be an array, and each entry is reported
  // by index, as in "after_hello[2]".
  if (!node.contains(name)) return actions;
  const std::string at = Join(path, name);
  if (!node.at(name).is_array()) Fail(at, "must be an array");
  for (size_t i = 0; i < node.at(name).size(); ++i)
    actions.push_back(ParseAction(node.at(name)[i], at + "[" + std::to_string(i) + "]"));
  return actions;
}

ConnectionPlan ParseConnection(const json& node, const std::string& path) {
  ExpectObject(node, path,
               {"hello", "hello_delay_ms", "close_after_ms", "after_hello", "challenge_hex", "session_key_hex"});
  ConnectionPlan plan;
  ReadBool(node, "hello", path, plan.hello);
  ReadUnsigned(node, "hello_delay_ms", path, plan.helloDelayMs, UINT32_MAX);
  ReadUnsigned(node, "close_after_ms", path, plan.closeAfterMs, UINT32_MAX);
  plan.afterHello = ParseActions(node, "after_hello", path);
  // The challenge must be 8 bytes and the session key 16; when absent, they stay unset.
  if (node.contains("challenge_hex")) plan.challenge = Hex(node.at("challenge_hex"), Join(path, "challenge_hex"), 8);
  if (node.contains("session_key_hex"))
    plan.sessionKey = Hex(node.at("session_key_hex"), Join(path, "session_key_hex"), 16);
  return plan;
}

TunnelDescription ParseDescription(const json& node, const std::string& path) {
  ExpectObject(
      node, path,
      {"TunnelId", "TunnelLocalInterfaceId", "TunnelName", "TunnelDesc", "TunnelDefParamsStr", "TunnelParamsDesc"});
  TunnelDescription description;
  // Both ids must fit in 0 to 255, and the four texts are converted to the code page.
  ReadUnsigned(node, "TunnelId", path, description.TunnelId, 255);
  ReadUnsigned(node, "TunnelLocalInterfaceId", path, description.TunnelLocalInterfaceId, 255);
  ReadText(node, "TunnelName", path, description.TunnelName);
  ReadText(node, "TunnelDesc", path, description.TunnelDesc);
  ReadText(node, "TunnelDefParamsStr", path, description.TunnelDefParamsStr);
  ReadText(node, "TunnelParamsDesc", path, description.TunnelParamsDesc);
  return description;
}

TunnelPlan ParseTunnelPlan(const json& node, const std::string& path) {
  ExpectObject(node, path,
               {"verdict", "refuse_code", "description", "redirect", "reply_hex", "reply_delay_ms", "before_reply",
                "after_auth", "keepalive_ms", "close_after_ms"});
  TunnelPlan plan;
  // A missing verdict keeps Refuse, the TunnelPlan default.
  if (node.contains("verdict")) {
    const std::string at = Join(path, "verdict");
    const std::string verdict = String(node.at("verdict"), at);
    if (verdict == "accept")
      plan.verdict = Verdict::Accept;
    else if (verdict == "refuse")
      plan.verdict = Verdict::Refuse;
    else if (verdict == "redirect")
      plan.verdict = Verdict::Redirect;
    else if (verdict == "silent")
      plan.verdict = Verdict::Silent;
    else
      Fail(at, "must be accept, refuse, redirect or silent");
  }
  // This is checked whatever the verdict is, so a refuse_code equal to kAuthorizationAccepted is
  // rejected even in an accept plan.
  ReadUnsigned(node, "refuse_code", path, plan.refuseCode, 255);
  if (plan.refuseCode == kAuthorizationAccepted) Fail(Join(path, "refuse_code"), "0x01 means accepted");
  if (node.contains("description"))
    plan.description = ParseDescription(node.at("description"), Join(path, "description"));
  // A redirect object may come with any verdict, and only Redirect requires one. Because attempts
  // are merged over the base, a redirect in the base satisfies every attempt.
  if (node.contains("redirect")) {
    const std::string at = Join(path, "redirect");
    const json& redirect = node.at("redirect");
    ExpectObject(redirect, at, {"server", "validity_s", "length"});
    ReadText(redirect, "server", at, plan.redirect.server);
    ReadUnsigned(redirect, "validity_s", at, plan.redirect.validitySeconds, 65535);
    if (redirect.contains("length"))
      plan.redirect.length = static_cast<uint16_t>(Unsigned(redirect.at("length"), Join(at, "length"), 65535));
  } else if (plan.verdict == Verdict::Redirect) {
    Fail(path, "verdict redirect needs a redirect object");
  }
  // reply_hex has no length check.
  if (node.contains("reply_hex")) plan.reply = Hex(node.at("reply_hex"), Join(path, "reply_hex"));
  ReadUnsigned(node, "reply_delay_ms", path, plan.replyDelayMs, UINT32_MAX);
  plan.beforeReply = ParseActions(node, "before_reply", path);
  plan.afterAuth = ParseActions(node, "after_auth", path);
  ReadUnsigned(node, "keepalive_ms", path, plan.keepaliveMs, UINT32_MAX);
  ReadUnsigned(node, "close_after_ms", path, plan.closeAfterMs, UINT32_MAX);
  return plan;
}

// An object whose entries in `listName` each override its other fields, one entry per occurrence; the
// object itself stands for every occurrence after the list.
template <typename Plan, typename ParseOne>
std::vector<Plan> ParseSequence(const json& base, const json* list, const std::string& listPath, ParseOne parseOne,
                                const std::string& basePath) {
  std::vector<Plan> plans;
  if (list) {
    if (!list->is_array()) Fail(listPath, "must be an array");
    for (size_t i = 0; i < list->size(); ++i) {
      const std::string at = listPath + "[" + std::to_string(i) + "]";
      if (!(*list)[i].is_object()) Fail(at, "must be an object");
      // Each entry is an RFC 7396 merge patch over the base: its fields replace the base's, nested
      // objects merge, and a null removes a field. With base {"verdict":"refuse"} and attempts
      // [{"verdict":"accept"}], the first attempt accepts and every later one refuses.
      json merged = base;
      merged.merge_patch((*list)[i]);
      // Errors in a merged entry are reported at the entry's path, even for a field that came from
      // the base.
      plans.push_back(parseOne(merged, at));
    }
  }
  // The base is parsed last under its own path, so it is checked even when a list is given, and
  // ForAttempt and ForConnection repeat it.
  plans.push_back(parseOne(base, basePath));
  return plans;
}

TunnelScenario ParseTunnel(const json& node, const std::string& path, bool tcpDeviceAllowed) {
  if (!node.is_object()) Fail(path, "must be an object");
  // attempts and device are removed, so merge_patch never copies them into an attempt and
  // ParseTunnelPlan does not reject them as unknown fields.
  json base = node;
  base.erase("attempts");
  base.erase("device");
  TunnelScenario tunnel;
  tunnel.attempts = ParseSequence<TunnelPlan>(base, node.contains("attempts") ? &node.at("attempts") : nullptr,
                                              Join(path, "attempts"), ParseTunnelPlan, path);
  // The device block is read once per tunnel, not per attempt. Without it, the DevicePlan defaults
  // (echo, port 0) hold.
  if (node.contains("device")) {
    const std::string at = Join(path, "device");
    const json& device = node.at("device");
    ExpectObject(device, at, {"mode", "port"});
    if (device.contains("mode")) {
      const std::string mode = String(device.at("mode"), Join(at, "mode"));
      if (mode == "echo")
        tunnel.device.mode = DeviceMode::Echo;
      else if (mode == "tcp")
        tunnel.device.mode = DeviceMode::Tcp;
      else if (mode == "none")
        tunnel.device.mode = DeviceMode::None;
      else
        Fail(Join(at, "mode"), "must be echo, tcp or none");
    }
    ReadUnsigned(device, "port", at, tunnel.device.port, 65535);
    // Only keys under "tunnels" may use a device port. unknown_key passes false, so "tcp" there
    // fails.
    if (tunnel.device.mode == DeviceMode::Tcp && !tcpDeviceAllowed)
      Fail(Join(at, "mode"), "a device port needs a named tunnel key");
  }
  return tunnel;
}

}  // namespace

Scenario ParseScenario(const json& document) {
  // "comment" is accepted and never read.
  ExpectObject(document, "", {"comment", "connection", "connections", "unknown_key", "tunnels"});
  Scenario scenario;
  const json noFields = json::object();
  // Without "connection", an empty object is the base, so every connection gets the ConnectionPlan
  // defaults unless a "connections" entry overrides them.
  const json& connection = document.contains("connection") ? document.at("connection") : noFields;
  if (!connection.is_object()) Fail("connection", "must be an object");
  scenario.connections = ParseSequence<ConnectionPlan>(
      connection, document.contains("connections") ? &document.at("connections") : nullptr, "connections",
      ParseConnection, "connection");

  // Without "unknown_key", the empty object yields one default attempt: refuse with code 0.
  scenario.unknownKey =
      ParseTunnel(document.contains("unknown_key") ? document.at("unknown_key") : noFields, "unknown_key", false);
  // If two keys reduce to the same bytes, emplace keeps the one met first and ignores the other.
  if (document.contains("tunnels")) {
    const json& tunnels = document.at("tunnels");
    if (!tunnels.is_object()) Fail("tunnels", "must be an object");
    // The session sends the low 8 bits of each character of the key; match keys in that form.
    for (const auto& item : tunnels.items())
      scenario.tunnels.emplace(LowBytesOfCharacters(item.key()),
                               ParseTunnel(item.value(), Join("tunnels", item.key()), true));
  }
  return scenario;
}

Scenario LoadScenarioFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing file and malformed JSON both surface as invalid_argument, the type ParseScenario
  // throws, so callers catch one type.
  if (!in) throw std::invalid_argument("scenario: cannot open " + path);
  json document;
  try {
    document = json::parse(in);
  } catch (const json::parse_error& e) {
    throw std::invalid_argument("scenario: " + path + ": " + e.what());
  }
  return ParseScenario(document);
}

}  // namespace orv::relaysim
