#include "core/connection.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "core/tick_counter.h"

namespace orv {

std::vector<PHubInfo> HubList;

SlotList::SlotList() : list_(std::make_shared<const std::vector<PConnectionInfo>>()) {}

SlotList::Snapshot SlotList::Get() const {
  std::lock_guard lock(mutex_);
  return list_;
}

void SlotList::Append(const PConnectionInfo& slot) {
  std::lock_guard lock(mutex_);
  auto next = std::make_shared<std::vector<PConnectionInfo>>(*list_);
  next->push_back(slot);
  list_ = std::move(next);
}

bool SlotList::Remove(const TConnection* slot) {
  std::lock_guard lock(mutex_);
  const auto it = std::find_if(list_->begin(), list_->end(), [&](const PConnectionInfo& c) { return c.get() == slot; });
  if (it == list_->end()) return false;
  auto next = std::make_shared<std::vector<PConnectionInfo>>(list_->begin(), it);
  next->insert(next->end(), std::next(it), list_->end());
  list_ = std::move(next);
  return true;
}

void SlotList::Clear() {
  auto empty = std::make_shared<const std::vector<PConnectionInfo>>();
  std::lock_guard lock(mutex_);
  list_.swap(empty);
}

PHubInfo NewHub(std::vector<PHubInfo>& hubList, uint32_t frameHandle) {
  auto hub = std::make_shared<THubInfo>();
  hub->frameHandle = frameHandle;
  hubList.push_back(hub);
  return hub;
}

PConnectionInfo NewConnection(TSlotType kind, const PHubInfo& hub, uint32_t frameHandle) {
  PConnectionInfo slot(new TConnection(kind, hub));
  slot->FrameHandle = frameHandle;
  return slot;
}

void AppendSlot(THubInfo& hub, const PConnectionInfo& slot) { hub.Connections.Append(slot); }

bool RemoveSlot(THubInfo& hub, const TConnection* slot) { return hub.Connections.Remove(slot); }

PHubInfo FindHubOfSlot(const std::vector<PHubInfo>& hubList, const TConnection* slot) {
  for (const PHubInfo& hub : hubList) {
    for (const PConnectionInfo& c : *hub->Connections.Get())
      if (c.get() == slot) return hub;
  }
  return nullptr;
}

PHubInfo FindHubByFrameHandle(const std::vector<PHubInfo>& hubList, uint32_t frameHandle) {
  for (const PHubInfo& hub : hubList)
    if (hub->frameHandle == frameHandle) return hub;
  return nullptr;
}

namespace {

// Holds the locks of every other slot of the sender's tunnel, taken and released in Connections
// order. Every deliverer takes them in that one order and never holds its own, so two deliverers of
// one tunnel cannot wait for each other in a cycle. The snapshot keeps the slots alive meanwhile.
class OthersLocked {
 public:
  OthersLocked(const THubInfo& hub, const TConnection& sender) : slots_(hub.Connections.Get()), sender_(sender) {
    size_t locked = 0;
    try {
      for (; locked < slots_->size(); ++locked)
        if (IsOther(locked)) (*slots_)[locked]->BytesCriticalSection.lock();
    } catch (...) {
      Release(locked);
      throw;
    }
  }
  ~OthersLocked() { Release(slots_->size()); }
  OthersLocked(const OthersLocked&) = delete;
  OthersLocked& operator=(const OthersLocked&) = delete;

  // Calls `visit` with every other slot, all of them locked.
  template <typename Visit>
  void ForEach(Visit&& visit) const {
    for (size_t i = 0; i < slots_->size(); ++i)
      if (IsOther(i)) visit(*(*slots_)[i]);
  }

 private:
  bool IsOther(size_t i) const { return (*slots_)[i] && (*slots_)[i].get() != &sender_; }
  void Release(size_t count) noexcept {
    for (size_t i = 0; i < count; ++i)
      if (IsOther(i)) (*slots_)[i]->BytesCriticalSection.unlock();
  }

