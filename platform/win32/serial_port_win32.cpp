/*
 * Runs a serial device through one overlapped handle. OpenDevice configures the line and queues,
 * then hands the handle to a CancellableWriter. StartWatcher must follow OpenDevice; it starts a
 * thread that waits for port events and reports arriving bytes, with the current input count, or a
 * ring. Every request on the handle gets its own event-backed OVERLAPPED and is waited for to its
 * end. Close signals the watcher's stop event, joins the watcher, detaches the writer and closes
 * the handle, so other threads can cancel writes at any point up to then.
 */
#include "platform/win32/serial_port_win32.h"

#include <algorithm>
#include <memory>

#include "base/system_error.h"
#include "base/text_codec.h"

namespace orv {
namespace {

// Turns the calling thread's last error into a SerialPortError carrying the system's text.
[[noreturn]] void ThrowLastError() { throw SerialPortError(SystemErrorText(GetLastError())); }

// An event-backed OVERLAPPED for one request, waited for to its end.
class Overlapped {
 public:
  // The event is manual-reset and starts unsignalled; failing to create it throws.
  Overlapped() {
    ov_.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!ov_.hEvent) ThrowLastError();
  }
  ~Overlapped() { CloseHandle(ov_.hEvent); }
  Overlapped(const Overlapped&) = delete;
  Overlapped& operator=(const Overlapped&) = delete;
  OVERLAPPED* get() { return &ov_; }

  // Completes a request started on `handle`; false with the error left in GetLastError on failure.
  bool Finish(HANDLE handle, BOOL started, DWORD& transferred) {
    // A request that fails without ERROR_IO_PENDING has already ended. Otherwise, whether the
    // request finished at once or is pending, GetOverlappedResult blocks until it is done and
    // gives the byte count.
    if (!started && GetLastError() != ERROR_IO_PENDING) return false;
    return GetOverlappedResult(handle, &ov_, &transferred, TRUE) != 0;
  }

 private:
  OVERLAPPED ov_{};
};

}  // namespace

// Returns a new port that is not yet open.
std::unique_ptr<SerialPort> PlatformSerialPort() { return std::make_unique<Win32SerialPort>(); }

// Overwrites only these fields of the DCB read from the driver; any other field keeps the driver's
// value.
void FillBaseDcb(DCB& dcb) {
  dcb.DCBlength = sizeof(DCB);
  dcb.BaudRate = CBR_9600;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fBinary = TRUE;
  dcb.fParity = FALSE;
  // No flow control: the control lines are simply raised and nothing waits on them.
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fErrorChar = FALSE;
  dcb.fNull = FALSE;
  // With abort-on-error off, a line error does not end later reads and writes; InputCount clears
  // any error in any case.
  dcb.fAbortOnError = FALSE;
}

COMMTIMEOUTS BaseCommTimeouts() {
  COMMTIMEOUTS t{};
  t.ReadIntervalTimeout = MAXDWORD;  // with both totals 0: return at once with what is waiting
  t.ReadTotalTimeoutMultiplier = 0;
  t.ReadTotalTimeoutConstant = 0;
  // For example, a 10-byte write may take up to 100 × 10 + 1000 = 2000 ms before it times out.
  t.WriteTotalTimeoutMultiplier = 100;
  t.WriteTotalTimeoutConstant = 1000;
  return t;
}

// For example, "COM12" becomes \\.\COM12; without the prefix, names above COM9 would not open.
std::wstring DevicePath(const std::string& name) { return L"\\\\.\\" + Utf8ToWide(name); }

Win32SerialPort::~Win32SerialPort() { Close(); }

