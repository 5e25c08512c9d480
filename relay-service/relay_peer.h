#pragma once
// One TCP peer of the service: queued writes with a count of what waits, reads that pause while the
// peer it feeds is backlogged, and timers that end with the connection.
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

namespace orv::relayd {

class RelayService;

class RelayPeer : public std::enable_shared_from_this<RelayPeer> {
 public:
  RelayPeer(RelayService& service, asio::ip::tcp::socket socket, std::string address);
  virtual ~RelayPeer() = default;

  const std::string& Address() const { return address_; }
  size_t Backlog() const { return backlog_; }
  bool Closed() const { return closed_; }
  bool Backlogged() const;

  // Starts reading if nothing holds it back.
  void MaybeRead();
  void Queue(std::string bytes);
  // Closes at once; what is queued is dropped. `reason` goes to the log.
  void Close(const std::string& reason);
  // Closes once everything queued so far has been written.
  void CloseAfterFlush(const std::string& reason);
  // Runs `action` after `ms` unless the connection closed meanwhile.
  void After(uint32_t ms, std::function<void()> action);

 protected:
  virtual bool ReadBlocked() const = 0;
  virtual void OnBytes(std::string_view bytes) = 0;
  // The backlog fell back below the low-water mark.
  virtual void OnDrained() = 0;
  virtual void OnClosed(const std::string& reason) = 0;

  RelayService& service_;
  asio::ip::tcp::socket socket_;
  const std::string address_;

 private:
  void WriteNext();

  std::deque<std::string> queue_;
  size_t backlog_ = 0;
  bool reading_ = false, writing_ = false, closed_ = false;
  std::string closeReason_;
  std::list<asio::steady_timer> timers_;
};

}  // namespace orv::relayd
