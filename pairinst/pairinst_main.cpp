#include "pairinst/pairinst_main.h"

#include <exception>
#include <fstream>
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

// Replaces the file at `path` with `text`, nothing added.
void WriteOutputFile(const std::string& path, const std::string& text) {
  std::ofstream file(Utf8Path(path), std::ios::binary | std::ios::trunc);
  if (!file.is_open()) throw EFCreateError("Cannot create file \"" + path + "\"");
  file.write(text.data(), static_cast<std::streamsize>(text.size()));
  file.close();
  if (file.fail()) throw EWriteError("Cannot write file \"" + path + "\"");
}

}  // namespace

int PairinstMain(const std::vector<std::string>& arguments, PairinstEnvironment& environment) {
  if (arguments.size() != 2 || arguments[0] != "1") return 0;
  try {
    const std::string& outputPath = arguments[1];
    const std::string text = runSetupc(kInstallPairArguments, environment.registry, environment.runner);
    WriteOutputFile(outputPath, text);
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
