#include "serial/ComPortThread.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string_view>
#include <thread>
#include <utility>

#include "core/live_workers.h"
#include "core/notifications.h"
#include "core/tick_counter.h"
#include "core/trafficMonU.h"

namespace orv {

ByteString PortSettingsString(bool PortOpened, int32_t Speed, int32_t DataBits, int32_t Parity, int32_t StopBits) {
  const char* parity = Parity == 1 ? "odd" : Parity == 2 ? "even" : "none";
  const char* stopBits = StopBits == 2 ? "2" : "1";
  char text[128];
  std::snprintf(text, sizeof text, "PortOpened: %s, Speed=%d, DataBits=%d, Parity=%s, StopBits=%s",
                PortOpened ? "True" : "False", static_cast<int>(Speed), static_cast<int>(DataBits), parity, stopBits);
  return text;
}

// What the worker sleeps on: a wake-up from a slot that queued something, or the terminate request.
struct TComPortThread::WakeState {
  std::mutex mutex;
  std::condition_variable changed;
  bool pending = false;
  bool terminated = false;
  bool ended = false;
};

// Installed as the slot's waker. Called under the slot's lock, so it takes only the wake mutex.
class TComPortThread::Waker : public SlotWaker {
 public:
  explicit Waker(std::shared_ptr<WakeState> state) : state_(std::move(state)) {}
  void Wake() noexcept override {
    std::lock_guard lock(state_->mutex);
    state_->pending = true;
    state_->changed.notify_all();
  }

