#include "ui/traffic_monitor.h"

#include <QClipboard>
#include <QCloseEvent>
#include <QDir>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QMessageBox>
#include <QSaveFile>
#include <QScreen>
#include <QScrollBar>
#include <QStandardPaths>
#include <QStringList>
#include <QVBoxLayout>
#include <QtMath>
#include <string>
#include <utility>
#include <vector>

#include "base/text_compare.h"
#include "core/trafficMonU.h"

namespace orv {
namespace {

constexpr char kWidthKey[] = "Width";
constexpr char kHeightKey[] = "Height";

// The line the window is sized for: a 16-byte chunk read from a COM port, as the log writes it.
QString TypicalDataLine() {
  const std::string line = FormatLogTimestamp(0) + ": Tunnel 12 port COM10 R " + HexText(std::string(16, '\xA5'));
  return QString::fromStdString(line);
}

QSize AtMost(QSize size, QSize limit) { return limit.isEmpty() ? size : size.boundedTo(limit); }

// The system's fixed-width font, or the first fixed-width one of the usual families where the system
// names one it does not have (Courier New on a Windows without it falls back to a proportional font).
QFont FixedWidthFont() {
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  if (QFontInfo(font).fixedPitch()) return font;
  for (const char* family :
       {"Consolas", "Courier New", "DejaVu Sans Mono", "Liberation Mono", "Noto Mono", "Courier"}) {
    QFont candidate(QString::fromLatin1(family), font.pointSize());
    candidate.setStyleHint(QFont::Monospace);
    candidate.setFixedPitch(true);
    if (QFontInfo(candidate).fixedPitch()) return candidate;
  }
  return font;
}

}  // namespace

TfrmTrafficMonitor::TfrmTrafficMonitor()
    : QWidget(nullptr, Qt::Window),
      Memo1_(new QPlainTextEdit(this)),
      btnClear_(new QPushButton(tr("Очистить"), this)),
      btnCopyAll_(new QPushButton(tr("Копировать всё"), this)),
      btnSave_(new QPushButton(tr("Сохранить в файл…"), this)) {
  setObjectName(QStringLiteral("frmTrafficMonitor"));
  setWindowTitle(tr("Монитор трафика"));
  Memo1_->setObjectName(QStringLiteral("Memo1"));
  Memo1_->setAccessibleName(tr("Строки журнала"));
  Memo1_->setFont(FixedWidthFont());  // columns of hex line up
  Memo1_->setReadOnly(true);
  Memo1_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  Memo1_->setTabChangesFocus(true);  // Tab goes on to the buttons
  Memo1_->setLineWrapMode(QPlainTextEdit::NoWrap);
  Memo1_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  Memo1_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  Memo1_->setMaximumBlockCount(kMaxLines);
  Memo1_->setUndoRedoEnabled(false);
  btnClear_->setObjectName(QStringLiteral("btnClear"));
  btnCopyAll_->setObjectName(QStringLiteral("btnCopyAll"));
  btnSave_->setObjectName(QStringLiteral("btnSave"));
  for (QPushButton* button : {btnClear_, btnCopyAll_, btnSave_}) button->setAutoDefault(false);
  connect(btnClear_, &QPushButton::clicked, this, &TfrmTrafficMonitor::btnClearClick);
  connect(btnCopyAll_, &QPushButton::clicked, this, &TfrmTrafficMonitor::btnCopyAllClick);
  connect(btnSave_, &QPushButton::clicked, this, &TfrmTrafficMonitor::btnSaveClick);

  auto* buttons = new QHBoxLayout;
  buttons->addWidget(btnClear_);
  buttons->addWidget(btnCopyAll_);
  buttons->addWidget(btnSave_);
  buttons->addStretch();
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(Memo1_, 1);
  layout->addLayout(buttons);
  setTabOrder(Memo1_, btnClear_);
  setTabOrder(btnClear_, btnCopyAll_);
  setTabOrder(btnCopyAll_, btnSave_);

  resize(DefaultSize());
  savedSize_ = size();
}

TfrmTrafficMonitor::~TfrmTrafficMonitor() {
  SaveSizeIfResized();  // the program may end with the monitor open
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

QSize TfrmTrafficMonitor::ScreenSize() const {
  const QScreen* shownOn = screen();
  return shownOn ? shownOn->availableGeometry().size() : QSize();
}

QSize TfrmTrafficMonitor::ChromeSize() const {
  ensurePolished();
  Memo1_->ensurePolished();
  // The memo's frame, its document's margins and the scroll bars it always shows.
  const int frame = 2 * Memo1_->frameWidth();
  const int margin = 2 * qCeil(Memo1_->document()->documentMargin());
  const int memoWidth = frame + margin + Memo1_->verticalScrollBar()->sizeHint().width();
  const int memoHeight = frame + margin + Memo1_->horizontalScrollBar()->sizeHint().height();
  // The window's margins, and below the memo the spacing and the row of buttons.
  const QMargins margins = layout()->contentsMargins();
  const int below = layout()->sizeHint().height() - Memo1_->sizeHint().height() - margins.top() - margins.bottom();
  return {memoWidth + margins.left() + margins.right(), memoHeight + margins.top() + margins.bottom() + below};
}

QSize TfrmTrafficMonitor::MinimumUsableSize() const {
  const QSize chrome = ChromeSize();
  const int rows = qCeil(QFontMetricsF(Memo1_->font()).lineSpacing() * kMinShownLines);
  return QSize(layout()->minimumSize().width(), chrome.height() + rows).expandedTo(minimumSizeHint());
}

QSize TfrmTrafficMonitor::DefaultSize() const {
  const QFontMetricsF metrics(Memo1_->font());
  // One character to spare for the cursor and rounding.
  const int text = qCeil(metrics.horizontalAdvance(TypicalDataLine() + QLatin1Char(' ')));
  const int rows = qCeil(metrics.lineSpacing() * kShownLines);
  const QSize wanted = ChromeSize() + QSize(text, rows);
  return AtMost(wanted.expandedTo(MinimumUsableSize()), ScreenSize());
}

void TfrmTrafficMonitor::SetSettings(std::function<std::unique_ptr<IniFile>(bool create)> openSettings) {
  openSettings_ = std::move(openSettings);
  if (!openSettings_) return;
  QSize stored;
  try {
    const std::unique_ptr<IniFile> ini = openSettings_(false);
    if (ini)
      stored =
          QSize(ini->ReadInteger(kSettingsSection, kWidthKey, 0), ini->ReadInteger(kSettingsSection, kHeightKey, 0));
  } catch (const std::exception& error) {
    WriteLog(std::string("The traffic monitor's size could not be read: ") + error.what());
  }
  // A size that is not a pair of positive numbers was not written by us: the monitor keeps its own.
  if (stored.width() > 0 && stored.height() > 0) resize(AtMost(stored.expandedTo(MinimumUsableSize()), ScreenSize()));
  savedSize_ = size();
}

void TfrmTrafficMonitor::SaveSizeIfResized() noexcept {
  const QSize current = size();
  if (!openSettings_ || current == savedSize_) return;
  savedSize_ = current;  // a failed write is not tried again until the next resize
  try {
    const std::unique_ptr<IniFile> ini = openSettings_(true);
    if (!ini) return;
    ini->ReplaceSection(kSettingsSection,
                        {{kWidthKey, std::to_string(current.width())}, {kHeightKey, std::to_string(current.height())}});
  } catch (const std::exception& error) {
    WriteLog(std::string("The traffic monitor's size could not be saved: ") + error.what());
  } catch (...) {
    WriteLog("The traffic monitor's size could not be saved");
  }
}

bool TfrmTrafficMonitor::SaveToFile(const QString& path, QString* error) const {
  const QString text = Memo1_->toPlainText();
  const QByteArray bytes = text.isEmpty() ? QByteArray() : (text + QLatin1Char('\n')).toUtf8();
  // Written beside the target and put in its place whole: a failure leaves an existing file as it was.
  QSaveFile file(path);
  const bool saved =
      file.open(QIODevice::WriteOnly) && file.write(bytes) == static_cast<qint64>(bytes.size()) && file.commit();
  if (!saved && error) *error = file.errorString();
  return saved;
}

void TfrmTrafficMonitor::btnClearClick() { Memo1_->clear(); }

void TfrmTrafficMonitor::btnCopyAllClick() { QGuiApplication::clipboard()->setText(Memo1_->toPlainText()); }

void TfrmTrafficMonitor::btnSaveClick() {
  const QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  const QString path = QFileDialog::getSaveFileName(this, tr("Сохранить строки монитора"),
                                                    QDir(folder).filePath(QStringLiteral("traffic-monitor.txt")),
                                                    tr("Текстовые файлы (*.txt);;Все файлы (*)"));
  if (path.isEmpty()) return;  // cancelled
  QString error;
  if (!SaveToFile(path, &error))
    QMessageBox::warning(this, windowTitle(),
                         tr("Не удалось сохранить файл %1:\n%2").arg(QDir::toNativeSeparators(path), error));
}

void TfrmTrafficMonitor::closeEvent(QCloseEvent* event) {
  SaveSizeIfResized();  // while the log still takes lines, so a failure shows at the next opening
  LogEnabled = false;   // hidden, not destroyed: the lines stop until Ctrl+O
  QWidget::closeEvent(event);
}

void TfrmTrafficMonitor::hideEvent(QHideEvent* event) {
  SaveSizeIfResized();
  QWidget::hideEvent(event);
}

}  // namespace orv
