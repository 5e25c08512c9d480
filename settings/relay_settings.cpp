/*
 * Checks and stores the relay service settings. CheckRelayServer splits an address at its first
 * ':' and hands the part before it to CheckHost and the rest to CheckPort, stopping at the first
 * problem. SaveRelaySettings runs that check and ParseRelayKeyHex first, then reads the section,
 * edits the list in memory and hands it back whole in one ReplaceSection. The read functions go
 * through IniFile on each call, so each sees the file as it is at that moment.
 */
#include "settings/relay_settings.h"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base/number_text.h"
#include "base/text_compare.h"
#include "settings/config_file.h"

namespace orv {
namespace {

// Lengths count bytes of the name as written; CheckHost tests these only after its character test,
// which lets through ASCII alone, so bytes and characters agree.
constexpr size_t kMaxLabelLength = 63;
constexpr size_t kMaxHostLength = 253;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool AllDigits(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), IsDigit); }

// The whole UTF-8 sequence that starts at `at`, so a message quotes a character, not a byte of it.
std::string CharacterAt(std::string_view text, size_t at) {
  // Continuation bytes have the form 10xxxxxx, so the loop stops at the next lead byte or the end;
  // for "é" (bytes C3 A9), starting at C3 gives both bytes.
  size_t end = at + 1;
  while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  return std::string(text.substr(at, end - at));
}

// Splits at every dot and keeps empty parts: "a..b" gives "a", "", "b"; "a." gives "a", ""; ""
// gives one empty part. The result is never empty, so CheckHost may call back() on it.
std::vector<std::string_view> Labels(std::string_view host) {
  std::vector<std::string_view> labels;
  for (size_t start = 0;;) {
    const size_t dot = host.find('.', start);
    labels.push_back(host.substr(start, dot == host.npos ? host.npos : dot - start));
    if (dot == host.npos) return labels;
    start = dot + 1;
  }
}

// Four decimal numbers 0-255; a leading zero is refused because the system's resolver reads it as octal.
bool IsDottedQuad(const std::vector<std::string_view>& labels) {
  if (labels.size() != 4) return false;
  return std::all_of(labels.begin(), labels.end(), [](std::string_view label) {
    // "010" fails here; "256" passes this line and fails the range test below. With one to three
    // digits the parse cannot overflow, so dereferencing it is fine.
    if (!AllDigits(label) || label.size() > 3 || (label.size() > 1 && label.front() == '0')) return false;
    return *ParseDigits(label) <= 255;
  });
}

// Bare IPv6 ("::1", "fe80::1"): a second colon after a first group of at most four hexadecimal digits.
bool LooksLikeIPv6(std::string_view server, size_t colon) {
  // `colon` is the first ':'. "host:80" has no second colon and goes on as host and port, while
  // "::1" (empty first group) and "fe80::1" count as IPv6. A first part longer than four
  // characters is left to CheckHost.
  if (colon == server.npos || colon > 4 || server.find(':', colon + 1) == server.npos) return false;
  return std::all_of(server.begin(), server.begin() + colon,
                     [](char c) { return IsDigit(c) || (LowerAscii(c) >= 'a' && LowerAscii(c) <= 'f'); });
}

std::optional<RelayServerProblem> CheckHost(std::string_view host) {
  // CheckHost receives the part before the first ':', so ":80" arrives here empty.
  if (host.empty()) return RelayServerProblem{RelayServerFault::kNoHost, ""};
  for (size_t i = 0; i < host.size(); ++i)
    if (!IsLetter(host[i]) && !IsDigit(host[i]) && host[i] != '-' && host[i] != '.')
      return RelayServerProblem{RelayServerFault::kBadCharacter, CharacterAt(host, i)};
  const std::vector<std::string_view> labels = Labels(host);
  // An all-numeric last part makes it an address, never a name (RFC 1123, 2.1).
  if (AllDigits(labels.back())) {
    if (IsDottedQuad(labels)) return std::nullopt;
    return RelayServerProblem{RelayServerFault::kBadIPv4, std::string(host)};
  }
  // Only names reach this point; every address with a numeric last part was settled above.
  if (host.size() > kMaxHostLength) return RelayServerProblem{RelayServerFault::kLongName, ""};
  for (const std::string_view label : labels) {
    // A trailing dot gives an empty last label, so "relay.example." is refused here.
    if (label.empty()) return RelayServerProblem{RelayServerFault::kEmptyLabel, ""};
    if (label.size() > kMaxLabelLength) return RelayServerProblem{RelayServerFault::kLongLabel, std::string(label)};
    if (label.front() == '-' || label.back() == '-')
      return RelayServerProblem{RelayServerFault::kHyphenAtEdge, std::string(label)};
  }
  return std::nullopt;
}

std::optional<RelayServerProblem> CheckPort(std::string_view port) {
  // Reached only when a ':' was present: "host:" gives an empty port.
  if (port.empty()) return RelayServerProblem{RelayServerFault::kNoPort, ""};
  if (!AllDigits(port)) return RelayServerProblem{RelayServerFault::kPortNotNumber, std::string(port)};
  // ParseDigits gives nullopt when the digits overflow 64 bits; that lands in the same
  // out-of-range fault as "0" or "65536".
  const std::optional<uint64_t> number = ParseDigits(port);
  if (!number || *number < 1 || *number > 65535)
    return RelayServerProblem{RelayServerFault::kPortOutOfRange, std::string(port)};
  return std::nullopt;
}

