#include "ui/traffic_monitor.h"

#include <QCloseEvent>
#include <QScrollBar>
#include <QStringList>
#include <QVBoxLayout>

#include "base/text_compare.h"
#include "core/trafficMonU.h"

namespace orv {

TfrmTrafficMonitor::TfrmTrafficMonitor() : QWidget(nullptr, Qt::Window), Memo1_(new QPlainTextEdit(this)) {
  setObjectName(QStringLiteral("frmTrafficMonitor"));
  setWindowTitle(QStringLiteral("Traffic monitor"));
  QFont font(QStringLiteral("Tahoma"), 8);
  font.setStyleHint(QFont::SansSerif);
  setFont(font);
  Memo1_->setObjectName(QStringLiteral("Memo1"));
  Memo1_->setAccessibleName(QStringLiteral("Traffic monitor"));
  Memo1_->setReadOnly(true);
  Memo1_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  Memo1_->setLineWrapMode(QPlainTextEdit::NoWrap);
  Memo1_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  Memo1_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  Memo1_->setMaximumBlockCount(kMaxLines);
  Memo1_->setUndoRedoEnabled(false);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(Memo1_);
  resize(423, 238);
}

void TfrmTrafficMonitor::ShowPendingLines() {
  const std::string pending = TakePendingLogText();
  // Characters with codes up to 32 around the batch go (the final line break among them).
  const std::string_view text = TrimBlanks(pending);
  if (text.empty()) return;
  QStringList lines = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).split(QLatin1Char('\n'));
  if (lines.size() > kMaxLines) lines = lines.mid(lines.size() - kMaxLines);  // the memo keeps no more
  for (QString& line : lines) {
    if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
    if (line.size() > kMaxLineLength) line = line.left(kMaxLineLength) + QStringLiteral(" …");
  }
  // One update for the whole batch; the memo drops its oldest lines beyond kMaxLines itself.
  Memo1_->setUpdatesEnabled(false);
  Memo1_->appendPlainText(lines.join(QLatin1Char('\n')));
  Memo1_->verticalScrollBar()->setValue(Memo1_->verticalScrollBar()->maximum());
  Memo1_->horizontalScrollBar()->setValue(0);
  Memo1_->setUpdatesEnabled(true);
}

void TfrmTrafficMonitor::closeEvent(QCloseEvent* event) {
  LogEnabled = false;  // hidden, not destroyed: the lines stop until Ctrl+O
  QWidget::closeEvent(event);
}

}  // namespace orv