// A share mode of 0 opens the device exclusively, so a second open of the same port fails. The
// writer and connected_ are set only after every set-up step succeeds.
void Win32SerialPort::OpenDevice(const std::string& name) {
  if (connected_) throw SerialPortError("the port is already open");
  handle_ = CreateFileW(DevicePath(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                        FILE_FLAG_OVERLAPPED, nullptr);
  if (handle_ == INVALID_HANDLE_VALUE) ThrowLastError();
  try {
    if (!SetupComm(handle_, kDriverQueueSize, kDriverQueueSize)) ThrowLastError();
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(handle_, &dcb)) ThrowLastError();
    FillBaseDcb(dcb);
    if (!SetCommState(handle_, &dcb)) ThrowLastError();
    COMMTIMEOUTS timeouts = BaseCommTimeouts();
    if (!SetCommTimeouts(handle_, &timeouts)) ThrowLastError();
    stopEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!stopEvent_) ThrowLastError();
  } catch (...) {
    CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    throw;
  }
  writer_.Attach(handle_);
  connected_ = true;
}

// events is captured by reference and must outlive the watcher, that is, until Close. The stop
// event is reset so the new watcher does not stop at once.
void Win32SerialPort::StartWatcher(SerialPortEvents& events) {
  if (!connected_) throw SerialPortError("the port is not open");
  if (!SetCommMask(handle_, EV_RXCHAR | EV_RING)) ThrowLastError();
  ResetEvent(stopEvent_);
  watcher_ = std::thread([this, &events] { WatchLoop(&events); });
}

// Loops until stopped or until the device fails: it waits for an event mask, then reports it.
void Win32SerialPort::WatchLoop(SerialPortEvents* events) {
  Overlapped ov;
  while (true) {
    DWORD mask = 0;
    ResetEvent(ov.get()->hEvent);
    // WaitCommEvent may complete at once; the mask is then already filled in and the pending
    // branch is skipped.
    if (!WaitCommEvent(handle_, &mask, ov.get())) {
      if (GetLastError() != ERROR_IO_PENDING) return;  // the device is gone
      HANDLE waits[2] = {ov.get()->hEvent, stopEvent_};
      // On a stop, or on a failed wait, the request is still pending on ov, which lives on this
      // stack. Clearing the mask completes it, and waiting for that completion keeps the driver
      // from writing into ov after it is gone.
      if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
        SetCommMask(handle_, 0);  // completes the pending wait
        DWORD ignored = 0;
        GetOverlappedResult(handle_, ov.get(), &ignored, TRUE);
        return;
      }
      DWORD ignored = 0;
      // A wait that completed with an error is simply started again.
      if (!GetOverlappedResult(handle_, ov.get(), &ignored, FALSE)) continue;
    }
    // Also catches a stop that arrived while the event completed at once.
    if (WaitForSingleObject(stopEvent_, 0) == WAIT_OBJECT_0) return;
    try {
      if (mask & EV_RXCHAR) events->RxNotify(InputCount());
      if (mask & EV_RING) events->RingNotify();
    } catch (...) {
      // The chunk is lost; the watcher goes on.
    }
  }
}

// Calling it again does nothing more, because every handle is reset after closing.
void Win32SerialPort::Close() noexcept {
  if (watcher_.joinable()) {
    SetEvent(stopEvent_);
    // A Close called from inside a watcher callback cannot join its own thread; the thread is
    // detached instead.
    if (watcher_.get_id() == std::this_thread::get_id())
      watcher_.detach();
    else
      watcher_.join();
  }
  connected_ = false;
  // The writer is detached before the handle closes, so a later Cancel does nothing.
  writer_.Attach(INVALID_HANDLE_VALUE);
  if (stopEvent_) CloseHandle(stopEvent_);
  stopEvent_ = nullptr;
  if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  handle_ = INVALID_HANDLE_VALUE;
}

// Because of the base timeouts, the read returns at once with whatever is queued, possibly 0
// bytes.
int32_t Win32SerialPort::Read(void* buffer, int32_t count) {
  if (count <= 0) return 0;
  Overlapped ov;
  DWORD got = 0;
  const BOOL started = ReadFile(handle_, buffer, static_cast<DWORD>(count), nullptr, ov.get());
  if (!ov.Finish(handle_, started, got)) ThrowLastError();
  return static_cast<int32_t>(got);
}

