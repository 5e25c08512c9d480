#pragma once
// One TCP peer of the relay service: buffered writes, reads that pause while a receiver is
// backlogged, and timers that end with the connection.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio.hpp>

#include "core/connection.h"
#include "relay_sim_record.h"

namespace orv::relaysim {

class ServerCore;

constexpr size_t kReadChunk = 16384;
// A peer that does not read its bytes stops the reading of whoever feeds it, so memory stays bounded.
constexpr size_t kHighWater = size_t{1} << 20;
constexpr size_t kLowWater = size_t{256} << 10;

class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  // `kind` names the peer in records: "conn" for a relay client, "device" for a simulated device.
  Endpoint(ServerCore& server, asio::ip::tcp::socket socket, uint64_t id, const char* kind);
  virtual ~Endpoint() = default;

  size_t Backlog() const { return backlog_; }
  bool Closed() const { return closed_; }

  void MaybeRead();
  void Queue(ByteString bytes);
  // Closes at once; pending output is dropped.
  void Close(const std::string& reason, const char* by);
  // Closes once everything queued so far has been written.
  void CloseAfterFlush(const std::string& reason);

 protected:
  virtual bool ReadBlocked() const = 0;
  virtual void OnBytes(std::string_view bytes) = 0;
  virtual void OnDrained() = 0;
  virtual void OnClosed() = 0;

  // A record about this peer.
  Record Line(const char* event) const;

  void After(uint32_t ms, std::function<void()> action);

  // Runs `steps` in the order of their times (ties keep their order), each at its time after now.
  struct Step {
    uint32_t atMs;
    std::function<void()> action;
  };
  void RunSteps(std::vector<Step> steps);

  ServerCore& server_;
  asio::ip::tcp::socket socket_;
  const uint64_t id_;
  const char* const kind_;

 private:
  void ContinueSteps(std::shared_ptr<std::vector<Step>> steps, size_t next, uint32_t elapsed);
  void WriteNext();

  std::vector<char> chunk_;
  std::deque<ByteString> queue_;
  size_t backlog_ = 0;
  bool reading_ = false, writing_ = false, closed_ = false;
  std::string closeReason_;
  std::list<asio::steady_timer> timers_;
};

}  // namespace orv::relaysim
