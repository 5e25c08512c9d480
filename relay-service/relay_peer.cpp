#include "relay-service/relay_peer.h"

#include <chrono>
#include <utility>

#include "relay-service/relay_service.h"

namespace orv::relayd {

using asio::ip::tcp;

RelayPeer::RelayPeer(RelayService& service, tcp::socket socket, std::string address)
    : service_(service), socket_(std::move(socket)), address_(std::move(address)) {
  asio::error_code ignored;
  socket_.non_blocking(true, ignored);  // reads take what is there; writes go through asio either way
}

bool RelayPeer::Backlogged() const { return backlog_ > service_.Limits().highWater; }

// Waits for the socket to be readable and then reads into the service's one buffer: every connection is
// served by one thread, so no connection needs a read buffer of its own while it waits.
void RelayPeer::MaybeRead() {
  if (reading_ || closed_ || ReadBlocked()) return;
  reading_ = true;
  socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this(), this](asio::error_code ec) {
    reading_ = false;
    if (closed_) return;
    if (ec) return Close("read failed: " + ec.message());
    std::vector<char>& buffer = service_.ReadBuffer();
    const size_t n = socket_.read_some(asio::buffer(buffer), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return MaybeRead();
    if (ec) return Close(ec == asio::error::eof ? "closed by the peer" : "read failed: " + ec.message());
    OnBytes(std::string_view(buffer.data(), n));
    MaybeRead();
  });
}

void RelayPeer::Queue(std::string bytes) {
  if (closed_ || bytes.empty()) return;
  backlog_ += bytes.size();
  queue_.push_back(std::move(bytes));
  if (!writing_) WriteNext();
}

void RelayPeer::Close(const std::string& reason) {
  if (closed_) return;
  auto self = shared_from_this();
  closed_ = true;
  for (auto& timer : timers_) timer.cancel();
  asio::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  backlog_ = 0;  // the queue itself stays until the object goes: a cancelled write may still point into it
  OnClosed(reason);
}

void RelayPeer::CloseAfterFlush(const std::string& reason) {
  if (closed_) return;
  if (!writing_) return Close(reason);
  closeReason_ = reason;
}

void RelayPeer::After(uint32_t ms, std::function<void()> action) {
  if (closed_) return;  // a timer nobody cancels would keep the service from stopping
  auto timer = timers_.emplace(timers_.end(), socket_.get_executor(), std::chrono::milliseconds(ms));
  timer->async_wait([self = shared_from_this(), this, timer, action = std::move(action)](asio::error_code ec) {
    timers_.erase(timer);
    if (!ec && !closed_) action();
  });
}

void RelayPeer::WriteNext() {
  writing_ = true;
  asio::async_write(socket_, asio::buffer(queue_.front()),
                    [self = shared_from_this(), this](asio::error_code ec, size_t) {
                      writing_ = false;
                      if (closed_) return;
                      if (ec) return Close("write failed: " + ec.message());
                      const bool wasAbove = backlog_ > service_.Limits().lowWater;
                      backlog_ -= queue_.front().size();
                      queue_.pop_front();
                      if (!queue_.empty())
                        WriteNext();
                      else if (!closeReason_.empty())
                        return Close(closeReason_);
                      if (wasAbove && backlog_ <= service_.Limits().lowWater) OnDrained();
                    });
}

}  // namespace orv::relayd
