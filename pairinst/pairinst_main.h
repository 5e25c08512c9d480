#pragma once
// The installer program's main routine, apart from the process it runs in.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pairinst/captured_run.h"
#include "pairinst/output_file.h"
#include "pairs/registry.h"

namespace orv {

struct PairinstEnvironment {
  RegistryReader& registry;
  CapturedRunner& runner;
  OutputFileWriter& outputFile;
  // Writes one line (without its line break) to the console.
  std::function<void(std::string_view)> writeConsoleLine;
};

// `arguments` are the program's arguments without its own name. Exactly "1" and an output path
// creates that path as a new file first (anything already there, a link included, is refused and left
// untouched, and nothing is installed), then installs one pair and writes the setup utility's output
// into it. Anything else does nothing and returns 0. Errors become one console line "<type>: <message>".
// Returns the exit code, a PairinstExit (pairs/c0c_install_dir.h).
int PairinstMain(const std::vector<std::string>& arguments, PairinstEnvironment& environment);

}  // namespace orv
