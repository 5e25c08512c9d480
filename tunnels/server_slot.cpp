/*
 * Runs a TCP listener on its own thread with an asio io_context. Listen opens and binds the
 * acceptor, queues the first accept and starts the thread; every later step is a completion
 * handler on that thread. Each accepted socket goes into a bounded queue and gets a read loop
 * whose only job is to notice the close, after which Drop takes it out again. Close only stops the
 * io context; Run then closes every socket and the acceptor on the worker thread and signals
 * WaitForEnd. The queue is shared with other threads under `mutex`, and the failure count is
 * atomic.
 */
#include "tunnels/server_slot.h"

#include <array>
#include <atomic>
#include <deque>
#include <set>
#include <thread>
#include <utility>

#include <asio.hpp>

#include "core/live_workers.h"
#include "core/trafficMonU.h"

namespace orv {

struct TcpServerSlot::Impl {
  Impl(PConnectionInfo s, ServerSlotTimings t) : slot(std::move(s)), timings(t), acceptor(io), retry(io) {}

  // One accepted connection. The queue and its pending handlers share it, so it lives until both
  // let go; `discard` is the buffer that incoming bytes are read into and dropped.
  struct Held {
    asio::ip::tcp::socket socket;
    std::array<char, 256> discard{};
    explicit Held(asio::io_context& io) : socket(io) {}
  };

  void Accept() {
    auto held = std::make_shared<Held>(io);
    acceptor.async_accept(held->socket, [this, held](const asio::error_code& ec) {
      // Stopping the io context or closing the acceptor cancels the pending accept, and no new
      // accept is queued then.
      if (ec == asio::error::operation_aborted) return;
      if (!ec) {
        // A success resets the logged kinds, so a failure that comes back later is logged again.
        failedKinds.clear();
        Hold(held);
        return Accept();
      }
      ++failedAccepts;
      // Example: two accepts failing with the same error add one set entry and one log line, while
      // failedAccepts goes to 2.
      if (failedKinds.insert({&ec.category(), ec.value()}).second) Report(ec.message());
      // The connection waits in the backlog; accepting again at once would fail again at once.
      retry.expires_after(std::chrono::milliseconds(timings.acceptRetryMs));
      retry.async_wait([this](const asio::error_code& waited) {
        if (waited != asio::error::operation_aborted) Accept();
      });
    });
  }

  void Hold(const std::shared_ptr<Held>& held) {
    {
      std::lock_guard lock(mutex);
      connections.push_back(held);
      // Example: the 65th connection pushes the size to 65, so the oldest is closed and popped.
      // Its pending read then ends with operation_aborted, and its Drop finds nothing.
      while (connections.size() > kMaxHeldConnections) {
        asio::error_code ignored;
        connections.front()->socket.close(ignored);
        connections.pop_front();
      }
    }
    Watch(held);
  }

  // Waits for the peer's close; whatever it sends is not taken up by the slot.
  void Watch(const std::shared_ptr<Held>& held) {
    held->socket.async_read_some(asio::buffer(held->discard), [this, held](const asio::error_code& ec, size_t) {
      // Data arrived: read again without looking at it.
      if (!ec) return Watch(held);
      // Stop, peer close and peer reset are the normal ends and are not logged.
      if (ec != asio::error::operation_aborted && ec != asio::error::eof && ec != asio::error::connection_reset)
        Report(ec.message());
      Drop(held.get());
    });
  }

  void Drop(const Held* held) {
    std::lock_guard lock(mutex);
    // This is a linear search by address. An entry already evicted by Hold is not found, so the
    // call does nothing.
    for (auto it = connections.begin(); it != connections.end(); ++it)
      if (it->get() == held) {
        asio::error_code ignored;
        (*it)->socket.close(ignored);
        connections.erase(it);
        return;
      }
  }

  void Report(const std::string& message) { WriteConnectionLog(slot, "server exception: " + message); }

  void Run() {
    // asio lets an exception thrown by a handler leave run(). It is logged and run() is called
    // again, so one failing handler does not end the slot.
    for (;;) {
      try {
        io.run();
        break;
      } catch (const std::exception& error) {
        Report(error.what());
      }
    }
    {
      // run() returned because of io.stop() or lack of work. The sockets are closed here, on the
      // thread that used them, under the lock that HeldConnections reads with.
      std::lock_guard lock(mutex);
      for (auto& held : connections) {
        asio::error_code ignored;
        held->socket.close(ignored);
      }
      connections.clear();
      asio::error_code ignored;
      acceptor.close(ignored);
    }
    {
      // WaitForEnd's predicate reads `ended` under this mutex.
      std::lock_guard lock(endMutex);
      ended = true;
      endChanged.notify_all();
    }
    entry.reset();  // the last use of anything global
  }

  PConnectionInfo slot;
  const ServerSlotTimings timings;
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor;
  asio::steady_timer retry;
  std::set<std::pair<const asio::error_category*, int>> failedKinds;  // logged since the last accept
  // Written on the io thread and read by FailedAccepts from other threads.
  std::atomic<size_t> failedAccepts{0};
  mutable std::mutex mutex;
  std::deque<std::shared_ptr<Held>> connections;  // oldest first
  // Counted from before the thread starts, so an exit wait never misses a server just started.
  std::unique_ptr<LiveWorkerEntry> entry;
  std::thread thread;
  std::mutex endMutex;
  std::condition_variable endChanged;
  bool ended = false;
};

std::shared_ptr<TcpServerSlot> TcpServerSlot::Listen(const PConnectionInfo& slot, uint16_t port,
                                                     ServerSlotTimings timings) {
  auto impl = std::make_unique<Impl>(slot, timings);
  asio::error_code ec;
  const asio::ip::tcp::endpoint any(asio::ip::tcp::v4(), port);
  impl->acceptor.open(any.protocol(), ec);
  // Each step runs only if the one before succeeded. The first error returns null, and the impl is
  // freed with it.
  if (!ec) impl->acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(any, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return nullptr;
  // With port 0 the system chooses the port; this reads the number it chose.
  const uint16_t local = impl->acceptor.local_endpoint(ec).port();
  std::shared_ptr<TcpServerSlot> server(new TcpServerSlot(std::move(impl)));
  server->localPort_ = local;
  Impl* running = server->impl_.get();
  running->entry = std::make_unique<LiveWorkerEntry>([running] { running->io.stop(); });
  // The first accept is queued before the thread starts, so io.run() has work and does not return
  // at once.
  running->Accept();
  running->thread = std::thread([running] { running->Run(); });
  return server;
}

TcpServerSlot::TcpServerSlot(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TcpServerSlot::~TcpServerSlot() {
  Close();
  // The thread is joined before impl_ is destroyed, because it uses Impl up to Run's last line.
  if (impl_->thread.joinable()) impl_->thread.join();
}

void TcpServerSlot::Close() noexcept { impl_->io.stop(); }

bool TcpServerSlot::WaitForEnd(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->endMutex);
  // Returns true when Run finishes within `timeout`; the predicate also covers an end that came
  // before the call.
  return impl_->endChanged.wait_for(lock, timeout, [this] { return impl_->ended; });
}

size_t TcpServerSlot::FailedAccepts() const { return impl_->failedAccepts.load(); }

size_t TcpServerSlot::HeldConnections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections.size();
}

}  // namespace orv
