#pragma once
// What the tunnels ask of the user interface: an error box, a Yes/Cancel question and a moment of
// work for the interface while something is waited for. The window shows real boxes, the headless
// program prints and answers from its options, tests record.
#include <string>

namespace orv {

class UserDialogs {
 public:
  virtual ~UserDialogs() = default;
  // An error message box with an OK button.
  virtual void ShowError(const std::string& text) = 0;
  // A confirmation box with Yes and Cancel; true for Yes (Cancel or closing the box: false).
  virtual bool AskYesCancel(const std::string& text) = 0;
  // Lets the interface handle its pending events; called repeatedly while a bounded wait runs.
  virtual void KeepAlive() = 0;
};

}  // namespace orv
