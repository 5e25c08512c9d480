#include "pairinst/pairinst_main.h"

#include <exception>
#include <stdexcept>

#include "base/text_codec.h"
#include "pairinst/C0cLaunch.h"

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

// Writes `text` to a new file at `path`, nothing added. The caller names the path in a folder it
// controls, so nothing already there is replaced or followed.
void WriteOutputFile(OutputFileWriter& writer, const std::string& path, const std::string& text) {
  switch (writer.CreateNew(Utf8Path(path), text)) {
    case OutputFileResult::Written:
      return;
    case OutputFileResult::NotCreated:
      throw EFCreateError("Cannot create file \"" + path + "\"");
    case OutputFileResult::NotWritten:
      throw EWriteError("Cannot write file \"" + path + "\"");
  }
}

}  // namespace

int PairinstMain(const std::vector<std::string>& arguments, PairinstEnvironment& environment) {
  if (arguments.size() != 2 || arguments[0] != "1") return 0;
  try {
    const std::string& outputPath = arguments[1];
    const std::string text = runSetupc(kInstallPairArguments, environment.registry, environment.runner);
    WriteOutputFile(environment.outputFile, outputPath, text);
  } catch (const EFCreateError& error) {
    environment.writeConsoleLine(std::string("EFCreateError: ") + error.what());
  } catch (const EWriteError& error) {
    environment.writeConsoleLine(std::string("EWriteError: ") + error.what());
  } catch (const std::exception& error) {
    environment.writeConsoleLine(std::string("Exception: ") + error.what());
  } catch (...) {
    environment.writeConsoleLine("Exception: unknown error");
  }
  return 0;
}

}  // namespace orv
