#pragma once
// The traffic monitor window (Ctrl+O): the event log's lines as they are written, read-only, at most
// 1000 lines, each cut at a length a text view can still show.
#include <QPlainTextEdit>
#include <QWidget>

namespace orv {

class TfrmTrafficMonitor : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kMaxLines = 1000;
  static constexpr int kMaxLineLength = 4096;  // a 64 KiB chunk in hex would be 128 Ki characters

  TfrmTrafficMonitor();

  // The handler of WM_LOG_PENDING: takes every pending line and appends them in one update.
  void ShowPendingLines();
  QPlainTextEdit* Memo() const { return Memo1_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QPlainTextEdit* Memo1_;
};

}  // namespace orv