// A value the file reads back as `value`: enclosing quotes keep outer blanks and a quoted value's own quotes.
std::string StoredForm(const std::string& value) {
  // ReadSectionValues gives values trimmed and with one pair of enclosing quotes removed, so a
  // value with outer blanks got them from quotes. Written bare, " x " would read back as "x";
  // wrapped as "\" x \"", it reads as " x " again.
  const bool outerBlanks = TrimBlanks(value).size() != value.size();
  // Likewise the value 'a' (read from "'a'") would lose its own quotes on the next read if written
  // bare.
  const bool quoted =
      value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front();
  return outerBlanks || quoted ? "\"" + value + "\"" : value;
}

}  // namespace

std::optional<std::string> ParseRelayKeyHex(std::string_view hex) {
  // The length check fixes the result at kRelayKeyBytes bytes. ParseHexBytes alone accepts any
  // even count, including none.
  if (hex.size() != 2 * kRelayKeyBytes) return std::nullopt;
  return ParseHexBytes(hex);
}

std::string ReadDefaultRelayServer(const IniFile& ini) {
  return ini.ReadString(kRelaySection, kDefaultServerKey, kDefaultRelayServer);
}

std::string ReadInitialRelayKey(const IniFile& ini) {
  // The default goes through the same parse as a stored value, so a file without the key yields
  // the demo key's bytes.
  auto key = ParseRelayKeyHex(ini.ReadString(kRelaySection, kInitialKeyKey, kDemoRelayKeyHex));
  if (!key)
    throw std::runtime_error("The setting " + std::string(kRelaySection) + "/" + std::string(kInitialKeyKey) + " in " +
                             PathUtf8(ini.FileName()) + " must be 32 hexadecimal digits");
  return std::move(*key);
}

// The opened file is a temporary that lives to the end of the full expression, so the reference
// passed in stays valid for the read.
std::string ReadDefaultRelayServer() { return ReadDefaultRelayServer(*OpenSettingsFile(false)); }

std::string ReadInitialRelayKey() { return ReadInitialRelayKey(*OpenSettingsFile(false)); }

std::optional<RelayServerProblem> CheckRelayServer(std::string_view server) {
  if (server.empty()) return RelayServerProblem{RelayServerFault::kEmpty, ""};
  // Every byte up to and including space (spaces, tabs, line breaks) gives kBlank before anything
  // else is looked at. Bytes from 0x80 up pass here and are refused by CheckHost as kBadCharacter.
  if (std::any_of(server.begin(), server.end(), [](char c) { return static_cast<unsigned char>(c) <= ' '; }))
    return RelayServerProblem{RelayServerFault::kBlank, ""};
  const size_t colon = server.find(':');
  // "[::1]:80" is refused by its bracket, "::1" by LooksLikeIPv6.
  if (server.front() == '[' || LooksLikeIPv6(server, colon))
    return RelayServerProblem{RelayServerFault::kIPv6, std::string(server)};
  // With no colon, substr(0, npos) is the whole address. A host fault wins over a port fault, so
  // ":x" gives kNoHost, and "a:b:c" reaches CheckPort with "b:c".
  if (auto problem = CheckHost(server.substr(0, colon))) return problem;
  if (colon != server.npos) return CheckPort(server.substr(colon + 1));
  return std::nullopt;
}

void SaveRelaySettings(IniFile& ini, std::string_view server, std::string_view keyHex) {
  if (CheckRelayServer(server))
    throw std::invalid_argument("The relay service address '" + std::string(server) +
                                "' is not a host name or IPv4 address with an optional port 1-65535");
  if (!ParseRelayKeyHex(keyHex))
    throw std::invalid_argument("The relay service's initial key must be 32 hexadecimal digits");
  // The section's keys in file order with the values they read as; writing this list back whole
  // keeps keys this function does not know.
  std::vector<std::pair<std::string, std::string>> values = ini.ReadSectionValues(kRelaySection);
  bool serverSet = false, keySet = false;
  for (auto& [key, value] : values) {
    // An existing key keeps its place and its spelling.
    if (SameTextIgnoringCase(key, kDefaultServerKey)) {
      // server and keyHex go in unwrapped: the checks above allow no blanks or quotes in them, so
      // they read back unchanged.
      value = server;
      serverSet = true;
    } else if (SameTextIgnoringCase(key, kInitialKeyKey)) {
      value = keyHex;
      keySet = true;
    } else {
      value = StoredForm(value);
    }
  }
  // Keys missing from the file are added after the existing ones, the server before the key.
  if (!serverSet) values.emplace_back(kDefaultServerKey, server);
  if (!keySet) values.emplace_back(kInitialKeyKey, keyHex);
  ini.ReplaceSection(kRelaySection, values);
}

}  // namespace orv
