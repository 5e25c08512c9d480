// The Windows registry reader's two views, on keys of the test's own in the machine's registry.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "pairs/registry.h"

namespace orv {
namespace {

class RegistryViewTest : public ::testing::Test {
 protected:
  RegistryViewTest()
      : key("SOFTWARE\\OrvalisTunnelTest" + std::to_string(GetCurrentProcessId())),
        wideKey(L"SOFTWARE\\OrvalisTunnelTest" + std::to_wstring(GetCurrentProcessId())) {}
  ~RegistryViewTest() override {
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, wideKey.c_str(), KEY_WOW64_64KEY, 0);
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, wideKey.c_str(), KEY_WOW64_32KEY, 0);
  }

  // Sets the value "Install_Dir" of the test's key in one view.
  void Write(REGSAM view, const std::wstring& text) {
    HKEY opened = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, wideKey.c_str(), 0, nullptr, 0, KEY_WRITE | view, nullptr, &opened,
                              nullptr),
              ERROR_SUCCESS);
    const LONG result = RegSetValueExW(opened, L"Install_Dir", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                       static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(opened);
    ASSERT_EQ(result, ERROR_SUCCESS);
  }

  // The value as the system's reader sees it in `view`; "<no key>" when the key does not open there.
  std::string Read(RegistryView view) {
    const auto opened = SystemRegistry().OpenLocalMachineKeyInView(key, view);
    return opened ? opened->ReadString("Install_Dir").value_or("<no value>") : "<no key>";
  }

  std::string key;
  std::wstring wideKey;
};

TEST_F(RegistryViewTest, EachViewReadsItsOwnKeys) {
  Write(KEY_WOW64_32KEY, L"C:\\Program Files (x86)\\com0com");
  EXPECT_EQ(Read(RegistryView::Bits32), "C:\\Program Files (x86)\\com0com");
  EXPECT_EQ(Read(RegistryView::Bits64), "<no key>");

  Write(KEY_WOW64_64KEY, L"C:\\Program Files\\com0com");
  EXPECT_EQ(Read(RegistryView::Bits64), "C:\\Program Files\\com0com");
  EXPECT_EQ(Read(RegistryView::Bits32), "C:\\Program Files (x86)\\com0com");
  // A program's own view is that of its build.
  const auto own = SystemRegistry().OpenLocalMachineKey(key);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->ReadString("Install_Dir"),
            sizeof(void*) == 8 ? "C:\\Program Files\\com0com" : "C:\\Program Files (x86)\\com0com");
}

}  // namespace
}  // namespace orv
