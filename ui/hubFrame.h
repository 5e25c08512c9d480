#pragma once
// The tunnel panel: "Туннель: N", the column headings, the slot panels oldest first, and
// "Удалить туннель". It draws its TunnelPanel, found by frame handle, and forwards the deletion.
#include <QFrame>
#include <cstdint>
#include <map>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace orv {

class TfrmConnectionItemFrame;
class TfrmOrvalisTunnel;
class TunnelPanel;

class TfrmConnection : public QFrame {
  Q_OBJECT

 public:
  TfrmConnection(TfrmOrvalisTunnel& window, const TunnelPanel& tunnel, QWidget* parent);

  // Redraws from the tunnel object; true when its height may have changed (slot panels came or went,
  // a slot's text wraps differently).
  bool Sync(const TunnelPanel& tunnel);
  uint32_t Handle() const { return handle_; }
  TfrmConnectionItemFrame* SlotFrame(uint32_t slotHandle) const;

  void btnDeleteTunnelClick();

  QLabel* lblTunnelName;
  QPushButton* btnDeleteTunnel;

 private:
  TfrmOrvalisTunnel& window_;
  const uint32_t handle_;
  QVBoxLayout* slotColumn_;
  std::map<uint32_t, TfrmConnectionItemFrame*> slots_;
};

}  // namespace orv
