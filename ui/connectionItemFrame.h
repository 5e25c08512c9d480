#pragma once
// The slot panel: the slot's kind, its page of settings and status (the key field and "Применить" of
// a client slot, the COM port and the path to open of a COM port slot), its traffic and its lamp. It
// draws its SlotPanel and forwards the user's actions; the object is found by its frame handle.
#include <QFrame>
#include <cstdint>
#include <string>

#include "core/connection.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace orv {

class SlotPanel;
class SecretToggle;
class StateLamp;
class TfrmOrvalisTunnel;
class TunnelPanel;

class TfrmConnectionItemFrame : public QFrame {
  Q_OBJECT

 public:
  TfrmConnectionItemFrame(TfrmOrvalisTunnel& window, uint32_t tunnelHandle, const SlotPanel& slot, QWidget* parent);

  // Redraws from the slot object; true when the panel's height may have changed (a text that wraps, a
  // line shown or hidden).
  bool Sync(const TunnelPanel& tunnel, const SlotPanel& slot);

  void btnApplyTunnelKeyClick();

  StateLamp* imgConnection;
  QLabel* lblSlotType;
  QWidget* PageControl1;  // holds the page of the slot's kind
  QLabel* lblSelectedComport;
  QLineEdit* edtPortPath;  // the path a program opens (Linux), read-only
  QLabel* lblPortInfo;
  QLabel* lblConnectionInfo;
  QLineEdit* edtTunnelKey;
  SecretToggle* tglTunnelKey;  // shows or hides the key
  QPushButton* btnApplyTunnelKey;
  QLabel* lblTunnelInfo;
  QLabel* lblTrafficInfo;

 private:
  TfrmOrvalisTunnel& window_;
  const uint32_t tunnelHandle_;
  const uint32_t slotHandle_;
  const TSlotType kind_;
  std::string pathShownFor_;  // the COM name whose path edtPortPath holds: looked up once per pair
};

}  // namespace orv
