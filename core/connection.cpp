#include "core/connection.h"

#include <algorithm>

#include "core/tick_counter.h"

namespace orv {

std::vector<PHubInfo> HubList;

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

void AppendSlot(THubInfo& hub, const PConnectionInfo& slot) { hub.Connections.push_back(slot); }

bool RemoveSlot(THubInfo& hub, const TConnection* slot) {
  auto& list = hub.Connections;
  const auto it = std::find_if(list.begin(), list.end(), [&](const PConnectionInfo& c) { return c.get() == slot; });
  if (it == list.end()) return false;
  list.erase(it);
  return true;
}

PHubInfo FindHubOfSlot(const std::vector<PHubInfo>& hubList, const TConnection* slot) {
  for (const PHubInfo& hub : hubList) {
    for (const PConnectionInfo& c : hub->Connections)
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
// one tunnel cannot wait for each other in a cycle.
class OthersLocked {
 public:
  OthersLocked(const THubInfo& hub, const TConnection& sender) {
    others_.reserve(hub.Connections.size());
    for (const PConnectionInfo& c : hub.Connections)
      if (c && c.get() != &sender) others_.push_back(c.get());
    size_t locked = 0;
    try {
      for (; locked < others_.size(); ++locked) others_[locked]->BytesCriticalSection.lock();
    } catch (...) {
      others_.resize(locked);
      Release();
      throw;
    }
  }
  ~OthersLocked() { Release(); }
  OthersLocked(const OthersLocked&) = delete;
  OthersLocked& operator=(const OthersLocked&) = delete;

  const std::vector<TConnection*>& slots() const { return others_; }

 private:
  void Release() noexcept {
    for (TConnection* c : others_) c->BytesCriticalSection.unlock();
    others_.clear();
  }
  std::vector<TConnection*> others_;
};

void WakeLocked(TConnection& receiver) noexcept {
  if (receiver.Waker) receiver.Waker->Wake();
}

}  // namespace

void DeliverBytes(TConnection& sender, std::string_view bytes) {
  const PHubInfo hub = sender.Hub();
  if (!hub) return;
  const bool fromComPort = sender.SlotType == stComPort;
  const uint32_t now = GetTickMs();
  {
    OthersLocked locked(*hub, sender);
    for (TConnection* receiver : locked.slots()) {
      if (receiver->SlotType == stTCPServer) continue;  // nothing ever drains a server slot's queue
      receiver->BytesToSend.append(bytes);
      if (fromComPort) receiver->LastDataFromOthersMillis.store(now);
      receiver->HasDataFromOthers.store(true);
      WakeLocked(*receiver);
    }
  }
  if (fromComPort) sender.LastDataSelfMillis.store(now);
}

bool DeliverSettingsReport(TConnection& sender, const ByteString& report) {
  const PHubInfo hub = sender.Hub();
  if (!hub) return false;
  const uint32_t now = GetTickMs();
  bool changed = false;
  {
    OthersLocked locked(*hub, sender);
    for (TConnection* receiver : locked.slots()) {
      if (receiver->latestLocalportSettingsString == report) continue;
      receiver->latestLocalportSettingsString = report;
      receiver->latestLocalportSettingsSent = false;
      receiver->LastDataFromOthersMillis.store(now);
      receiver->HasDataFromOthers.store(true);
      WakeLocked(*receiver);
      changed = true;
    }
  }
  sender.LastDataSelfMillis.store(now);
  return changed;
}

ByteString TakeBytesToSend(TConnection& slot) {
  ByteString taken;
  std::lock_guard lock(slot.BytesCriticalSection);
  taken.swap(slot.BytesToSend);
  slot.HasDataFromOthers.store(false);
  return taken;
}

void SetSlotWaker(TConnection& slot, std::shared_ptr<SlotWaker> waker) {
  std::lock_guard lock(slot.BytesCriticalSection);
  slot.Waker.swap(waker);
}

}  // namespace orv
