// The INI file on Windows: the profile functions themselves, one call per operation.
#include <windows.h>

#include <functional>

#include "base/system_error.h"
#include "base/text_codec.h"
#include "base/text_compare.h"
#include "settings/ini_file.h"

namespace orv {

namespace {

// Beyond this a value is cut, as the profile functions would cut it with any fixed buffer.
constexpr DWORD kMaxChars = 1u << 22;

// Calls `read` (which returns what GetPrivateProfileString returns) with ever larger buffers until the
// result fits: the function says "did not fit" by filling the buffer up to `slack` characters.
std::wstring ReadWithGrowingBuffer(const std::function<DWORD(wchar_t*, DWORD)>& read, DWORD slack) {
  std::wstring buffer;
  for (DWORD size = 1024;; size *= 2) {
    buffer.assign(size, L'\0');
    const DWORD length = read(buffer.data(), size);
    if (length + slack < size || size >= kMaxChars) {
      buffer.resize(length);
      return buffer;
    }
  }
}

// A double-NUL-terminated list as the profile functions return it.
std::vector<std::wstring> SplitList(const std::wstring& list) {
  std::vector<std::wstring> items;
  for (size_t start = 0; start < list.size();) {
    const size_t end = list.find(L'\0', start);
    const size_t stop = end == std::wstring::npos ? list.size() : end;
    if (stop > start) items.emplace_back(list, start, stop - start);
    start = stop + 1;
  }
  return items;
}

class ProfileIniFile final : public IniFile {
 public:
  explicit ProfileIniFile(std::filesystem::path fileName) : IniFile(std::move(fileName)) {}

 protected:
  std::string DoReadString(std::string_view section, std::string_view key, std::string_view def) const override {
    const std::wstring s = Utf8ToWide(section), k = Utf8ToWide(key), d = Utf8ToWide(def);
    return WideToUtf8(ReadWithGrowingBuffer(
        [&](wchar_t* buffer, DWORD size) {
          return GetPrivateProfileStringW(s.c_str(), k.c_str(), d.c_str(), buffer, size, File());
        },
        1));
  }

  std::vector<std::string> DoReadSection(std::string_view section) const override {
    const std::wstring s = Utf8ToWide(section);
    const std::wstring list = ReadWithGrowingBuffer(
        [&](wchar_t* buffer, DWORD size) {
          return GetPrivateProfileStringW(s.c_str(), nullptr, L"", buffer, size, File());
        },
        2);
    std::vector<std::string> keys;
    for (const std::wstring& key : SplitList(list)) keys.push_back(WideToUtf8(key));
    return keys;
  }

  // The keys, then each key's value as a read of that key gives it.
  std::vector<std::pair<std::string, std::string>> DoReadSectionValues(std::string_view section) const override {
    std::vector<std::pair<std::string, std::string>> values;
    for (std::string& key : DoReadSection(section)) {
      std::string value = DoReadString(section, key, "");
      values.emplace_back(std::move(key), std::move(value));
    }
    return values;
  }

  void DoWriteString(std::string_view section, std::string_view key, std::string_view value) override {
    CreateAsUnicode();
    Check(WritePrivateProfileStringW(Utf8ToWide(section).c_str(), Utf8ToWide(key).c_str(), Utf8ToWide(value).c_str(),
                                     File()));
    Flush();
  }

  void DoEraseSection(std::string_view section) override {
    if (GetFileAttributesW(File()) == INVALID_FILE_ATTRIBUTES) return;  // no file, no section
    // The profile functions erase the first section of a name only; every copy must go.
    const std::wstring s = Utf8ToWide(section);
    for (int copies = SectionCopies(section); copies > 0; --copies)
      Check(WritePrivateProfileStringW(s.c_str(), nullptr, nullptr, File()));
    Flush();
  }

  // One call replaces every key of the first section of that name; later copies are never read.
  void DoReplaceSection(std::string_view section,
                        const std::vector<std::pair<std::string, std::string>>& values) override {
    std::wstring lines;  // "key=value\0" for each, the final NUL coming from c_str()
    for (const auto& [key, value] : values) {
      lines += Utf8ToWide(key);
      lines += L'=';
      lines += Utf8ToWide(value);
      lines += L'\0';
    }
    CreateAsUnicode();
    Check(WritePrivateProfileSectionW(Utf8ToWide(section).c_str(), lines.c_str(), File()));
    Flush();
  }

 private:
  const wchar_t* File() const { return FileName().c_str(); }

  void Check(BOOL written) const {
    if (!written) throw IniWriteFailure(FileName(), SystemErrorText(GetLastError()));
  }

  // Profile writes may be cached by the system; this makes them reach the file now.
  void Flush() const { WritePrivateProfileStringW(nullptr, nullptr, nullptr, File()); }

  // A file the profile functions create themselves is in the ANSI code page and loses every character
  // outside it; one that starts with a UTF-16 byte order mark is read and written in Unicode.
  void CreateAsUnicode() const {
    if (GetFileAttributesW(File()) != INVALID_FILE_ATTRIBUTES) return;
    HANDLE file = CreateFileW(File(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      if (GetLastError() == ERROR_FILE_EXISTS) return;
      throw IniWriteFailure(FileName(), SystemErrorText(GetLastError()));
    }
    const unsigned char mark[] = {0xFF, 0xFE};
    DWORD written = 0;
    const BOOL ok = WriteFile(file, mark, sizeof mark, &written, nullptr);
    const DWORD error = GetLastError();
    CloseHandle(file);
    if (!ok || written != sizeof mark) throw IniWriteFailure(FileName(), SystemErrorText(error));
  }

  int SectionCopies(std::string_view section) const {
    const std::wstring names = ReadWithGrowingBuffer(
        [&](wchar_t* buffer, DWORD size) { return GetPrivateProfileSectionNamesW(buffer, size, File()); }, 2);
    int copies = 0;
    for (const std::wstring& name : SplitList(names))
      copies += SameTextIgnoringCase(TrimBlanks(WideToUtf8(name)), TrimBlanks(section)) ? 1 : 0;
    return copies;
  }
};

}  // namespace

std::unique_ptr<IniFile> OpenIniFile(std::filesystem::path fileName) {
  return std::make_unique<ProfileIniFile>(std::move(fileName));
}

}  // namespace orv
