#include "serial/C0cCport.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "serial/c0c_requests.h"

namespace orv {

TC0cCport::TC0cCport(std::unique_ptr<SerialPort> base) : base_(std::move(base)) {
  if (!base_) throw SerialPortError("no serial port base");
}

TC0cCport::~TC0cCport() { Close(); }

void TC0cCport::Open() {
  base_->OpenDevice(Port);
  try {
    SetupPort();
    base_->StartWatcher(*this);
  } catch (...) {
    base_->Close();
    throw;
  }
}

void TC0cCport::Close() noexcept { base_->Close(); }

bool TC0cCport::Connected() const noexcept { return base_->Connected(); }

int32_t TC0cCport::Write(const void* buffer, int32_t count) { return base_->Write(buffer, count); }

void TC0cCport::CancelWrites() noexcept { base_->CancelWrites(); }

void TC0cCport::ClearBuffer(bool input, bool output) { base_->ClearBuffer(input, output); }

bool TC0cCport::QueryC0cCaps(uint32_t& caps) {
  const c0c::Request request = c0c::CapsQueryRequest();
  uint8_t reply[c0c::kCapsReplySize] = {};
  uint32_t returned = 0;
  if (!base_->DeviceControl(c0c::IOCTL_SERIAL_LSRMST_INSERT, request.data(), request.size(), reply, sizeof reply,
                            returned))
    return false;
  const auto mask = c0c::ParseCapsReply(reply, std::min<uint32_t>(returned, sizeof reply));
  if (!mask) return false;
  caps = *mask;
  return true;
}

// Runs inside Open, after the base's own set-up and before its watcher starts.
void TC0cCport::SetupPort() {
  uint32_t caps = 0;
  // A driver without the extension still gets line and modem status, but no current-state reply.
  const uint32_t options = QueryC0cCaps(caps) ? caps & c0c::kWantedOptions : c0c::kFallbackOptions;
  const uint32_t outSize = c0c::CurrentStateSize(options);
  std::vector<uint8_t> state(outSize);
  uint32_t returned = 0;
  const c0c::Request request = c0c::InsertRequest(c0c::kEscapeChar, options);
  if (!base_->DeviceControl(c0c::IOCTL_SERIAL_LSRMST_INSERT, request.data(), request.size(),
                            outSize ? state.data() : nullptr, outSize, returned))
    throw SerialPortError("IOCTL_SERIAL_LSRMST_INSERT");
  InitLsrMstEscape(escape_, this, OnCommunicationPropsChangedEvent, OnRxChar);
  ParseLsrMstEscape(escape_, state.data(), std::min(returned, outSize));
}

void TC0cCport::RxNotify(int32_t count) {
  if (count <= 0) return;
  // The buffer only grows, so a steady flow neither allocates nor clears it again.
  if (rx_.size() < static_cast<size_t>(count)) rx_.resize(static_cast<size_t>(count));
  const int32_t got = base_->Read(rx_.data(), count);
  if (got <= 0) return;
  ParseLsrMstEscape(escape_, rx_.data(), static_cast<size_t>(std::min(got, count)));
}

// The ring line follows whether the application's side is open: drain and parse what is pending now.
void TC0cCport::RingNotify() { RxNotify(base_->InputCount()); }

}  // namespace orv
