#pragma once
// The settings file as an INI file: sections in square brackets, one Key=Value line per key.
//
// Every call opens the file, does one thing and closes it again; nothing is cached, so a read sees
// any earlier write at once, from this object or another. Both platforms behave alike:
//  - section and key names are compared without regard to letter case;
//  - a value is read without surrounding blanks and without one pair of enclosing quotes;
//  - a missing file, section or key reads as the default (the default without trailing blanks);
//  - a new key goes to the end of its section, a new section to the end of the file; an existing
//    key keeps its place and its spelling;
//  - comment lines (";") and lines without "=" are no keys;
//  - when a section name appears twice, reads and writes use the first, erasing removes all;
//  - an empty file name stands for a file that does not exist (no settings folder is known): reads
//    give the defaults and writes fail.
// Texts are UTF-8. Names and values holding a line break or a NUL are refused, so a value can
// never add lines of its own to the file.
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text_codec.h"

namespace orv {

// A write that failed (with the system's reason), or a name or value the file cannot hold.
class IniFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class IniFile {
 public:
  virtual ~IniFile() = default;
  IniFile(const IniFile&) = delete;
  IniFile& operator=(const IniFile&) = delete;

  const std::filesystem::path& FileName() const { return fileName_; }

  std::string ReadString(std::string_view section, std::string_view key, std::string_view def) const;
  // Decimal, with an optional sign; anything else, or a number beyond 32 bits, reads as `def`.
  int ReadInteger(std::string_view section, std::string_view key, int def) const;
  // Any non-zero integer is true; an unparsable value reads as `def`.
  bool ReadBool(std::string_view section, std::string_view key, bool def) const;
  // The key names of `section` in file order.
  std::vector<std::string> ReadSection(std::string_view section) const;
  // Each key of `section` in file order with the value ReadString gives for it.
  std::vector<std::pair<std::string, std::string>> ReadSectionValues(std::string_view section) const;
  bool ValueExists(std::string_view section, std::string_view key) const;

  // Writes throw IniFileError when the file cannot be written; the file is then left as it was.
  void WriteString(std::string_view section, std::string_view key, std::string_view value);
  void WriteInteger(std::string_view section, std::string_view key, int value);
  void WriteBool(std::string_view section, std::string_view key, bool value);  // 1 or 0
  // Removes the section with all its keys; nothing happens when there is none (or no file).
  void EraseSection(std::string_view section);
  // Replaces every key of `section` with `values`, in their order, in one write (Windows: one call
  // of the profile functions; elsewhere an atomic replace of the file), so no failure leaves a part
  // of the section behind. It reads as EraseSection followed by WriteString for each pair would
  // leave it (a repeated key keeps its first place and its last value); an empty list erases the
  // section. Every name and value is checked before anything is written.
  void ReplaceSection(std::string_view section, const std::vector<std::pair<std::string, std::string>>& values);

  // The file as it is now, for a run of many reads (a load): its reads give what this object's reads
  // would give at this moment. Where we parse the file ourselves (POSIX) it is read once and its writes
  // throw IniFileError; on Windows it reads through the profile functions as this object does.
  std::unique_ptr<IniFile> Snapshot() const;

 protected:
  explicit IniFile(std::filesystem::path fileName) : fileName_(std::move(fileName)) {}

  // The platform's part; names and values arrive checked.
  virtual std::string DoReadString(std::string_view section, std::string_view key, std::string_view def) const = 0;
  virtual std::vector<std::string> DoReadSection(std::string_view section) const = 0;
  virtual std::vector<std::pair<std::string, std::string>> DoReadSectionValues(std::string_view section) const = 0;
  virtual void DoWriteString(std::string_view section, std::string_view key, std::string_view value) = 0;
  virtual void DoEraseSection(std::string_view section) = 0;
  // `values` holds no key twice and is never empty.
  virtual void DoReplaceSection(std::string_view section,
                                const std::vector<std::pair<std::string, std::string>>& values) = 0;
  // Whether `key` (checked, trimmed) is in `section`; the default looks through ReadSection.
  virtual bool DoValueExists(std::string_view section, std::string_view key) const;
  // The platform's snapshot; the default reads the file live, as this object does.
  virtual std::unique_ptr<IniFile> DoSnapshot() const;

 private:
  bool NoFile() const { return fileName_.empty(); }
  void RequireFile() const;

  std::filesystem::path fileName_;
};

// An INI file that reads through another one; what its writes do is the subclass's to say (held back
// until later, failed on purpose in a test, ...).
class IniFileOver : public IniFile {
 protected:
  explicit IniFileOver(std::unique_ptr<IniFile> inner) : IniFile(inner->FileName()), inner_(std::move(inner)) {}

  IniFile& Inner() const { return *inner_; }

  std::string DoReadString(std::string_view section, std::string_view key, std::string_view def) const override {
    return inner_->ReadString(section, key, def);
  }
  std::vector<std::string> DoReadSection(std::string_view section) const override {
    return inner_->ReadSection(section);
  }
  std::vector<std::pair<std::string, std::string>> DoReadSectionValues(std::string_view section) const override {
    return inner_->ReadSectionValues(section);
  }
  bool DoValueExists(std::string_view section, std::string_view key) const override {
    return inner_->ValueExists(section, key);
  }

 private:
  std::unique_ptr<IniFile> inner_;
};

// The platform's INI file at `fileName` (Windows: the profile functions; elsewhere our own
// reader/writer). Opening touches nothing on disk.
std::unique_ptr<IniFile> OpenIniFile(std::filesystem::path fileName);

// The error of a failed write: "Unable to write to <file>: <reason>".
inline IniFileError IniWriteFailure(const std::filesystem::path& fileName, std::string_view reason) {
  return IniFileError("Unable to write to " + PathUtf8(fileName) + ": " + std::string(reason));
}

}  // namespace orv
