// pairinst: installs one com0com port pair through com0com's setup utility and writes what the utility
// printed into the file its caller names. Started elevated by the tunnel manager.
#include <cstdio>
#include <string>
#include <string_view>

#include "base/program_version.h"

#include "pairinst/captured_run.h"
#include "pairinst/output_file.h"
#include "pairinst/pairinst_main.h"
#include "pairs/c0c_install_dir.h"
#include "pairs/registry.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("pairinst %.*s\n", static_cast<int>(orv::kProgramVersion.size()), orv::kProgramVersion.data());
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  try {
    orv::PairinstEnvironment environment{orv::SystemRegistry(), orv::SystemCapturedRunner(),
                                         orv::PlatformOutputFileWriter(), [](std::string_view line) {
                                           std::fwrite(line.data(), 1, line.size(), stdout);
                                           std::fputc('\n', stdout);
                                           std::fflush(stdout);
                                         }};
    return orv::PairinstMain(orv::ProgramArguments(argc, argv), environment);
  } catch (...) {
    return orv::kPairinstNoSetupUtility;  // failed before anything ran
  }
}
