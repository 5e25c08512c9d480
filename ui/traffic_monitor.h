#pragma once
// The traffic monitor window (Ctrl+O): the event log's lines as they are written, read-only, at most
// 1000 lines, each cut at a length a text view can still show, in a fixed-width font; buttons to clear,
// copy all and save to a file; its size is remembered in the settings file.
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSize>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>

#include "settings/ini_file.h"

namespace orv {

class TfrmTrafficMonitor : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kMaxLines = 1000;
  static constexpr int kMaxLineLength = 4096;                   // a 64 KiB chunk in hex would be 128 Ki characters
  static constexpr int kShownLines = 24;                        // rows of text at the first opening
  static constexpr int kMinShownLines = 4;                      // rows of text a remembered size keeps at least
  static constexpr char kSettingsSection[] = "TrafficMonitor";  // keys Width and Height

  TfrmTrafficMonitor();
  ~TfrmTrafficMonitor() override;

  // The handler of WM_LOG_PENDING: takes every pending line and appends them in one update.
  void ShowPendingLines();

  // Where the size is remembered: read at once (a bad stored size is ignored or brought within the
  // screen), written when the monitor is hidden after a resize. A failed read or write is logged only.
  void SetSettings(std::function<std::unique_ptr<IniFile>(bool create)> openSettings);

  // Writes the shown lines, each ending in a line break, as UTF-8 to `path`, replacing the file only
  // when the whole text is written; false with the reason in `error` when it cannot be written.
  bool SaveToFile(const QString& path, QString* error) const;

  // The size the monitor opens at: a typical data line and kShownLines rows fit, at most the screen.
  QSize DefaultSize() const;
  // The smallest size a remembered one is brought to: the buttons and kMinShownLines rows.
  QSize MinimumUsableSize() const;

  QPlainTextEdit* Memo() const { return Memo1_; }
  QPushButton* ClearButton() const { return btnClear_; }
  QPushButton* CopyAllButton() const { return btnCopyAll_; }
  QPushButton* SaveButton() const { return btnSave_; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void btnClearClick();
  void btnCopyAllClick();
  void btnSaveClick();

  QSize ScreenSize() const;  // the screen's available size; empty when no screen is known
  QSize ChromeSize() const;  // what the window adds around the memo's text area
  void SaveSizeIfResized() noexcept;

  QPlainTextEdit* Memo1_;
  QPushButton* btnClear_;
  QPushButton* btnCopyAll_;
  QPushButton* btnSave_;
  std::function<std::unique_ptr<IniFile>(bool create)> openSettings_;
  QSize savedSize_;  // the size last read or written; a hide writes only a different one
};

}  // namespace orv
