// com0com's setup utility as the end-to-end tests under Wine need it: it installs nothing, it only writes
// the registry records that SetupAPI lists as the pair's two ports (wine_c0c_driver.c serves the ports).
//   install <A params> <B params>  takes the first number of ORV_WINE_PAIR_NUMBERS (a comma list) that has
//                                  no A-side record yet, writes both sides' records and prints them as
//                                  the real utility does
//   remove <n>                     deletes both records of pair n
// Anything else, or no number left, ends with a message and a non-zero exit code.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

constexpr const wchar_t* kPortsKey = L"SYSTEM\\CurrentControlSet\\Enum\\COM0COM\\PORT\\";
constexpr const wchar_t* kPortsClass = L"{4D36E978-E325-11CE-BFC1-08002BE10318}";
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

std::wstring Wide(std::string_view text) { return std::wstring(text.begin(), text.end()); }

std::wstring SideKey(const char* side, long pair) { return kPortsKey + Wide(side) + std::to_wstring(pair); }

bool SetText(HKEY key, const wchar_t* name, DWORD type, const std::wstring& value) {
  // REG_MULTI_SZ ends with a second terminator; the string's own one is counted for both types.
  const std::wstring data = type == REG_MULTI_SZ ? value + L'\0' : value;
  return RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(data.c_str()),
                        static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

// Fills the device record `key` of one side: what the tunnel manager's scan reads.
bool WriteSide(HKEY key, const std::wstring& location, const std::wstring& portName) {
  HKEY parameters = nullptr;
  if (RegCreateKeyExW(key, L"Device Parameters", 0, nullptr, 0, KEY_WRITE, nullptr, &parameters, nullptr) !=
      ERROR_SUCCESS)
    return false;
  const bool written = SetText(parameters, L"PortName", REG_SZ, portName);
  RegCloseKey(parameters);
  return written && SetText(key, L"HardwareID", REG_MULTI_SZ, L"com0com\\port") &&
         SetText(key, L"LocationInformation", REG_SZ, location) && SetText(key, L"ClassGUID", REG_SZ, kPortsClass);
}

// Creates the A-side record of the first listed pair that has none: creating the key is the claim, so
// two installations at once never take the same number.
long ClaimPair(HKEY& key) {
  const char* listed = std::getenv("ORV_WINE_PAIR_NUMBERS");
  std::string_view numbers = listed ? listed : "";
  while (!numbers.empty()) {
    const size_t comma = numbers.find(',');
    const std::string number(numbers.substr(0, comma));
    numbers.remove_prefix(comma == std::string_view::npos ? numbers.size() : comma + 1);
    char* end = nullptr;
    const long pair = std::strtol(number.c_str(), &end, 10);
    if (number.empty() || *end != '\0' || pair < 0) continue;
    DWORD disposition = 0;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, SideKey("CNCA", pair).c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                        &disposition) != ERROR_SUCCESS)
      continue;
    if (disposition == REG_CREATED_NEW_KEY) return pair;
    RegCloseKey(key);
  }
  return -1;
}

bool RemovePair(long pair) {
  const bool a = RegDeleteTreeW(HKEY_LOCAL_MACHINE, SideKey("CNCA", pair).c_str()) == ERROR_SUCCESS;
  const bool b = RegDeleteTreeW(HKEY_LOCAL_MACHINE, SideKey("CNCB", pair).c_str()) == ERROR_SUCCESS;
  return a || b;
}

// The parameters as given, with the utility's placeholder "COM#" replaced by the name it chose.
std::string Parameters(const char* given, const std::string& comName) {
  std::string text = given;
  if (const size_t at = text.find("COM#"); at != std::string::npos) text.replace(at, 4, comName);
  return text;
}

int Install(int argc, char** argv) {
  HKEY a = nullptr;
  const long pair = ClaimPair(a);
  if (pair < 0) {
    std::fprintf(stderr, "setupc: no free pair number in ORV_WINE_PAIR_NUMBERS\n");
    return kExitFailed;
  }
  const std::string n = std::to_string(pair);
  const std::string comName = "COM" + n;
  HKEY b = nullptr;
  bool written = WriteSide(a, Wide("CNCA" + n), Wide(comName));
  RegCloseKey(a);
  written = written && RegCreateKeyExW(HKEY_LOCAL_MACHINE, SideKey("CNCB", pair).c_str(), 0, nullptr, 0, KEY_WRITE,
                                       nullptr, &b, nullptr) == ERROR_SUCCESS;
  if (written) {
    written = WriteSide(b, Wide("CNCB" + n), L"-");
    RegCloseKey(b);
  }
  if (!written) {
    RemovePair(pair);  // no half pair is left for a scan to find
    std::fprintf(stderr, "setupc: the records of pair %ld could not be written\n", pair);
    return kExitFailed;
  }
  const std::string aSide = Parameters(argc > 2 ? argv[2] : "PortName=COM#", comName);
  std::printf("       CNCA%ld %s\r\n", pair, aSide.c_str());
  std::printf("       CNCB%ld %s\r\n", pair, argc > 3 ? argv[3] : "PortName=-");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "install") return Install(argc, argv);
  if (command == "remove" && argc == 3) {
    char* end = nullptr;
    const long pair = std::strtol(argv[2], &end, 10);
    if (*argv[2] == '\0' || *end != '\0' || pair < 0) {
      std::fprintf(stderr, "setupc: '%s' is not a pair number\n", argv[2]);
      return kExitUsage;
    }
    if (!RemovePair(pair)) {
      std::fprintf(stderr, "setupc: there is no pair %ld\n", pair);
      return kExitFailed;
    }
    return 0;
  }
  std::fprintf(stderr, "setupc: usage: install <A params> <B params> | remove <n>\n");
  return kExitUsage;
}
