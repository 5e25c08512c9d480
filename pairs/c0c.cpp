#include "pairs/c0c.h"

#include <algorithm>
#include <fstream>
#include <limits>
#include <optional>
#include <system_error>

#include "base/number_text.h"
#include "base/system_error.h"
#include "base/text_codec.h"
#include "base/text_compare.h"
#include "core/tick_counter.h"
#include "pairs/c0c_install_dir.h"

namespace orv {
namespace {

// Fixed read buffers: a hardware ID list or location longer than this reads as empty, a port name
// keeps at most 19 characters and its terminator.
constexpr size_t kPropertyBufferBytes = 40;
constexpr size_t kPortNameBufferChars = kPropertyBufferBytes / sizeof(char16_t);
constexpr uint32_t kAdministratorsRid = 544;
constexpr uint32_t kFileNotFound = 2;  // ENOENT, and ERROR_FILE_NOT_FOUND on Windows
// The setup utility prints a few lines; the start of a longer file is enough to find the pair in.
constexpr size_t kMaxSetupOutputBytes = 64 * 1024;
// The installer's output file, in the folder reserved for one installation.
constexpr const char* kSetupOutputFile = "setup-output.txt";
// How much of the utility's output a failure message quotes.
constexpr size_t kQuotedOutputChars = 200;

template <typename Char, size_t N>
std::basic_string<Char> TextUpToZero(const Char (&buffer)[N]) {
  size_t length = 0;
  while (length + 1 < N && buffer[length] != Char{}) ++length;
  return std::basic_string<Char>(buffer, length);
}

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Digits only, up to the largest 32-bit number.
int32_t ParsePairNumber(std::string_view text) {
  const std::optional<uint64_t> value = ParseDigits(text);
  if (!value || *value > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
    throw EConvertError("'" + std::string(text) + "' is not a valid pair number");
  return static_cast<int32_t>(*value);
}

// Holds the device functions for the lifetime of one scan.
class FunctionsHold {
 public:
  explicit FunctionsHold(DeviceSource& source) : source_(source), held_(source.AcquireFunctions()) {}
  ~FunctionsHold() {
    if (held_) source_.ReleaseFunctions();
  }
  FunctionsHold(const FunctionsHold&) = delete;
  FunctionsHold& operator=(const FunctionsHold&) = delete;
  bool Held() const { return held_; }

 private:
  DeviceSource& source_;
  bool held_;
};

std::string ReadPropertyText(DeviceSet& set, DeviceProperty which) {
  char buffer[kPropertyBufferBytes] = {};
  if (!set.ReadProperty(which, buffer)) return {};
  return TextUpToZero(buffer);
}

// The pair number the device carries in its key; -1 when it carries none.
int64_t readPortNum(DeviceSet& set) {
  std::optional<uint32_t> value;
  if (auto key = set.OpenDeviceKey()) value = key->ReadDword("PortNum");
  if (!value) return -1;
  if (*value > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()))
    throw EConvertError("'" + std::to_string(*value) + "' is not a valid pair number");
  return *value;
}

std::string readPortName(DeviceSet& set) {
  char16_t buffer[kPortNameBufferChars] = {};
  auto key = set.OpenDeviceKey();
  if (!key || !key->ReadString("PortName", buffer)) return {};
  return Utf16ToUtf8(TextUpToZero(buffer));
}

// The start of the installer's output file; nullopt when it cannot be read.
std::optional<std::string> ReadSetupOutput(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(kMaxSetupOutputBytes, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

// A free temporary name taken as a folder of this installation's own: making a folder is atomic, so two
// installations running at once never share the place of the installer's output.
std::filesystem::path ReserveTempFolder(const PairServices& services) {
  constexpr int kTries = 16;  // each try loses only to another installation taking that very name
  for (int tried = 0; tried < kTries; ++tried) {
    const std::filesystem::path candidate = makeTempFileName(services);
    std::error_code error;
    if (std::filesystem::create_directory(candidate, error)) return candidate;
    if (error) throw std::filesystem::filesystem_error("cannot create a temporary folder", candidate, error);
  }
  throw std::runtime_error("no free temporary name in " + PathUtf8(services.files->TempFolder()));
}

// Why an installation named no pair, from the installer's exit code and what the utility printed.
std::string InstallFailureText(std::optional<uint32_t> exitCode, const std::optional<std::string>& printed) {
  std::string quoted(TrimBlanks(printed.value_or("")).substr(0, kQuotedOutputChars));
  for (char& c : quoted)
    if (c == '\r' || c == '\n') c = ' ';
  const std::string said = quoted.empty() ? "" : " (it said: " + quoted + ")";
  if (!exitCode) return "the pair installer named no new pair" + said;
  switch (*exitCode) {
    case kPairinstNoSetupUtility:
      return "com0com's setup utility was not found or did not start";
    case kPairinstSetupUtilityFailed:
      return "com0com's setup utility failed" + said;
    case kPairinstNoOutputFile:
      return "the pair installer could not create its output file";
    case kPairinstInstalled:
      return "the setup utility named no new pair" + said;
    default:
      return "the pair installer ended with exit code " + std::to_string(*exitCode) + said;
  }
}

}  // namespace

std::optional<int32_t> InstalledPairOfSetupOutput(std::string_view output) {
  while (!output.empty()) {
    const size_t end = output.find_first_of("\r\n");
    std::string_view line = TrimBlanks(output.substr(0, end));
    output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
    if (!line.starts_with("CNCA")) continue;
    line.remove_prefix(4);
    const auto blank =
        std::find_if(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) <= ' '; });
    const std::string_view digits = line.substr(0, static_cast<size_t>(blank - line.begin()));
    if (const std::optional<uint64_t> number = ParseDigits(digits, 9)) return static_cast<int32_t>(*number);
  }
  return std::nullopt;
}

TC0cPortsHandler::TC0cPortsHandler(PairServices services) : services_(std::move(services)) { scanPairs(); }

TC0cPortsHandler::~TC0cPortsHandler() { clearPairs(); }

PC0cPair TC0cPortsHandler::findPairByPairId(int32_t pairId) const {
  for (const auto& pair : pairList_)
    if (pair->PairId == pairId) return pair.get();
  return nullptr;
}

PC0cPair TC0cPortsHandler::getOrAddPair(int32_t pairId) {
  if (PC0cPair found = findPairByPairId(pairId)) return found;
  auto pair = std::make_unique<TC0cPair>();
  pair->PairId = pairId;
  pairList_.push_back(std::move(pair));
  return pairList_.back().get();
}

void TC0cPortsHandler::clearPairs() { pairList_.clear(); }

void TC0cPortsHandler::scanPairs() {
  clearPairs();
  if (!services_.devices) return;
  // The set is declared after the hold, so it is released first, on every path.
  FunctionsHold functions(*services_.devices);
  if (!functions.Held()) return;
  const std::unique_ptr<DeviceSet> set = services_.devices->OpenPresentDevices();
  if (!set) return;
  for (uint32_t index = 0; set->EnumDevice(index); ++index) scanDevice(*set);
}

void TC0cPortsHandler::scanDevice(DeviceSet& set) {
  const std::string hardwareId = ReadPropertyText(set, DeviceProperty::HardwareId);
  if (!Contains(hardwareId, "root\\com0com") && !Contains(hardwareId, "com0com\\port")) return;
  const std::string location = ReadPropertyText(set, DeviceProperty::LocationInformation);

  // The device that carries the pair number names the B side by it; its location is not needed.
  if (const int64_t portNum = readPortNum(set); portNum >= 0) {
    const auto pairId = static_cast<int32_t>(portNum);
    getOrAddPair(pairId)->ComHidden = "CNCB" + std::to_string(pairId);
    return;
  }

  const std::string portName = readPortName(set);
  if (!Contains(location, "CNC")) return;
  const std::string_view fromFifth = location.size() > 4 ? std::string_view(location).substr(4, 255) : "";
  PC0cPair pair = getOrAddPair(ParsePairNumber(TrimBlanks(fromFifth)));
  if (Contains(location, "CNCA")) pair->ComHuman = portName;
  if (Contains(location, "CNCB") && pair->ComHidden.empty()) pair->ComHidden = std::string(TrimBlanks(location));
}

PC0cPair TC0cPortsHandler::addPair() {
  installFailure_.clear();
  const std::filesystem::path reserved = ReserveTempFolder(services_);
  const std::filesystem::path output = reserved / kSetupOutputFile;
  const std::filesystem::path installer =
      FileInFolder(PairToolsFolder(services_.files->ProgramFolder()), kPairInstallerFile);
  // The output path is quoted so that blanks in it reach the installer as one argument.
  const std::string parameters = "1 \"" + PathUtf8(output) + "\"";
  std::optional<uint32_t> exitCode;
  try {
    exitCode = runElevatedAndWait(services_, nullptr, installer, parameters);
  } catch (const EOSError& error) {
    std::error_code ignored;
    std::filesystem::remove(reserved, ignored);  // only when empty, as below
    // A missing installer is told with the place it was looked for.
    if (error.Code() == kFileNotFound && !FileExists(installer))
      throw EOSError(error.Code(), "the pair installer " + PathUtf8(installer) + " was not found: " + error.what());
    throw;
  }

  // The utility's output names the pair it made; the file must not be left behind.
  std::optional<std::string> printed;
  if (FileExists(output)) {
    printed = ReadSetupOutput(output);
    std::error_code ignored;
    std::filesystem::remove(output, ignored);
  }
  std::error_code ignored;
  std::filesystem::remove(reserved, ignored);  // only when empty: nothing of another's is ever removed

  scanPairs();
  // Comparing inventories would take a pair that another installation made meanwhile.
  const std::optional<int32_t> named = printed ? InstalledPairOfSetupOutput(*printed) : std::nullopt;
  if (!named) {
    installFailure_ = InstallFailureText(exitCode, printed);
    return nullptr;
  }
  if (PC0cPair pair = findPairByPairId(*named)) return pair;
  // Its devices are not present yet: the tunnel still owns the pair and opens its B side by name.
  PC0cPair pair = getOrAddPair(*named);
  pair->ComHidden = "CNCB" + std::to_string(*named);
  return pair;
}

void TC0cPortsHandler::UninstallPair(const PairServices& services, int32_t pairId) {
  std::filesystem::path folder;
  try {
    folder = com0comInstallDir(services);
    if (folder.empty()) folder = FileInFolder(services.files->ProgramFolder(), "driver");
  } catch (...) {
    // Whatever was found before the error is used; without it nothing is removed.
  }
  const std::string notRemoved = "the port pair " + std::to_string(pairId) + " was not removed: ";
  const std::filesystem::path program = FolderExists(folder) ? FileInFolder(folder, kSetupUtilityFile) : "";
  if (program.empty() || !FileExists(program))
    throw EPairNotRemoved(notRemoved + "com0com's setup utility was not found");
  const std::optional<uint32_t> exitCode =
      runElevatedAndWait(services, nullptr, program, "remove " + std::to_string(pairId));
  if (exitCode && *exitCode != 0)
    throw EPairNotRemoved(notRemoved + "the setup utility ended with exit code " + std::to_string(*exitCode));
}

std::optional<uint32_t> runElevatedAndWait(const PairServices& services, void* owner,
                                           const std::filesystem::path& program, std::string_view parameters) {
  const std::string_view verb = isMemberOfLocalGroup(services, kAdministratorsRid) ? "" : "runas";
  // The handle is closed when `process` goes, on every path out of the wait.
  const std::unique_ptr<StartedProcess> process = services.starter->ShellStart(owner, verb, program, parameters);
  if (!process) return std::nullopt;
  for (;;) {
    switch (process->WaitForEndOrInput()) {
      case ProcessWait::Ended:
        return process->ExitCode();
      case ProcessWait::DispatchDue:
        if (services.processMessages)
          services.processMessages();
        else
          services.starter->ProcessPendingMessages();
        break;
      case ProcessWait::Other:
        break;
    }
  }
}

bool isMemberOfLocalGroup(const PairServices& services, uint32_t rid) {
  return services.starter->IsMemberOfLocalGroup(rid);
}

std::filesystem::path makeTempFileName(const PairServices& services) {
  constexpr uint32_t kCandidates = 0xFFFF;  // the nonzero 16-bit numbers, each tried once
  const std::filesystem::path folder = services.files->TempFolder();
  const uint32_t start = GetTickMs() % kCandidates;
  for (uint32_t tried = 0; tried < kCandidates; ++tried) {
    const auto unique = static_cast<uint16_t>(1 + (start + tried) % kCandidates);
    std::filesystem::path candidate = services.files->TempFileCandidate(folder, "~", unique);
    // A link counts as taken even when it leads nowhere: the installer refuses to write through one.
    std::error_code error;
    if (!std::filesystem::exists(std::filesystem::symlink_status(candidate, error))) return candidate;
  }
  throw std::runtime_error("no free temporary file name in " + PathUtf8(folder));
}

std::filesystem::path com0comInstallDir(const PairServices& services) {
  return services.registry ? com0comInstallDir(*services.registry) : std::filesystem::path();
}

}  // namespace orv
