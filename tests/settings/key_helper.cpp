// A second process for the settings tests: protects or turns back a tunnel key with the key file in
// a given folder and prints the result on standard output.
//   key_helper protect <folder> <key>
//   key_helper unprotect <folder> <stored>     (exit code 3: the stored key cannot be turned back)
#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "settings/tunnel_key_protection.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s protect|unprotect <folder> <text>\n", argv[0]);
    return 2;
  }
  try {
    const std::string mode = argv[1];
    const std::optional<std::string> result =
        mode == "protect" ? orv::ProtectTunnelKey(argv[3], argv[2]) : orv::UnprotectTunnelKey(argv[3], argv[2]);
    if (!result) {
      std::fprintf(stderr, "the stored key cannot be turned back\n");
      return 3;
    }
    std::fwrite(result->data(), 1, result->size(), stdout);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}