int32_t Win32SerialPort::Write(const void* buffer, int32_t count) { return writer_.Write(buffer, count); }

void Win32SerialPort::CancelWrites() noexcept { writer_.Cancel(); }

void CancellableWriter::Attach(HANDLE handle) noexcept {
  std::lock_guard lock(mutex_);
  handle_ = handle;
  cancelled_ = false;
}

// The handle is copied under the lock, but the write runs outside it, so Cancel can take the lock
// while the write waits.
int32_t CancellableWriter::Write(const void* buffer, int32_t count) {
  if (count <= 0) return 0;
  HANDLE handle;
  {
    std::lock_guard lock(mutex_);
    handle = handle_;
  }
  Overlapped ov;
  const BOOL started = WriteFile(handle, buffer, static_cast<DWORD>(count), nullptr, ov.get());
  // A write that completed at once has nothing to cancel and is never published as pending.
  if (!started) {
    const DWORD error = GetLastError();
    if (error != ERROR_IO_PENDING) throw SerialPortError(SystemErrorText(error));
    std::lock_guard lock(mutex_);
    // Only this request is cancelled: the watcher's wait on the same handle goes on.
    if (cancelled_)
      CancelIoEx(handle, ov.get());
    else
      pending_ = ov.get();
  }
  DWORD written = 0;
  const BOOL done = GetOverlappedResult(handle, ov.get(), &written, TRUE);
  const DWORD error = done ? ERROR_SUCCESS : GetLastError();
  {
    std::lock_guard lock(mutex_);
    // pending_ is cleared before ov goes out of scope, so Cancel never touches a finished request.
    pending_ = nullptr;
  }
  // A cancelled write still reports what the device took before it ended.
  if (!done && error != ERROR_OPERATION_ABORTED) throw SerialPortError(SystemErrorText(error));
  // The reported count never exceeds the count asked for.
  return static_cast<int32_t>(std::min<DWORD>(written, static_cast<DWORD>(count)));
}

void CancellableWriter::Cancel() noexcept {
  std::lock_guard lock(mutex_);
  if (handle_ == INVALID_HANDLE_VALUE) return;
  cancelled_ = true;
  if (pending_) CancelIoEx(handle_, pending_);
}

// ClearCommError also clears any line error; cbInQue is the number of bytes waiting in the
// driver's input queue.
int32_t Win32SerialPort::InputCount() {
  DWORD errors = 0;
  COMSTAT status{};
  if (!ClearCommError(handle_, &errors, &status)) ThrowLastError();
  return static_cast<int32_t>(status.cbInQue);
}

// The abort flags also end pending reads and writes; a write ended this way reports
// ERROR_OPERATION_ABORTED, which Write returns as a partial count.
void Win32SerialPort::ClearBuffer(bool input, bool output) {
  DWORD flags = 0;
  if (input) flags |= PURGE_RXCLEAR | PURGE_RXABORT;
  if (output) flags |= PURGE_TXCLEAR | PURGE_TXABORT;
  if (flags && !PurgeComm(handle_, flags)) ThrowLastError();
}

// On a handle opened for overlapped use the request needs its own OVERLAPPED to be well defined;
// the driver answers at once either way.
bool Win32SerialPort::DeviceControl(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                                    uint32_t& returned) {
  // returned stays 0 on every failure, and failures are left in GetLastError instead of being
  // thrown.
  returned = 0;
  if (handle_ == INVALID_HANDLE_VALUE) return false;
  Overlapped ov;
  DWORD got = 0;
  const BOOL started = DeviceIoControl(handle_, code, const_cast<void*>(in), inSize, out, outSize, nullptr, ov.get());
  if (!ov.Finish(handle_, started, got)) return false;
  returned = got;
  return true;
}

}  // namespace orv
