/*
 * Builds and refreshes one row of a tunnel in the main window: a slot-type label, a page for the
 * slot's kind (COM port, server or client), a traffic counter and a state lamp. The constructor
 * builds all three pages but places only the page matching the slot's kind. The row keeps only the
 * tunnel and slot handles and looks the SlotPanel up through the window each time it needs one.
 * Key edits are passed to that panel as they are typed, and applying the key runs through the
 * window's RunAction. Sync copies the panel's state into the widgets and reports whether the row's
 * size may have changed.
 */
#include "ui/connectionItemFrame.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <initializer_list>

#include "tunnels/pair_place.h"
#include "tunnels/slot_panel.h"
#include "tunnels/tunnel_panel.h"
#include "ui/MainU.h"
#include "ui/secret_toggle.h"
#include "ui/state_lamp.h"

namespace orv {
namespace {

QLabel* NewLabel(const QString& name, const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(name);
  return label;
}

// A status text that wraps over several lines and can be selected and read by keyboard.
QLabel* NewStatusLabel(const QString& name, const QString& text, QWidget* parent) {
  QLabel* label = NewLabel(name, text, parent);
  label->setWordWrap(true);
  label->setTextFormat(Qt::PlainText);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  label->setFocusPolicy(Qt::TabFocus);
  // Room for two lines is kept even while the text fits on one, so a status that grows to a second
  // line does not change the row's height.
  label->setMinimumHeight(label->fontMetrics().lineSpacing() * 2);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  return label;
}

// Work mode disables the page as a whole; what it shows stays readable all the same.
void KeepReadableWhenDisabled(QWidget* widget) {
  QPalette palette = widget->palette();
  // The disabled colour group takes the active colours for text, so greying out the page does not
  // fade what it shows.
  for (const QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text})
    palette.setColor(QPalette::Disabled, role, palette.color(QPalette::Active, role));
  widget->setPalette(palette);
}

// True when the text changed.
bool SetTextIfChanged(QLabel* label, const QString& text) {
  if (label->text() == text) return false;
  label->setText(text);
  return true;
}

// True when the visibility changed.
bool SetVisibleIfChanged(QWidget* widget, bool visible) {
  // Visibility is measured against the parent, so the answer is right even while the window itself
  // is hidden.
  if (widget->isVisibleTo(widget->parentWidget()) == visible) return false;
  widget->setVisible(visible);
  return true;
}

QString Utf8(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

TfrmConnectionItemFrame::TfrmConnectionItemFrame(TfrmOrvalisTunnel& window, uint32_t tunnelHandle,
                                                 const SlotPanel& slot, QWidget* parent)
    : QFrame(parent),
      window_(window),
      tunnelHandle_(tunnelHandle),
      slotHandle_(slot.FrameHandle()),
      kind_(slot.Kind()) {
  // The name carries the slot's handle: handle 7 gives "frmConnection7".
  setObjectName(QStringLiteral("frmConnection%1").arg(slotHandle_));
  setFrameShape(QFrame::NoFrame);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 2, 0, 2);

  lblSlotType = NewLabel(QStringLiteral("lblSlotType"), QString(), this);
  // A fixed width, the same in every row, keeps the pages of the rows lined up under each other.
  lblSlotType->setFixedWidth(72);
  lblSlotType->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  row->addWidget(lblSlotType, 0, Qt::AlignTop);

  // The page control of the slot kinds, its tabs hidden: it only ever shows the page of this slot's
  // kind, so that page alone is placed (and wrapped texts size the row).
  PageControl1 = new QWidget(this);
  PageControl1->setObjectName(QStringLiteral("PageControl1"));
  auto* pageHolder = new QVBoxLayout(PageControl1);
  pageHolder->setContentsMargins(0, 0, 0, 0);
  row->addWidget(PageControl1, 1);

  // COM port page.
  auto* tsComPort = new QWidget(PageControl1);
  tsComPort->setObjectName(QStringLiteral("tsComPort"));
  auto* comGrid = new QGridLayout(tsComPort);
  comGrid->setContentsMargins(0, 0, 0, 0);
  QLabel* Label1 = NewLabel(QStringLiteral("Label1"), tr("COM-порт"), tsComPort);
  lblSelectedComport = NewLabel(QStringLiteral("lblSelectedComport"), QStringLiteral("-"), tsComPort);
  lblSelectedComport->setTextFormat(Qt::PlainText);
  QFont bold = lblSelectedComport->font();
  bold.setBold(true);
  lblSelectedComport->setFont(bold);
  // Read-only text rather than a label: a long path scrolls inside it and can be selected and copied.
  edtPortPath = new QLineEdit(tsComPort);
  edtPortPath->setObjectName(QStringLiteral("edtPortPath"));
  edtPortPath->setReadOnly(true);
  edtPortPath->setFrame(false);
  edtPortPath->setAccessibleName(tr("Путь к порту для программы"));
  edtPortPath->setMinimumWidth(60);
  QPalette pathPalette = edtPortPath->palette();
  pathPalette.setColor(QPalette::Base, Qt::transparent);
  edtPortPath->setPalette(pathPalette);
  // Sync shows the path only once there is one that differs from the port name.
  edtPortPath->hide();
  lblPortInfo = NewStatusLabel(QStringLiteral("lblPortInfo"), tr("Информация о порте:"), tsComPort);
  comGrid->addWidget(Label1, 0, 0);
  comGrid->addWidget(lblSelectedComport, 0, 1);
  comGrid->addWidget(edtPortPath, 0, 2);
  comGrid->setColumnStretch(2, 1);
  comGrid->addWidget(lblPortInfo, 1, 0, 1, 3);

  // Server page.
  auto* tsServer = new QWidget(PageControl1);
  tsServer->setObjectName(QStringLiteral("tsServer"));
  auto* serverColumn = new QVBoxLayout(tsServer);
  serverColumn->setContentsMargins(0, 0, 0, 0);
  lblConnectionInfo = NewLabel(QStringLiteral("lblConnectionInfo"), tr("Информация о подключении:"), tsServer);
  lblConnectionInfo->hide();
  serverColumn->addWidget(lblConnectionInfo);
  serverColumn->addStretch();

  // Client page.
  auto* tsClient = new QWidget(PageControl1);
  tsClient->setObjectName(QStringLiteral("tsClient"));
  auto* clientGrid = new QGridLayout(tsClient);
  clientGrid->setContentsMargins(0, 0, 0, 0);
  QLabel* Label8 = NewLabel(QStringLiteral("Label8"), tr("Ключ туннеля"), tsClient);
  edtTunnelKey = new QLineEdit(tsClient);
  edtTunnelKey->setObjectName(QStringLiteral("edtTunnelKey"));
  edtTunnelKey->setAccessibleName(Label8->text());
  // The key is a secret: masked unless the user asks to see it; editing it never clears it.
  tglTunnelKey = new SecretToggle(edtTunnelKey, Label8->text(), tsClient);
  tglTunnelKey->setObjectName(QStringLiteral("tglTunnelKey"));
  Label8->setBuddy(edtTunnelKey);
  btnApplyTunnelKey = new QPushButton(tr("Применить"), tsClient);
  btnApplyTunnelKey->setObjectName(QStringLiteral("btnApplyTunnelKey"));
  lblTunnelInfo = NewStatusLabel(QStringLiteral("lblTunnelInfo"), tr("Информация о подключении:"), tsClient);
  clientGrid->addWidget(Label8, 0, 0);
  clientGrid->addWidget(edtTunnelKey, 0, 1);
  clientGrid->addWidget(tglTunnelKey, 0, 2);
  clientGrid->addWidget(btnApplyTunnelKey, 0, 3);
  clientGrid->addWidget(lblTunnelInfo, 1, 0, 1, 4);
  clientGrid->setColumnStretch(1, 1);

  lblTrafficInfo = NewLabel(QStringLiteral("lblTrafficInfo"), QStringLiteral("S/R: 0/0 b"), this);
  // A fixed width keeps the lamp in the same place however long the counter's text gets.
  lblTrafficInfo->setFixedWidth(110);
  lblTrafficInfo->setAlignment(Qt::AlignRight | Qt::AlignTop);
  lblTrafficInfo->setTextInteractionFlags(Qt::TextSelectableByKeyboard);
  lblTrafficInfo->setFocusPolicy(Qt::TabFocus);
  // Sync shows the counter only while the slot's infoLabelsVisible is set.
  lblTrafficInfo->hide();
  row->addWidget(lblTrafficInfo, 0, Qt::AlignTop);

  imgConnection = new StateLamp(this);
  imgConnection->setObjectName(QStringLiteral("imgConnection"));
  row->addWidget(imgConnection, 0, Qt::AlignTop);

  // These widgets only show state, so they stay readable while work mode disables the page.
  for (QWidget* shown :
       std::initializer_list<QWidget*>{lblSelectedComport, edtPortPath, lblPortInfo, lblTunnelInfo, lblConnectionInfo})
    KeepReadableWhenDisabled(shown);

  // The client page is the starting choice; each of the three kinds below replaces it with its own
  // page.
  QWidget* page = tsClient;
  switch (kind_) {
    case stComPort:
      page = tsComPort;
      lblSlotType->setText(tr("Ком-порт"));
      break;
    case stTCPServer:
      page = tsServer;
      lblSlotType->setText(tr("Сервер"));
      break;
    case stTCPClient:
      page = tsClient;
      lblSlotType->setText(tr("Туннель"));
      break;
  }
  // The unused pages stay children of PageControl1 but are hidden and never added to the layout,
  // so they take no space.
  for (QWidget* other : {tsComPort, tsServer, tsClient})
    if (other != page) other->hide();
  pageHolder->addWidget(page);

  edtTunnelKey->setText(Utf8(slot.edtTunnelKey.Text));
  // An unreadable saved key leaves the field with the panel's text, and the placeholder asks for
  // the key again.
  if (slot.edtTunnelKey.Unreadable())
    edtTunnelKey->setPlaceholderText(tr("сохранённый ключ не читается: введите ключ заново"));
  // textEdited fires only for the user's typing, not for setText, so Sync writing the key back
  // does not echo into the panel.
  connect(edtTunnelKey, &QLineEdit::textEdited, this, [this](const QString& text) {
    // The panel is found by its handles on every edit; if the slot is gone, the edit is dropped.
    if (SlotPanel* panel = window_.FindSlot(tunnelHandle_, slotHandle_)) panel->edtTunnelKey.Type(text.toStdString());
  });
  connect(edtTunnelKey, &QLineEdit::returnPressed, this, &TfrmConnectionItemFrame::btnApplyTunnelKeyClick);
  connect(btnApplyTunnelKey, &QPushButton::clicked, this, &TfrmConnectionItemFrame::btnApplyTunnelKeyClick);
}

void TfrmConnectionItemFrame::btnApplyTunnelKeyClick() {
  // The action copies the window reference and the handles, so it reads no member of this frame
  // while it runs. RunAction refuses the click while another action is running.
  window_.RunAction([this, &window = window_, tunnel = tunnelHandle_, slot = slotHandle_] {
    if (SlotPanel* panel = window.FindSlot(tunnel, slot)) panel->btnApplyTunnelKeyClick(true);
  });
}

// Returns true when a wrapped text or a widget's visibility changed, which can change the row's
// height; the type label and the traffic text are not counted.
bool TfrmConnectionItemFrame::Sync(const TunnelPanel& tunnel, const SlotPanel& slot) {
  const QString status = Utf8(slot.statusText);
  bool resized = false;
  switch (kind_) {
    case stComPort: {
      SetTextIfChanged(lblSelectedComport, Utf8(slot.lblSelectedComport));
      // The pair counts as shown only when the label displays the chosen pair's name. If the label
      // shows "-", shownFor is empty and the path is cleared.
      const bool pairShown = !slot.selectedComHuman.empty() && slot.lblSelectedComport == slot.selectedComHuman;
      const std::string shownFor = pairShown ? slot.selectedComHuman : std::string();
      if (shownFor != pathShownFor_) {
        // The path is looked up only when another pair is shown: the lookup reads the file system.
        pathShownFor_ = shownFor;
        const QString path =
            pairShown
                ? Utf8(UserSidePath({slot.selectedComHuman, slot.fSelectedComportName, tunnel.fComportPairIdHint}))
                : QString();
        edtPortPath->setText(path);
        edtPortPath->setCursorPosition(static_cast<int>(path.size()));  // the end names the port
        edtPortPath->setToolTip(path);
      }
      // Where the port name is itself the path (Windows), nothing more is shown.
      const bool showPath = !edtPortPath->text().isEmpty() && edtPortPath->text() != lblSelectedComport->text();
      resized |= SetVisibleIfChanged(edtPortPath, showPath);
      // The status label is left alone until the panel has drawn a status.
      if (slot.statusDrawn) resized |= SetTextIfChanged(lblPortInfo, status);
      break;
    }
    case stTCPClient:
      if (slot.statusDrawn) resized |= SetTextIfChanged(lblTunnelInfo, status);
      // The key is not overwritten while the field has focus, so a key being typed is not replaced
      // mid-edit.
      if (!edtTunnelKey->hasFocus() && edtTunnelKey->text() != Utf8(slot.edtTunnelKey.Text))
        edtTunnelKey->setText(Utf8(slot.edtTunnelKey.Text));
      break;
    case stTCPServer:
      resized |= SetVisibleIfChanged(lblConnectionInfo, slot.infoLabelsVisible);
      break;
  }
  // The lamp also gets the status text, alongside its state.
  imgConnection->SetState(slot.lamp, status);
  SetTextIfChanged(lblTrafficInfo, Utf8(slot.trafficText));
  resized |= SetVisibleIfChanged(lblTrafficInfo, slot.infoLabelsVisible);
  // setEnabled is called only on a real change, in keeping with the other setters here, which skip
  // unchanged values.
  if (PageControl1->isEnabled() != slot.controlsEnabled) PageControl1->setEnabled(slot.controlsEnabled);
  return resized;
}

}  // namespace orv
