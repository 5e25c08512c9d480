#pragma once
// The records of tunnels (THubInfo) and slots (TConnection), their enumerations, and the hub fan-out
// by which a slot hands what it received to every other slot of its tunnel.
//
// Ownership: PHubInfo and PConnectionInfo are shared; a panel and a worker each hold one and the last
// to let go frees the record. A slot refers to its tunnel weakly so that tunnel <-> slot is no cycle;
// a worker that needs the tunnel keeps its own PHubInfo.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/atomic_text.h"

namespace orv {

// Texts that travel to or from the relay service, and data queues: strings of 8-bit bytes.
using ByteString = std::string;

enum TSlotType : uint8_t { stComPort = 0, stTCPServer = 1, stTCPClient = 2 };

enum TDatasourceChannelState : uint8_t { dcsUnknown = 0, dcsConnecting, dcsConnected, dcsClosed };

enum TDatasourceCloseReason : uint8_t {
  crUnknown = 0,
  crClosedDueToOpenErrorDueToInterferedTunnel = 1,
  crClosedDueToOpenErrorDueToMultipleInterferedTunnels = 2,
  crClosedDueToOpenError = 3,
  crClosedTemporarilyDueToNeedToBeReopened = 4,
  crClosedDueToInterferedTunnel = 5,
  crClosedDueToLocalChannelClosed = 6,
  crClosedByDevice = 7,
  crClosedDueToWebserverTimeout = 8,
  crClosedDueToOpenErrorDueToBadParameters = 9,
  crClosedDueToConnectionLost = 10,
};

enum TOrvConnectionStatus : uint8_t {
  orvUnknown = 0,
  orvConnecting,
  orvConnectedButNotAuthorizedYet,
  orvConnectedAndAuthorized,
  orvDisconnected,
};

enum TOrvCloseReason : uint8_t {
  orvCloseReason_notYetConnected = 0,
  orvCloseReason_BadTunnelKey,
  orvCloseReason_ConnectionError,
  orvCloseReason_Datasource,
  orvCloseReason_ReconnectToADifferentServer,
  orvConnectionClosedUnexpectedly,
};

enum TC0mPortStatus : uint8_t {
  c0mPortUnknown = 0,
  c0mPOrtClosed,
  c0mPortOpenError,
  c0mPOrtNotOpenedByApp,
  c0mPortOpened,
};

struct TConnection;
struct THubInfo;
using PConnectionInfo = std::shared_ptr<TConnection>;
using PHubInfo = std::shared_ptr<THubInfo>;

// Workers referred to from a slot record; they are defined by their own subsystems.
class TComPortThread;
class TOrvalisThread;
class TcpServerSlot;

// Woken by a deliverer after it queued something for a slot, so the slot's worker need not poll.
// Wake runs while the deliverer holds the slot's BytesCriticalSection: it must not take that lock.
class SlotWaker {
 public:
  virtual ~SlotWaker() = default;
  virtual void Wake() noexcept = 0;
};

struct THubInfo {
  // Changed only on the user-interface thread while no worker of the tunnel runs.
  std::vector<PConnectionInfo> Connections;
  bool PincodeSet = false;
  uint16_t Pincode = 0;
  std::atomic<int32_t> hubId{0};
  std::atomic<uint32_t> frameHandle{0};
};

struct TConnection {
  TConnection(const TConnection&) = delete;
  TConnection& operator=(const TConnection&) = delete;

  std::atomic<bool> datasourceConnectedToServer{false};
  AtomicText datasourceWebserverParams;
  std::atomic<TDatasourceChannelState> datasourceChannelState{dcsUnknown};
  std::atomic<TDatasourceCloseReason> datasourceCloseReason{crUnknown};
  AtomicText datasourceChannelStateExtendedString;
  std::atomic<TOrvConnectionStatus> orvConnectionStatus{orvUnknown};
  std::atomic<TOrvCloseReason> orvCloseReason{orvCloseReason_notYetConnected};
  std::atomic<TC0mPortStatus> comportStatus{c0mPortUnknown};
  const TSlotType SlotType;
  std::atomic<uint32_t> FrameHandle{0};
  const std::weak_ptr<THubInfo> pHubInfo;
  std::atomic<int32_t> Port{0};
  std::string Imei;
  AtomicText PortName;

