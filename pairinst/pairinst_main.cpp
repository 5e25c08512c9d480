#include "pairinst/pairinst_main.h"

#include <exception>
#include <memory>
#include <stdexcept>

#include "base/text_codec.h"
#include "pairinst/C0cLaunch.h"
#include "pairs/c0c_install_dir.h"

namespace orv {
namespace {

// Errors of the output file, named after what failed.
class EFCreateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class EWriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A new file at `path`, held open until the utility has run. The caller names the path in a folder it
// controls, so nothing already there is replaced or followed, and nothing is installed without it.
std::unique_ptr<NewOutputFile> CreateOutputFile(OutputFileWriter& writer, const std::string& path) {
  std::unique_ptr<NewOutputFile> file = writer.Create(Utf8Path(path));
  if (!file) throw EFCreateError("Cannot create file \"" + path + "\"");
  return file;
}

}  // namespace

int PairinstMain(const std::vector<std::string>& arguments, PairinstEnvironment& environment) {
  if (arguments.size() != 2 || arguments[0] != "1") return 0;
  try {
    const std::string& outputPath = arguments[1];
    const std::unique_ptr<NewOutputFile> file = CreateOutputFile(environment.outputFile, outputPath);
    const CapturedRun run = runSetupcCaptured(kInstallPairArguments, environment.registry, environment.runner);
    if (file->WriteAndClose(run.output) != OutputFileResult::Written)
      throw EWriteError("Cannot write file \"" + outputPath + "\"");
    if (!run.started) return kPairinstNoSetupUtility;
    return run.exitCode == 0 ? kPairinstInstalled : kPairinstSetupUtilityFailed;
  } catch (const EFCreateError& error) {
    environment.writeConsoleLine(std::string("EFCreateError: ") + error.what());
  } catch (const EWriteError& error) {
    environment.writeConsoleLine(std::string("EWriteError: ") + error.what());
  } catch (const std::exception& error) {
    environment.writeConsoleLine(std::string("Exception: ") + error.what());
  } catch (...) {
    environment.writeConsoleLine("Exception: unknown error");
  }
  return kPairinstNoOutputFile;
}

}  // namespace orv