 private:
  const std::shared_ptr<WakeState> state_;
};

namespace {

std::string ExceptionText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void LogHex(const TConnection& slot, const char* head, std::string_view bytes) {
  if (!LogEnabled.load(std::memory_order_relaxed)) return;  // the hex text of a burst is not cheap
  std::string line = head;
  AppendHex(line, bytes);
  WriteConnectionLog(&slot, line);
}

}  // namespace

std::shared_ptr<TComPortThread> TComPortThread::Create(const PConnectionInfo& aConnectionInfo,
                                                       SerialPortFactory portFactory, ComPortTimings timing) {
  std::shared_ptr<TComPortThread> thread(new TComPortThread(aConnectionInfo, std::move(portFactory), timing));
  // The running thread holds the object too, so it lives until Execute returns whoever lets go first.
  std::thread([thread] { thread->Execute(); }).detach();
  return thread;
}

TComPortThread::TComPortThread(const PConnectionInfo& aConnectionInfo, SerialPortFactory portFactory,
                               ComPortTimings timing)
    : hubRef(aConnectionInfo ? aConnectionInfo->Hub() : nullptr),
      connectionInfo(aConnectionInfo),
      portFactory_(std::move(portFactory)),
      timing_(timing),
      wake_(std::make_shared<WakeState>()) {
  if (!connectionInfo) throw std::invalid_argument("TComPortThread needs a slot");
}

TComPortThread::~TComPortThread() = default;

void TComPortThread::Terminate() noexcept {
  std::lock_guard lock(wake_->mutex);
  wake_->terminated = true;
  wake_->changed.notify_all();
  // A port whose program does not read would otherwise hold the worker for the write's whole time-out.
  if (portToCancel_) portToCancel_->CancelWrites();
}

bool TComPortThread::Terminated() const noexcept {
  std::lock_guard lock(wake_->mutex);
  return wake_->terminated;
}

bool TComPortThread::WaitForEnd(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(wake_->mutex);
  return wake_->changed.wait_for(lock, timeout, [&] { return wake_->ended; });
}

void TComPortThread::SetStatus(TC0mPortStatus status) {
  connectionInfo->comportStatus.store(status);
  PostNotification(connectionInfo->FrameHandle.load(), WM_SLOT_STATUS);
}

void TComPortThread::Execute() {
  const LiveWorkerEntry counted([this] { Terminate(); });
  std::shared_ptr<Waker> waker;
  try {
    cPort = std::make_unique<TC0cCport>(portFactory_ ? portFactory_() : PlatformSerialPort());
    cPort->Port = connectionInfo->PortName.Get();
    cPort->OnCommunicationPropsChangedEvent = [this](TC0cCport* sender, bool opened, int32_t speed, int32_t dataBits,
                                                     int32_t parity, int32_t stopBits) {
      CommunicationPropsChanged(sender, opened, speed, dataBits, parity, stopBits);
    };
    cPort->OnRxChar = [this](TC0cCport* sender, int32_t count, const ByteString& bytes) {
      RxChar(sender, count, bytes);
    };
    waker = std::make_shared<Waker>(wake_);
    InstallSlotWaker(*connectionInfo, waker);
    while (!Terminated()) {
      try {
        Pass();
      } catch (...) {
        WriteConnectionLog(connectionInfo, "execute exception: " + ExceptionText(std::current_exception()));
        // A pass that keeps failing at once must not turn into a busy loop.
        std::unique_lock lock(wake_->mutex);
        wake_->changed.wait_for(lock, std::chrono::milliseconds(timing_.quietMs), [&] { return wake_->terminated; });
      }
    }
  } catch (...) {
    WriteConnectionLog(connectionInfo, "execute exception: " + ExceptionText(std::current_exception()));
  }
  RemoveSlotWaker(*connectionInfo, waker.get());
  if (cPort) cPort->Close();
  SetStatus(c0mPOrtClosed);
  std::lock_guard lock(wake_->mutex);
  wake_->ended = true;
  wake_->changed.notify_all();
}

void TComPortThread::Pass() {
  if (!cPort->Connected()) {
    try {
      cPort->Open();
    } catch (...) {
      SetStatus(c0mPortOpenError);
      WriteConnectionLog(connectionInfo, "Comport open error: " + ExceptionText(std::current_exception()));
      TrimQueueWhileClosed();
      std::unique_lock lock(wake_->mutex);
      wake_->changed.wait_for(lock, std::chrono::milliseconds(timing_.openRetryMs), [&] { return wake_->terminated; });
      return;
    }
  }

  std::unique_lock lock(wake_->mutex);
  wake_->pending = false;  // whatever woke us is looked at below; a later wake-up is kept
  lock.unlock();
  if (connectionInfo->HasDataFromOthers.load()) {
    const uint32_t lastQueued = connectionInfo->LastDataFromOthersMillis.load();  // before the clock
    const uint32_t elapsed = TicksSinceStamp(lastQueued, GetTickMs());
    if (elapsed > timing_.quietMs || QueuedByteCount(*connectionInfo) >= kBulkQueueBytes) {
      DrainToPort();
      return;
    }
    lock.lock();
    wake_->changed.wait_for(lock, std::chrono::milliseconds(timing_.quietMs - elapsed + 1),
                            [&] { return wake_->pending || wake_->terminated; });
    return;
  }
  lock.lock();
  wake_->changed.wait(lock, [&] { return wake_->pending || wake_->terminated; });
}

void TComPortThread::DrainToPort() {
  {
    // Checked under the lock Terminate takes, so a terminate request either stops us here or cancels the write.
    std::lock_guard lock(wake_->mutex);
    if (wake_->terminated) return;  // the queue stays for the next start
    portToCancel_ = cPort.get();
  }
  // One buffer traded with the queue at every take, so a steady flow allocates on neither side, a bulk
  // one (whose relay session holds the queue near kReadHoldQueueBytes) included; one that a larger backlog
  // grew is let go rather than kept as the queue's room.
  if (drained_.capacity() > 2 * kReadHoldQueueBytes) ByteString().swap(drained_);
  TakeBytesToSend(*connectionInfo, drained_);
  const ByteString& bytes = drained_;
  if (bytes.empty()) return;
  // One write per burst; only a queue beyond what one call can take is split.
  constexpr size_t kMaxWrite = size_t{1} << 30;
  for (size_t at = 0; at < bytes.size(); at += kMaxWrite) {
    const size_t n = std::min(kMaxWrite, bytes.size() - at);
    const int32_t written = cPort->Write(bytes.data() + at, static_cast<int32_t>(n));
    const size_t taken = written > 0 ? std::min(n, static_cast<size_t>(written)) : 0;
    if (taken > 0) {
      connectionInfo->BytesWritten.fetch_add(static_cast<uint32_t>(taken));
      PostNotification(connectionInfo->FrameHandle.load(), WM_SLOT_BYTES_WRITTEN);
      LogHex(*connectionInfo, "W ", std::string_view(bytes).substr(at, taken));
    }
    if (taken < n) {  // timed out or cancelled: the device did not take the rest
      WriteConnectionLog(connectionInfo,
                         "write incomplete: " + std::to_string(bytes.size() - at - taken) + " bytes not written");
      return;
    }
  }
}

void TComPortThread::TrimQueueWhileClosed() {
  const size_t dropped = TrimBytesToSend(*connectionInfo, timing_.maxQueuedWhileClosed);
  if (dropped)
    WriteConnectionLog(connectionInfo, "dropped " + std::to_string(dropped) + " queued bytes: the port is not open");
}

void TComPortThread::RxChar(TC0cCport* Sender, int32_t Count, const ByteString& BinaryString) {
  if (!hubRef) {
    (Sender ? Sender : cPort.get())->ClearBuffer(true, true);
    return;
  }
  if (Count <= 0) return;
  const std::string_view bytes =
      std::string_view(BinaryString).substr(0, std::min(BinaryString.size(), static_cast<size_t>(Count)));
  connectionInfo->BytesRead.fetch_add(static_cast<uint32_t>(Count));
  PostNotification(connectionInfo->FrameHandle.load(), WM_SLOT_BYTES_READ);
  DeliverBytes(*connectionInfo, bytes);
  LogHex(*connectionInfo, "R ", bytes);
}

void TComPortThread::CommunicationPropsChanged(TC0cCport*, bool PortOpened, int32_t Speed, int32_t DataBits,
                                               int32_t Parity, int32_t StopBits) {
  if (!hubRef) return;
  SetStatus(PortOpened ? c0mPortOpened : c0mPOrtNotOpenedByApp);
  const ByteString report = PortSettingsString(PortOpened, Speed, DataBits, Parity, StopBits);
  connectionInfo->BytesRead.fetch_add(static_cast<uint32_t>(report.size()));
  PostNotification(connectionInfo->FrameHandle.load(), WM_SLOT_BYTES_READ);
  if (DeliverSettingsReport(*connectionInfo, report)) WriteLog("CommunicationPropsChanged: " + report);
}

}  // namespace orv