  // Guarded by BytesCriticalSection.
  ByteString latestLocalportSettingsString;
  bool latestLocalportSettingsSent = false;

  std::atomic<bool> forceTunnelSetup{false};
  std::atomic<bool> waitDialog{false};
  std::atomic<bool> dialogPresentNow{false};
  std::atomic<bool> anotherTunnelExists{false};
  std::atomic<void*> SocketConnection{nullptr};
  std::shared_ptr<TComPortThread> cportThread;     // user-interface thread only
  std::shared_ptr<TcpServerSlot> TCPserv;          // user-interface thread only
  std::shared_ptr<TOrvalisThread> tcpClientThread; // user-interface thread only
  AtomicText CurrentlyConnectedIP;

  std::atomic<uint32_t> LastDataSelfMillis{0};
  // Written under BytesCriticalSection; atomic so that a worker may glance at them without it.
  std::atomic<uint32_t> LastDataFromOthersMillis{0};
  std::atomic<bool> HasDataFromOthers{false};

  std::atomic<int32_t> ReadPacketNum{0};
  std::atomic<int32_t> WritePacketNum{0};
  std::atomic<uint32_t> BytesRead{0};
  std::atomic<uint32_t> BytesWritten{0};

  ByteString BytesToSend;  // guarded by BytesCriticalSection
  std::mutex BytesCriticalSection;

  std::atomic<uint8_t> TunnelId{0};
  std::atomic<int32_t> TunnelLocalInterfaceId{0};
  AtomicText TunnelName;
  AtomicText TunnelDesc;
  AtomicText TunnelDefParamsStr;
  AtomicText TunnelParamsDesc;

  std::shared_ptr<SlotWaker> Waker;  // guarded by BytesCriticalSection

  PHubInfo Hub() const { return pHubInfo.lock(); }

 private:
  friend PConnectionInfo NewConnection(TSlotType, const PHubInfo&, uint32_t);
  TConnection(TSlotType kind, const PHubInfo& hub) : SlotType(kind), pHubInfo(hub) {}
};

// --- Creation and removal (user-interface thread) -------------------------------------------------

// A tunnel record with every field zero, owned by the panel `frameHandle`, appended to `hubList`.
PHubInfo NewHub(std::vector<PHubInfo>& hubList, uint32_t frameHandle);

// A slot record of kind `kind` in `hub` (every other field zero, empty or false). The tunnel panel
// appends it to the hub with AppendSlot.
PConnectionInfo NewConnection(TSlotType kind, const PHubInfo& hub, uint32_t frameHandle);

void AppendSlot(THubInfo& hub, const PConnectionInfo& slot);

// Removes `slot` from its tunnel; the following entries move up and keep their order.
// Returns false when the slot is not in the tunnel.
bool RemoveSlot(THubInfo& hub, const TConnection* slot);

// The tunnel whose Connections hold `slot`, searched through all of `hubList`; nullptr if none.
PHubInfo FindHubOfSlot(const std::vector<PHubInfo>& hubList, const TConnection* slot);

// The tunnel owned by the panel `frameHandle`; nullptr if none.
PHubInfo FindHubByFrameHandle(const std::vector<PHubInfo>& hubList, uint32_t frameHandle);

// --- The hub fan-out (worker threads) -------------------------------------------------------------

// Appends `bytes`, which `sender` received from its own endpoint, to the queue of every other slot
// of its tunnel. A server slot's queue is never drained, so nothing is queued for it.
void DeliverBytes(TConnection& sender, std::string_view bytes);

// Stores the settings report `report` of the COM port slot `sender` in every other slot that does not
// already hold it. Returns true when at least one slot took it.
bool DeliverSettingsReport(TConnection& sender, const ByteString& report);

// Takes the whole queue of `slot` and clears HasDataFromOthers, under the slot's own lock.
ByteString TakeBytesToSend(TConnection& slot);

// Installs (or, with nullptr, removes) the waker called when something is queued for `slot`.
void SetSlotWaker(TConnection& slot, std::shared_ptr<SlotWaker> waker);

// The program-wide list of all tunnels, in creation order (user-interface thread).
extern std::vector<PHubInfo> HubList;

}  // namespace orv
