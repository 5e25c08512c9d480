/*
 * Drives one TCP peer over asio. MaybeRead keeps at most one read in flight and hands each chunk
 * to OnBytes. Queue feeds a chain that runs one write at a time, and its backlog_ count tells
 * other peers when to pause. Close ends the socket and timers at once. Every handler holds a
 * shared pointer to the object and checks closed_ first, so a callback that arrives after Close
 * does nothing.
 */
#include "relay_sim_endpoint.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "relay_sim_server_core.h"

namespace orv::relaysim {

using asio::ip::tcp;

Endpoint::Endpoint(ServerCore& server, tcp::socket socket, uint64_t id, const char* kind)
    : server_(server), socket_(std::move(socket)), id_(id), kind_(kind), chunk_(kReadChunk) {}

void Endpoint::MaybeRead() {
  if (reading_ || closed_ || ReadBlocked()) return;
  reading_ = true;
  // The captured shared pointer keeps the object alive until the handler runs, even after its
  // owner has dropped it.
  socket_.async_read_some(asio::buffer(chunk_), [self = shared_from_this(), this](asio::error_code ec, size_t n) {
    reading_ = false;
    if (closed_) return;
    if (ec) {
      Close(ec == asio::error::eof ? "closed by the peer" : "read failed: " + ec.message(), "peer");
      return;
    }
    OnBytes(std::string_view(chunk_.data(), n));
    MaybeRead();
  });
}

void Endpoint::Queue(ByteString bytes) {
  // Empty buffers are dropped, so no zero-length write is started. A write already in flight picks
  // this buffer up when it finishes.
  if (closed_ || bytes.empty()) return;
  backlog_ += bytes.size();
  queue_.push_back(std::move(bytes));
  if (!writing_) WriteNext();
}

void Endpoint::Close(const std::string& reason, const char* by) {
  if (closed_) return;
  // Keeps the object alive through OnClosed, which may release its last owner.
  auto self = shared_from_this();
  closed_ = true;
  // Cancelled timers still run their handlers, which erase themselves from timers_ and skip their
  // action.
  for (auto& timer : timers_) timer.cancel();
  asio::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  backlog_ = 0;  // the queue itself stays until the object goes: a cancelled write may still point into it
  Record line = Line(kind_ == std::string_view("conn") ? "disconnect" : "device_disconnect");
  line["by"] = by;
  line["reason"] = reason;
  server_.Emit(line);
  OnClosed();
}

void Endpoint::CloseAfterFlush(const std::string& reason) {
  if (closed_) return;
  if (!writing_) return Close(reason, "service");
  // WriteNext closes with this reason once the queue is empty, so anything queued in the meantime
  // is still written first.
  closeReason_ = reason;
}

Record Endpoint::Line(const char* event) const {
  Record line = server_.Event(event);
  line[kind_] = id_;
  return line;
}

void Endpoint::After(uint32_t ms, std::function<void()> action) {
  if (closed_) return;  // a timer nobody cancels would keep the service from stopping
  auto timer = timers_.emplace(timers_.end(), server_.io, std::chrono::milliseconds(ms));
  timer->async_wait([self = shared_from_this(), this, timer, action = std::move(action)](asio::error_code ec) {
    timers_.erase(timer);
    if (!ec && !closed_) action();
  });
}

void Endpoint::RunSteps(std::vector<Step> steps) {
  std::stable_sort(steps.begin(), steps.end(), [](const Step& a, const Step& b) { return a.atMs < b.atMs; });
  ContinueSteps(std::make_shared<std::vector<Step>>(std::move(steps)), 0, 0);
}

void Endpoint::ContinueSteps(std::shared_ptr<std::vector<Step>> steps, size_t next, uint32_t elapsed) {
  // `elapsed` is the time of the last step that ran. With steps at 0, 0, 50 and 120 ms, both steps
  // at 0 run now, a 50 ms wait runs the third, and a further 70 ms wait runs the fourth.
  for (; next < steps->size() && (*steps)[next].atMs <= elapsed; ++next) {
    if (closed_) return;
    (*steps)[next].action();
  }
  if (next == steps->size() || closed_) return;
  const uint32_t at = (*steps)[next].atMs;
  After(at - elapsed, [this, steps, next, at] { ContinueSteps(steps, next, at); });
}

void Endpoint::WriteNext() {
  writing_ = true;
  asio::async_write(socket_, asio::buffer(queue_.front()),
                    [self = shared_from_this(), this](asio::error_code ec, size_t) {
                      writing_ = false;
                      if (closed_) return;
                      if (ec) {
                        Close("write failed: " + ec.message(), "peer");
                        return;
                      }
                      // OnDrained fires only when the backlog crosses down to kLowWater (256 KiB),
                      // not after every write. Going from 300 KiB to 200 KiB fires it once.
                      const bool wasAbove = backlog_ > kLowWater;
                      backlog_ -= queue_.front().size();
                      queue_.pop_front();
                      if (!queue_.empty())
                        WriteNext();
                      else if (!closeReason_.empty())
                        return Close(closeReason_, "service");
                      if (wasAbove && backlog_ <= kLowWater) OnDrained();
                    });
}

}  // namespace orv::relaysim
