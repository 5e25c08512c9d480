// The INI file on POSIX systems: our own reader and writer with the observable behaviour of the
// Windows profile functions. Every call reads the whole file; every change replaces it atomically.
#include <optional>
#include <system_error>

#include "base/text_compare.h"
#include "core/trafficMonU.h"
#include "platform/posix/atomic_file.h"
#include "platform/posix/ini_text.h"
#include "settings/ini_file.h"

namespace orv {

namespace {

// A settings file is a few kilobytes; anything near this is not one.
constexpr size_t kMaxIniFileBytes = 16 * 1024 * 1024;

// The system's own text for a failed call ("No space left on device"), else the error's message.
std::string ReasonOf(const std::exception& error) {
  if (const auto* system = dynamic_cast<const std::system_error*>(&error)) return system->code().message();
  return error.what();
}

// The file read once: every read looks the value up in the index built then.
class PosixIniSnapshot final : public IniFile {
 public:
  PosixIniSnapshot(std::filesystem::path fileName, posix::IniIndex index)
      : IniFile(std::move(fileName)), index_(std::move(index)) {}

 protected:
  std::string DoReadString(std::string_view section, std::string_view key, std::string_view def) const override {
    auto value = index_.Read(section, key);
    return value ? std::move(*value) : std::string(TrimTrailingBlanks(def));
  }
  std::vector<std::string> DoReadSection(std::string_view section) const override { return index_.Keys(section); }
  bool DoValueExists(std::string_view section, std::string_view key) const override { return index_.Has(section, key); }
  std::vector<std::pair<std::string, std::string>> DoReadSectionValues(std::string_view section) const override {
    return index_.Values(section);
  }
  void DoWriteString(std::string_view, std::string_view, std::string_view) override { Refuse(); }
  void DoEraseSection(std::string_view) override { Refuse(); }
  void DoReplaceSection(std::string_view, const std::vector<std::pair<std::string, std::string>>&) override {
    Refuse();
  }

 private:
  [[noreturn]] void Refuse() const { throw IniWriteFailure(FileName(), "a snapshot of the file is not written"); }

  posix::IniIndex index_;
};

class PosixIniFile final : public IniFile {
 public:
  explicit PosixIniFile(std::filesystem::path fileName) : IniFile(std::move(fileName)) {}

 protected:
  std::string DoReadString(std::string_view section, std::string_view key, std::string_view def) const override {
    const auto text = LoadForReading();
    auto value = text ? text->Read(section, key) : std::nullopt;
    return value ? std::move(*value) : std::string(TrimTrailingBlanks(def));  // as the profile functions do
  }

  std::vector<std::string> DoReadSection(std::string_view section) const override {
    const auto text = LoadForReading();
    return text ? text->Keys(section) : std::vector<std::string>();
  }

  std::vector<std::pair<std::string, std::string>> DoReadSectionValues(std::string_view section) const override {
    const auto text = LoadForReading();
    return text ? text->Values(section) : std::vector<std::pair<std::string, std::string>>();
  }

  void DoWriteString(std::string_view section, std::string_view key, std::string_view value) override {
    Loaded file = LoadForWriting();
    file.text.Write(section, key, value);
    Save(file);
  }

  void DoEraseSection(std::string_view section) override {
    Loaded file = LoadForWriting();
    if (!file.original) return;  // no file, no section: nothing is created
    file.text.EraseSection(section);
    Save(file);
  }

  void DoReplaceSection(std::string_view section,
                        const std::vector<std::pair<std::string, std::string>>& values) override {
    Loaded file = LoadForWriting();
    file.text.ReplaceSection(section, values);
    Save(file);
  }

  std::unique_ptr<IniFile> DoSnapshot() const override {
    const auto text = LoadForReading();
    return std::make_unique<PosixIniSnapshot>(FileName(), text ? text->Index() : posix::IniIndex());
  }

 private:
  // A file that cannot be read reads as missing, as with the profile functions; the reason is logged.
  std::optional<posix::IniText> LoadForReading() const {
    try {
      const auto content = posix::ReadWholeFile(FileName(), kMaxIniFileBytes);
      if (!content) return std::nullopt;
      return posix::IniText(*content);
    } catch (const std::exception& error) {
      WriteLog("Settings file " + PathUtf8(FileName()) + " cannot be read, defaults are used: " + error.what());
      return std::nullopt;
    }
  }

  struct Loaded {
    std::optional<std::string> original;  // nullopt: no file yet
    posix::IniText text;
  };

  // A change needs the whole current text: a file that cannot be read is never overwritten.
  Loaded LoadForWriting() const {
    try {
      auto content = posix::ReadWholeFile(FileName(), kMaxIniFileBytes);
      posix::IniText text(content.value_or(""));
      return {std::move(content), std::move(text)};
    } catch (const std::exception& error) {
      throw IniWriteFailure(FileName(), ReasonOf(error));
    }
  }

  void Save(const Loaded& file) {
    const std::string content = file.text.Content();
    if (file.original == content) return;  // unchanged: the file is not touched
    try {
      posix::ReplaceFileAtomically(FileName(), content);
    } catch (const std::exception& error) {
      throw IniWriteFailure(FileName(), ReasonOf(error));
    }
  }
};

}  // namespace

std::unique_ptr<IniFile> OpenIniFile(std::filesystem::path fileName) {
  return std::make_unique<PosixIniFile>(std::move(fileName));
}

}  // namespace orv