  const SlotList::Snapshot slots_;
  const TConnection& sender_;
};

void WakeLocked(TConnection& receiver) noexcept {
  if (receiver.Waker) receiver.Waker->Wake();
}

// Keeps the newest `maxBytes` of the queue; the caller holds the slot's lock.
size_t TrimLocked(TConnection& slot, size_t maxBytes) {
  ByteString& queue = slot.BytesToSend;
  if (queue.size() <= maxBytes) return 0;
  const size_t dropped = queue.size() - maxBytes;
  queue.erase(0, dropped);
  return dropped;
}

}  // namespace

void DeliverBytes(TConnection& sender, std::string_view bytes) {
  const PHubInfo hub = sender.Hub();
  if (!hub) return;
  const bool fromComPort = sender.SlotType == stComPort;
  const uint32_t now = StampOf(GetTickMs());
  {
    OthersLocked locked(*hub, sender);
    locked.ForEach([&](TConnection& receiver) {
      if (receiver.SlotType == stTCPServer) return;  // nothing ever drains a server slot's queue
      const size_t before = receiver.BytesToSend.size();
      const bool announced = receiver.HasDataFromOthers.load();
      if (receiver.QueueBound != 0 && bytes.size() >= receiver.QueueBound) {
        receiver.DroppedBytes += receiver.BytesToSend.size() + (bytes.size() - receiver.QueueBound);
        receiver.BytesToSend.assign(bytes.substr(bytes.size() - receiver.QueueBound));
      } else {
        receiver.BytesToSend.append(bytes);
        if (receiver.QueueBound != 0) receiver.DroppedBytes += TrimLocked(receiver, receiver.QueueBound);
      }
      if (fromComPort) receiver.LastDataFromOthersMillis.store(now);
      receiver.HasDataFromOthers.store(true);
      // A worker that already knows of queued bytes waits for their deadline and reads the newest stamp
      // then; it is woken again only when the queue has just grown to a bulk flow's size.
      if (!announced || (before < kBulkQueueBytes && receiver.BytesToSend.size() >= kBulkQueueBytes))
        WakeLocked(receiver);
    });
  }
  if (fromComPort) sender.LastDataSelfMillis.store(now);
}

bool DeliverSettingsReport(TConnection& sender, const ByteString& report) {
  const PHubInfo hub = sender.Hub();
  if (!hub) return false;
  const uint32_t now = StampOf(GetTickMs());
  bool changed = false;
  {
    OthersLocked locked(*hub, sender);
    locked.ForEach([&](TConnection& receiver) {
      if (receiver.latestLocalportSettingsString == report) return;
      receiver.latestLocalportSettingsString = report;
      receiver.latestLocalportSettingsSent = false;
      receiver.LastDataFromOthersMillis.store(now);
      receiver.HasDataFromOthers.store(true);
      WakeLocked(receiver);
      changed = true;
    });
  }
  sender.LastDataSelfMillis.store(now);
  return changed;
}

size_t QueuedByteCount(TConnection& slot) {
  std::lock_guard lock(slot.BytesCriticalSection);
  return slot.BytesToSend.size();
}

ByteString TakeBytesToSend(TConnection& slot) {
  ByteString taken;
  std::lock_guard lock(slot.BytesCriticalSection);
  // A usual burst is copied out so that the queue keeps its room and the next deliveries append
  // without allocating; a large backlog is handed over whole rather than copied and kept.
  if (slot.BytesToSend.size() <= kKeptQueueRoom) {
    taken.assign(slot.BytesToSend);
    slot.BytesToSend.clear();
  } else {
    taken.swap(slot.BytesToSend);
  }
  slot.HasDataFromOthers.store(false);
  return taken;
}

void TakeBytesToSend(TConnection& slot, ByteString& into) {
  into.clear();
  {
    std::lock_guard lock(slot.BytesCriticalSection);
    into.swap(slot.BytesToSend);  // the caller's emptied buffer becomes the queue, room and all
    slot.HasDataFromOthers.store(false);
  }
  // A queue this long may have held a relay session's reading: its worker reads on at once.
  if (into.size() < kReadHoldQueueBytes) return;
  if (const PHubInfo hub = slot.Hub()) {
    OthersLocked locked(*hub, slot);
    locked.ForEach(WakeLocked);
  }
}

ByteString TakeSendBatch(TConnection& slot, SendBacklog& backlog, size_t pieceLimit) {
  ByteString settings;
  std::lock_guard lock(slot.BytesCriticalSection);
  if (!slot.latestLocalportSettingsString.empty() && !slot.latestLocalportSettingsSent) {
    settings = slot.latestLocalportSettingsString;
    if (slot.forceTunnelSetup.load() && settings.find("PortOpened: True") != ByteString::npos) {
      slot.forceTunnelSetup.store(false);
      if (settings.find(" Force=true") == ByteString::npos) settings += " Force=true";
    }
    slot.latestLocalportSettingsSent = true;
  } else if (backlog.Left() == 0) {
    backlog.bytes.clear();
    backlog.at = 0;
    backlog.bytes.swap(slot.BytesToSend);
  }
  // The settings text leaves the whole backlog waiting; a byte piece leaves what lies beyond it.
  const size_t waiting = settings.empty() ? backlog.Left() - std::min(backlog.Left(), pieceLimit) : backlog.Left();
  slot.HasDataFromOthers.store(!slot.BytesToSend.empty() || waiting > 0);
  return settings;
}

bool SendWaiting(TConnection& slot) {
  std::lock_guard lock(slot.BytesCriticalSection);
  return !slot.BytesToSend.empty() ||
         (!slot.latestLocalportSettingsString.empty() && !slot.latestLocalportSettingsSent);
}

void MarkSettingsDue(TConnection& slot) {
  std::lock_guard lock(slot.BytesCriticalSection);
  slot.latestLocalportSettingsSent = false;
  if (!slot.latestLocalportSettingsString.empty()) slot.HasDataFromOthers.store(true);
}

size_t TrimBytesToSend(TConnection& slot, size_t maxBytes) {
  std::lock_guard lock(slot.BytesCriticalSection);
  return TrimLocked(slot, maxBytes);
}

void SetQueueBound(TConnection& slot, size_t maxBytes) {
  std::lock_guard lock(slot.BytesCriticalSection);
  slot.QueueBound = maxBytes;
  if (maxBytes != 0) slot.DroppedBytes += TrimLocked(slot, maxBytes);
}

uint64_t TakeDroppedByteCount(TConnection& slot) {
  std::lock_guard lock(slot.BytesCriticalSection);
  return std::exchange(slot.DroppedBytes, 0);
}

void InstallSlotWaker(TConnection& slot, std::shared_ptr<SlotWaker> waker) {
  std::lock_guard lock(slot.BytesCriticalSection);
  slot.Waker.swap(waker);
}

void RemoveSlotWaker(TConnection& slot, const SlotWaker* waker) {
  std::shared_ptr<SlotWaker> removed;  // released outside the lock
  std::lock_guard lock(slot.BytesCriticalSection);
  if (slot.Waker.get() == waker) removed.swap(slot.Waker);
}

}  // namespace orv
