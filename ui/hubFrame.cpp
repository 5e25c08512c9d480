/*
 * Builds and keeps up the tunnel panel: a bold caption, a bordered box whose left column holds the
 * headings and one slot panel per slot, and a right column with the delete button. Sync copies the
 * tunnel object's caption and button state, makes a slot panel for each slot handle it has not
 * seen, passes every slot to its panel's Sync, and then takes out the panels whose slots are gone.
 * The delete click keeps no pointer to the tunnel object: the action looks the tunnel up again by
 * handle.
 */
#include "ui/hubFrame.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <set>

#include "tunnels/tunnel_manager.h"
#include "tunnels/tunnel_panel.h"
#include "ui/MainU.h"
#include "ui/connectionItemFrame.h"
#include "ui/frame_list.h"

namespace orv {

TfrmConnection::TfrmConnection(TfrmOrvalisTunnel& window, const TunnelPanel& tunnel, QWidget* parent)
    : QFrame(parent), window_(window), handle_(tunnel.FrameHandle()) {
  // The handle makes the name unique among tunnel panels: handle 7 gives "frmHub7".
  setObjectName(QStringLiteral("frmHub%1").arg(handle_));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(2);

  lblTunnelName = new QLabel(this);
  lblTunnelName->setObjectName(QStringLiteral("lblTunnelName"));
  QFont bold = lblTunnelName->font();
  bold.setBold(true);
  lblTunnelName->setFont(bold);
  column->addWidget(lblTunnelName);

  auto* gbConnection = new QFrame(this);
  gbConnection->setObjectName(QStringLiteral("gbConnection"));
  gbConnection->setFrameShape(QFrame::StyledPanel);
  column->addWidget(gbConnection);
  auto* body = new QHBoxLayout(gbConnection);
  body->setContentsMargins(6, 4, 6, 6);

  slotColumn_ = new QVBoxLayout();
  slotColumn_->setSpacing(4);
  auto* header = new QHBoxLayout();
  auto* cxLabel1 = new QLabel(tr("Инфо"), gbConnection);
  cxLabel1->setObjectName(QStringLiteral("cxLabel1"));
  auto* Panel1 = new QLabel(tr("Статус"), gbConnection);
  Panel1->setObjectName(QStringLiteral("Panel1"));
  Panel1->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  for (QLabel* heading : {cxLabel1, Panel1}) {
    QPalette palette = heading->palette();
    // The headings take the colour the style uses for placeholder text, so they follow the current
    // theme.
    palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
    heading->setPalette(palette);
  }
  header->addSpacing(76);
  header->addWidget(cxLabel1);
  header->addStretch();
  header->addWidget(Panel1);
  slotColumn_->addLayout(header);
  // Stretch 1 gives the slot column all spare width; the button column keeps its own size.
  body->addLayout(slotColumn_, 1);

  auto* Panel2 = new QWidget(gbConnection);
  Panel2->setObjectName(QStringLiteral("Panel2"));
  auto* buttons = new QVBoxLayout(Panel2);
  buttons->setContentsMargins(8, 0, 0, 0);
  btnDeleteTunnel = new QPushButton(tr("Удалить туннель"), Panel2);
  btnDeleteTunnel->setObjectName(QStringLiteral("btnDeleteTunnel"));
  buttons->addWidget(btnDeleteTunnel);
  // The stretch keeps the button at the top of its column however tall the slot column grows.
  buttons->addStretch();
  body->addWidget(Panel2);
  connect(btnDeleteTunnel, &QPushButton::clicked, this, &TfrmConnection::btnDeleteTunnelClick);
}

void TfrmConnection::btnDeleteTunnelClick() {
  // Only the window and the handle are captured. The tunnel is found again inside the action, so a
  // tunnel that is already gone makes the action do nothing.
  window_.RunAction([&window = window_, handle = handle_] {
    if (TunnelPanel* tunnel = window.FindTunnel(handle)) window.Manager()->DeleteTunnel(*tunnel);
  });
}

TfrmConnectionItemFrame* TfrmConnection::SlotFrame(uint32_t slotHandle) const {
  const auto found = slots_.find(slotHandle);
  // Null for a handle with no panel.
  return found == slots_.end() ? nullptr : found->second;
}

bool TfrmConnection::Sync(const TunnelPanel& tunnel) {
  const QString caption = QString::fromStdString(tunnel.lblTunnelName);
  // Texts and states are written only when they differ, so a Sync with nothing new touches no
  // widget.
  if (lblTunnelName->text() != caption) lblTunnelName->setText(caption);
  if (btnDeleteTunnel->isEnabled() != tunnel.buttonsEnabled) btnDeleteTunnel->setEnabled(tunnel.buttonsEnabled);

  bool resized = false;
  // Collects the frame handle of every slot seen in this pass; panels whose handles are missing
  // from it are taken out at the end.
  std::set<uint32_t> present;
  for (const auto& slot : tunnel.Slots()) {
    present.insert(slot->FrameHandle());
    // A reference into the map: operator[] adds a null entry for a new handle, which the next
    // lines fill in place.
    TfrmConnectionItemFrame*& frame = slots_[slot->FrameHandle()];
    if (!frame) {
      // Slots only ever join at the end, so the panels stay oldest first.
      frame = new TfrmConnectionItemFrame(window_, handle_, *slot, this);
      slotColumn_->addWidget(frame);
      frame->show();
      // A new panel always counts as a change of height.
      resized = true;
    }
    // Any single slot whose height may have changed marks the whole tunnel panel.
    resized |= frame->Sync(tunnel, *slot);
  }
  // DropGoneFrames stands on the left so it runs on every pass; with `resized` first, a true value
  // would skip the removal.
  return DropGoneFrames(slots_, present, *slotColumn_) || resized;
}

}  // namespace orv
