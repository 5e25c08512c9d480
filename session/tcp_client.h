#pragma once
// The TCP client a relay session needs, and the per-session link that makes clients and carries the
// session's wake-ups. Errors are exceptions (std::exception) whose text is logged as it is.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "relay/relay_codec.h"

namespace orv {

enum class InputWait { Readable, TimedOut, Woken };

// One connection attempt: made before the attempt, freed when the session lets the connection go.
// A client has its I/O side from the moment it is made. Used by the session thread only.
class TcpClient : public RelayStreamIo {
 public:
  // Connects within `timeoutMs`, the host name lookup included; `connected` runs inside the call once
  // the connection is made. Throws when no connection is made in time, the name is not found, or the
  // link was aborted (which also ends a lookup that is still running at once).
  virtual void Connect(const std::string& host, uint16_t port, uint32_t timeoutMs,
                       const std::function<void()>& connected) = 0;
  // Open, or input is still buffered.
  virtual bool Connected() = 0;
  // The connection itself is still up, whatever input waits unread: a peer that has closed (with nothing
  // unread before its close) or a connection that broke is noticed without reading.
  virtual bool PeerStillThere() = 0;
  virtual bool InputBuffered() = 0;
  // Waits up to `timeoutMs` for input; a wake-up or an abort of the link ends the wait early.
  virtual InputWait WaitReadable(uint32_t timeoutMs) = 0;
  // ReadExactly and WriteAll (RelayStreamIo) fail when the peer makes no progress for the link's
  // stall limit, when the connection breaks (the client is then no longer Connected) or on abort.
  virtual void DiscardInput() = 0;
  virtual void CloseSocket() = 0;
  virtual void CloseIoSide() = 0;
  virtual void Disconnect() = 0;
};

// What a session thread waits on: its clients' sockets and its wake-ups.
class TcpLink {
 public:
  virtual ~TcpLink() = default;
  // A client for one connection attempt. Transfers that stall for `stalledTransferMs` fail.
  virtual std::unique_ptr<TcpClient> NewClient(uint32_t stalledTransferMs) = 0;
  // Any thread; only signals: the current or the next wait that a wake-up may end returns at once.
  virtual void Wake() noexcept = 0;
  // Any thread: every wait ends and every blocking operation fails, now and from now on.
  virtual void Abort() noexcept = 0;
  virtual bool Aborted() const noexcept = 0;
  // Waits `timeoutMs`; returns false when ended early by an abort or, if `wakeEnds`, a wake-up.
  virtual bool Sleep(uint32_t timeoutMs, bool wakeEnds) = 0;
};

// Turns a host name into the addresses to try, in order, as numeric texts ("127.0.0.1", "::1"); throws
// when the name is not found. It may block for as long as it likes: a client runs it on a thread of its
// own and stops waiting for it at the connect deadline or an abort.
using HostLookup = std::function<std::vector<std::string>(const std::string& host)>;

// The real link, on Asio. Without `lookup`, host names are looked up by the system's resolver; numeric
// addresses are never looked up.
std::shared_ptr<TcpLink> NewAsioTcpLink(HostLookup lookup = nullptr);

}  // namespace orv
