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

#include "base/byte_string.h"
#include "core/atomic_text.h"
#include "core/tick_counter.h"

namespace orv {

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

// The slots of a tunnel. Changed on the user-interface thread, read by any thread: a reader takes an
// immutable snapshot, which stays valid (and keeps its slots alive) however the list changes meanwhile.
// Changes only append or remove, so every snapshot lists the slots they share in one order, and the
// deliverers' lock order holds across snapshots.
class SlotList {
 public:
  using Snapshot = std::shared_ptr<const std::vector<PConnectionInfo>>;

  SlotList();
  SlotList(const SlotList&) = delete;
  SlotList& operator=(const SlotList&) = delete;

  Snapshot Get() const;
  size_t size() const { return Get()->size(); }
  void Append(const PConnectionInfo& slot);
  // Removes `slot`; the following entries move up and keep their order. False when it is not listed.
  bool Remove(const TConnection* slot);
  void Clear();

 private:
  mutable std::mutex mutex_;
  Snapshot list_;
};

struct THubInfo {
  SlotList Connections;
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

  // Guarded by BytesCriticalSection; changed only through the queue operations below.
  ByteString latestLocalportSettingsString;
  bool latestLocalportSettingsSent = false;

  std::atomic<bool> forceTunnelSetup{false};
  std::atomic<bool> waitDialog{false};
  std::atomic<bool> dialogPresentNow{false};
  std::atomic<bool> anotherTunnelExists{false};
  std::atomic<void*> SocketConnection{nullptr};
  std::shared_ptr<TComPortThread> cportThread;      // user-interface thread only
  std::shared_ptr<TcpServerSlot> TCPserv;           // user-interface thread only
  std::shared_ptr<TOrvalisThread> tcpClientThread;  // user-interface thread only
  AtomicText CurrentlyConnectedIP;

  // Tick stamps (StampOf); kNeverStamped until first set.
  std::atomic<uint32_t> LastDataSelfMillis{kNeverStamped};
  // Written under BytesCriticalSection; atomic so that a worker may glance at them without it.
  std::atomic<uint32_t> LastDataFromOthersMillis{kNeverStamped};
  std::atomic<bool> HasDataFromOthers{false};

  std::atomic<int32_t> ReadPacketNum{0};
  std::atomic<int32_t> WritePacketNum{0};
  std::atomic<uint32_t> BytesRead{0};
  std::atomic<uint32_t> BytesWritten{0};

  // The queue: guarded by BytesCriticalSection and changed only through the queue operations below.
  ByteString BytesToSend;
  std::mutex BytesCriticalSection;
  size_t QueueBound = 0;      // most bytes BytesToSend keeps (the newest); 0: no bound
  uint64_t DroppedBytes = 0;  // cut from the queue by the bound since the worker last asked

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

// --- The hub fan-out and the slot queue (worker threads) ------------------------------------------
// Every operation on a slot's queue, its flags, its settings text and its waker is one of these; each
// takes the slot's BytesCriticalSection itself, so no worker touches that lock.

// Appends `bytes`, which `sender` received from its own endpoint, to the queue of every other slot
// of its tunnel. A server slot's queue is never drained, so nothing is queued for it. A slot's waker is
// called when HasDataFromOthers was clear and when the queue has just reached kBulkQueueBytes.
void DeliverBytes(TConnection& sender, std::string_view bytes);

// Stores the settings report `report` of the COM port slot `sender` in every other slot that does not
// already hold it. Returns true when at least one slot took it.
bool DeliverSettingsReport(TConnection& sender, const ByteString& report);

// A queue that has grown to this many bytes goes to its endpoint at once instead of waiting for the
// sender's pause: a bulk flow keeps moving, while a message of a serial protocol (far shorter than this)
// still leaves whole after its pause, as the program wrote it.
inline constexpr size_t kBulkQueueBytes = 16 * 1024;

// A relay session reads nothing more from its service while another slot of its tunnel has this many bytes
// queued: what the device sends then waits in TCP's buffers, whose flow control slows the device, instead
// of growing the program's memory for as long as the local program reads more slowly than the device sends.
inline constexpr size_t kReadHoldQueueBytes = size_t{1} << 20;

// How many bytes wait in the queue of `slot`.
size_t QueuedByteCount(TConnection& slot);

// Takes the whole queue of `slot` and clears HasDataFromOthers. A queue of at most kKeptQueueRoom
// bytes is copied out and keeps its room, so deliveries of a steady flow do not allocate.
inline constexpr size_t kKeptQueueRoom = 64 * 1024;
ByteString TakeBytesToSend(TConnection& slot);
// The same into `into`, whose buffer (emptied first) becomes the slot's queue: a taker that keeps
// one buffer trades it with the queue and neither side allocates. A take of kReadHoldQueueBytes or more
// wakes the workers of the tunnel's other slots, whose reading it may have held.
void TakeBytesToSend(TConnection& slot, ByteString& into);

// Queued bytes that a sender took and sends in pieces, front to back, without shifting the queue.
struct SendBacklog {
  ByteString bytes;
  size_t at = 0;
  size_t Left() const { return bytes.size() - at; }
};

// What a sender sends next: the line settings text when it is due (marked sent; " Force=true" added
// once when a forced set-up waits and the port is open), otherwise nothing, and the backlog is refilled
// with the whole queue once it is used up. HasDataFromOthers stays set while anything beyond the next
// `pieceLimit` bytes of the backlog waits.
ByteString TakeSendBatch(TConnection& slot, SendBacklog& backlog, size_t pieceLimit);

// Queued bytes or a due settings text wait in the slot itself (a sender's backlog not counted).
bool SendWaiting(TConnection& slot);

// The settings text goes out again with the next send (after an authorization), if there is one.
void MarkSettingsDue(TConnection& slot);

// Cuts the queue to its newest `maxBytes`; returns how many bytes were cut.
size_t TrimBytesToSend(TConnection& slot, size_t maxBytes);

// From now on the queue keeps at most its newest `maxBytes` (0: no bound); cuts it at once too.
void SetQueueBound(TConnection& slot, size_t maxBytes);
// Bytes the bound cut since the last call.
uint64_t TakeDroppedByteCount(TConnection& slot);

// Installs `waker`, called when something is queued for `slot`, in place of any other.
void InstallSlotWaker(TConnection& slot, std::shared_ptr<SlotWaker> waker);
// Removes `waker` only if it is still the installed one: a worker started later for the same slot
// keeps its own.
void RemoveSlotWaker(TConnection& slot, const SlotWaker* waker);

// The program-wide list of all tunnels, in creation order (user-interface thread).
extern std::vector<PHubInfo> HubList;

}  // namespace orv
