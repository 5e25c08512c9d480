// Tunnel keys in the settings file: protected for the current user (DPAPI on Windows, a secretbox
// under a per-user key file elsewhere), stored as "<scheme>:<Base64>", and turned back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/trafficMonU.h"
#include "settings/base64.h"
#include "settings/connections_section.h"
#include "settings/key_protector.h"
#include "settings/tunnel_key_protection.h"
#include "support/test_support.h"
#include "tests/settings/config_test_support.h"

namespace orv {
namespace {

using test::ReadRawFile;
using test::TempFolder;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Builds the "<scheme>:" prefix from whatever protector CreateKeyProtector picks for the folder,
// so the same tests hold on each platform without naming a scheme. Each call creates a new
// protector over the same folder.
std::string SchemePrefix(const std::filesystem::path& keyFolder) {
  return std::string(CreateKeyProtector(keyFolder)->Scheme()) + ":";
}

// One Base64 vector: raw bytes and their expected text. The bytes are a std::string so a row can
// hold an embedded zero byte.
struct Base64Case {
  std::string bytes;
  const char* text;
};

// The rows cover each padding case: 1 byte gives two characters plus "==", 2 bytes give three plus
// "=", and 3 bytes give four with none. The last row has high bytes and a zero byte, built with an
// explicit length of 3 so the zero is kept.
TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  const Base64Case cases[] = {{"", ""},
                              {"f", "Zg=="},
                              {"fo", "Zm8="},
                              {"foo", "Zm9v"},
                              {"foob", "Zm9vYg=="},
                              {"fooba", "Zm9vYmE="},
                              {"foobar", "Zm9vYmFy"},
                              {std::string("\xFF\xFE\0", 3), "//4A"}};
  // Each row is checked in both directions, and the decode message names the text because the
  // bytes may not print.
  for (const Base64Case& c : cases) {
    EXPECT_EQ(Base64Encode(c.bytes), c.text);
    EXPECT_EQ(Base64Decode(c.text), c.bytes) << c.text;
  }
}

// Each text is refused whole with nullopt: missing padding, too much padding, nonzero unused bits
// ("Zh==", "Zm9="), padding in the middle or at the start, a character outside the alphabet, a
// blank, and a trailing newline.
TEST(Base64, RefusesWhatIsNotCanonicalBase64) {
  for (const char* text : {"Zg", "Zg=", "Z===", "Zh==", "Zm9=", "Zg==Zg==", "Zm9v!A==", "Zm 9v", "=Zm9", "Zm9v\n"})
    EXPECT_EQ(Base64Decode(text), std::nullopt) << text;
}

struct KeyCase {
  const char* name;
  std::string key;
};

// gtest shows a parameter through PrintTo. Printing only the name keeps key bytes, up to 1000 of
// them, out of the output.
void PrintTo(const KeyCase& c, std::ostream* out) { *out << c.name; }

// Each parameterised run gets a new TempFolder, so the folder handed to the protector starts empty
// for every case.
class TunnelKeyRoundTrip : public ::testing::TestWithParam<KeyCase> {
 protected:
  TempFolder folder_;
};

// One stored value must start with the scheme prefix and not contain the key anywhere. Its
// remainder must be canonical Base64, and unprotecting it must give back the key byte for byte.
TEST_P(TunnelKeyRoundTrip, IsStoredProtectedAndTurnedBackExactly) {
  const std::string& key = GetParam().key;
  const std::string stored = ProtectTunnelKey(key, folder_.Path());
  EXPECT_THAT(stored, StartsWith(SchemePrefix(folder_.Path())));
  EXPECT_THAT(stored, Not(HasSubstr(key)));
  // The prefix is taken from a second protector, so this slice relies on both protectors over one
  // folder giving the same scheme.
  EXPECT_NE(Base64Decode(stored.substr(SchemePrefix(folder_.Path()).size())), std::nullopt);
  EXPECT_EQ(UnprotectTunnelKey(stored, folder_.Path()), key);
}

// The rows are blanks at both ends, INI punctuation ('=', ';', brackets, quotes), bytes above 0x7F
// and a 1000-character key, and each must come back unchanged.
INSTANTIATE_TEST_SUITE_P(Keys, TunnelKeyRoundTrip,
                         ::testing::Values(KeyCase{"Plain", "A1B2C3D4E5"},
                                           KeyCase{"WithBlanksAround", "  typed with blanks  "},
                                           KeyCase{"WithIniSyntax", "a=b;[c]\"quoted\""},
                                           KeyCase{"NonAscii", "\xD0\x9A\xD0\xBB\xD1\x8E\xD1\x87-\xC3\xA9"},
                                           KeyCase{"Long", std::string(1000, 'k')}),
                         test::ByCaseName());

// An empty key is stored as an empty value with no prefix, and an empty value reads back as an
// empty key, so an unset key stays unset.
TEST(TunnelKey, AnEmptyKeyIsStoredEmpty) {
  TempFolder folder;
  EXPECT_EQ(ProtectTunnelKey("", folder.Path()), "");
  EXPECT_EQ(UnprotectTunnelKey("", folder.Path()), "");
}

// A value without the prefix is returned as it stands, blanks and Base64-looking text included. So
// is "other9:…", whose text before the colon is neither scheme.
TEST(TunnelKey, AValueStoredInClearIsTakenAsTheKey) {
  TempFolder folder;
  for (const char* legacy : {"LEGACYKEY123", "Zm9vYmFy", "  spaced  ", "other9:Zm9vYmFy"})
    EXPECT_EQ(UnprotectTunnelKey(legacy, folder.Path()), legacy);
}

// Only a value without a scheme prefix is clear text: one that carries a prefix but cannot be turned
// back (damaged, or protected on the other platform) is unreadable, never taken as the key.
TEST(TunnelKey, AProtectedValueThatCannotBeTurnedBackIsUnreadable) {
  TempFolder folder;
  const std::string prefix = SchemePrefix(folder.Path());
  const std::string stored = ProtectTunnelKey("the-real-key", folder.Path());
  // The payload is decoded so it can be damaged byte by byte and then encoded again.
  const std::string blob = *Base64Decode(stored.substr(prefix.size()));

  // A bit flipped near the end, in the sealed part (Wine's DPAPI leaves some header fields unchecked).
  std::string flipped = blob;
  flipped[flipped.size() - 2] = static_cast<char>(flipped[flipped.size() - 2] ^ 0x01);
  // The intact payload is put under the other platform's prefix, so a value protected elsewhere is
  // tested too.
  const std::string otherPlatform = prefix == "sbox1:" ? "dpapi1:" : "sbox1:";
  // There are six damages: a flipped bit, one byte cut off the end, only the first 8 bytes kept, a
  // payload that is not Base64, the bare prefix, and the other platform's prefix.
  const std::string damaged[] = {prefix + Base64Encode(flipped),
                                 prefix + Base64Encode(blob.substr(0, blob.size() - 1)),
                                 prefix + Base64Encode(blob.substr(0, 8)),
                                 prefix + "not base64!",
                                 prefix,
                                 otherPlatform + stored.substr(prefix.size())};
  // Each value is checked at two levels. UnprotectTunnelKey gives nullopt, and TunnelKeyFromStored
  // keeps the value in UnreadableStored with an empty Text, so a save can write it back.
  for (const std::string& value : damaged) {
    EXPECT_EQ(UnprotectTunnelKey(value, folder.Path()), std::nullopt) << value;
    const TunnelKeyValue key = TunnelKeyFromStored(value, *CreateKeyProtector(folder.Path()));
    EXPECT_TRUE(key.Unreadable()) << value;
    EXPECT_EQ(key.Text, "");
    EXPECT_EQ(key.UnreadableStored, value);
  }
}

TEST(TunnelKey, TheFileNeverHoldsTheKeyInClear) {
  TempFolder folder;
  const std::filesystem::path file = folder / "settings.cfg";
  const std::string key = "\xD0\x9A\xD0\xBB\xD1\x8E\xD1\x87 secret-\xE4\xB8\xAD";
  {
    const auto ini = OpenIniFile(file);
    ConnectionsSave save(*ini);
    save.WriteTunnelKey(0, TunnelKeyValue{key, std::nullopt});
    // An empty TunnelKeyValue must still be written as an empty value. The read below uses the
    // default "absent" to tell an empty value from a missing one.
    save.WriteTunnelKey(1, TunnelKeyValue{});
    save.Commit(*ini);
  }
  // The raw read bypasses the INI layer. The key's ASCII part "secret" would show there if the
  // value were unprotected.
  EXPECT_THAT(ReadRawFile(file), Not(HasSubstr("secret")));
  const auto ini = OpenIniFile(file);
  EXPECT_EQ(ini->ReadString("Connections", "Connection1Tunnel", "absent"), "");
  EXPECT_EQ(ReadTunnelSettings(*ini, 0).TunnelKey.Text, key);
  EXPECT_EQ(ReadTunnelSettings(*ini, 1).TunnelKey.Text, "");
}

// A key that cannot be turned back is reported (event log, without the stored value) and every
// save writes its stored value back verbatim, until the user types a new key.
TEST(TunnelKey, AnUnreadableKeyIsKeptAsStoredUntilANewKeyIsTyped) {
  TempFolder folder;
  const std::filesystem::path file = folder / "settings.cfg";
  const std::string prefix = SchemePrefix(folder.Path());
  // The value has the right prefix and valid Base64, but its 64 identical bytes were never sealed,
  // so they cannot be turned back.
  const std::string unreadable = prefix + Base64Encode(std::string(64, '\x5A'));
  const std::string readable = ProtectTunnelKey("second-key", folder.Path());
  test::WriteRawFile(file, "[Connections]\r\nConnection0Tunnel=" + unreadable + "\r\nConnection0ComPort=3\r\n" +
                               "Connection1Tunnel=" + readable + "\r\n");
  const auto ini = OpenIniFile(file);

  // Logging is on only around the read, and the first take drops text left by earlier tests, so
  // the log holds only this read's messages.
  LogEnabled = true;
  TakePendingLogText();
  TunnelSettings first = ReadTunnelSettings(*ini, 0);
  const std::string log = TakePendingLogText();
  LogEnabled = false;
  EXPECT_TRUE(first.TunnelKey.Unreadable());
  EXPECT_EQ(first.TunnelKey.Text, "");  // never the stored value: it would be sent to the relay and shown
  // The value 3 comes from Connection0ComPort, so an unreadable key does not stop the rest of the
  // slot from being read.
  EXPECT_EQ(first.ComportPairIdHint, 3);
  EXPECT_THAT(log, HasSubstr("Connection0Tunnel"));
  EXPECT_THAT(log, Not(HasSubstr(unreadable.substr(prefix.size()))));
  const TunnelSettings second = ReadTunnelSettings(*ini, 1);
  ASSERT_EQ(second.TunnelKey.Text, "second-key");

  // One save writes both slots. Running it twice checks that the unreadable value survives saving
  // what an earlier save wrote.
  const auto save = [&] {
    ConnectionsSave connections(*ini);
    connections.WriteTunnelKey(0, first.TunnelKey);
    connections.WriteComportPairIdHint(0, first.ComportPairIdHint);
    connections.WriteTunnelKey(1, second.TunnelKey);
    connections.Commit(*ini);
  };
  save();
  save();
  EXPECT_EQ(ini->ReadString("Connections", "Connection0Tunnel", ""), unreadable);
  EXPECT_EQ(ReadTunnelSettings(*ini, 1).TunnelKey.Text, "second-key");

  // Type gives the key new text. The reread shows the next save protects it instead of writing the
  // old stored value back.
  first.TunnelKey.Type("typed-anew");
  save();
  const TunnelSettings reread = ReadTunnelSettings(*ini, 0);
  EXPECT_FALSE(reread.TunnelKey.Unreadable());
  EXPECT_EQ(reread.TunnelKey.Text, "typed-anew");
}

}  // namespace
}  // namespace orv
