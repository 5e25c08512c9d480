// The relay session's TCP client on Asio. Each session thread has its own io_context, which only that
// thread runs: every blocking step is an asynchronous operation plus a deadline, run until it completes,
// so that a wake-up (posted by a deliverer from any thread) or an abort can end a wait at once and an
// idle session sleeps in the kernel instead of polling.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <asio.hpp>

#include "session/tcp_client.h"

namespace orv {
namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point After(uint32_t ms) { return Clock::now() + std::chrono::milliseconds(ms); }

enum class RunEnd { Finished, Deadline, Woken, Aborted };

std::vector<std::string> SystemLookup(const std::string& host) {
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  asio::error_code ec;
  const auto results = resolver.resolve(host, "0", asio::ip::resolver_base::numeric_service, ec);
  if (ec) throw std::runtime_error(ec.message());
  std::vector<std::string> addresses;
  for (const auto& entry : results) addresses.push_back(entry.endpoint().address().to_string());
  return addresses;
}

// One host name lookup. Its fields are written by the handler that delivers the result, on the
// session thread, like everything else the session's io_context runs.
struct PendingLookup {
  std::string host;
  bool delivered = false;
  bool taken = false;  // a connection attempt has used the result
  std::vector<std::string> addresses;
  std::string error;
};

class AsioTcpLink final : public TcpLink, public std::enable_shared_from_this<AsioTcpLink> {
 public:
  explicit AsioTcpLink(HostLookup lookup) : lookup_(lookup ? std::move(lookup) : HostLookup(SystemLookup)) {}

  std::unique_ptr<TcpClient> NewClient(uint32_t stalledTransferMs) override;

  void Wake() noexcept override {
    if (!wakePending_.exchange(true)) Kick();
  }
  void Abort() noexcept override {
    aborted_.store(true);
    Kick();
  }
  bool Aborted() const noexcept override { return aborted_.load(); }

  bool Sleep(uint32_t timeoutMs, bool wakeEnds) override {
    bool never = false;
    return RunUntil(never, After(timeoutMs), wakeEnds, nullptr) == RunEnd::Deadline;
  }

  // Runs handlers until `finished` is set, the deadline passes, an abort arrives or (if `wakeEnds`) a
  // wake-up; then `cancel` stops what is left, and the cancelled handlers run before the call returns
  // so that none of them outlives the caller's frame.
  RunEnd RunUntil(const bool& finished, Clock::time_point deadline, bool wakeEnds,
                  const std::function<void()>& cancel) {
    bool expired = false;
    timer_.expires_at(deadline);
    timer_.async_wait([&expired](const asio::error_code& ec) {
      if (!ec) expired = true;
    });
    RunEnd end;
    io_.restart();
    for (;;) {
      if (finished) {
        end = RunEnd::Finished;
        break;
      }
      if (aborted_.load()) {
        end = RunEnd::Aborted;
        break;
      }
      if (wakeEnds && wakePending_.exchange(false)) {
        end = RunEnd::Woken;
        break;
      }
      if (expired) {
        end = RunEnd::Deadline;
        break;
      }
      io_.run_one();
    }
    if (!finished && cancel) cancel();
    timer_.cancel();
    io_.restart();
    io_.run();
    return end;
  }

  asio::io_context& io() { return io_; }

  // The addresses of `host`, looked up by the deadline. A blocking lookup (a name server that does not
  // answer) can be neither cancelled nor joined quickly, so it runs on a detached thread and the session
  // only stops waiting for it; a result that comes after its attempt gave up serves the next attempt,
  // and while one lookup of a host runs no second one starts.
  std::vector<asio::ip::address> Lookup(const std::string& host, Clock::time_point deadline) {
    asio::error_code ec;
    const asio::ip::address numeric = asio::ip::make_address(host, ec);
    if (!ec) return {numeric};
    if (!pending_ || pending_->host != host || pending_->taken) StartLookup(host);
    const std::shared_ptr<PendingLookup> lookup = pending_;
    switch (RunUntil(lookup->delivered, deadline, false, nullptr)) {
      case RunEnd::Finished:
        break;
      case RunEnd::Deadline:
        throw std::runtime_error("Host name lookup timed out.");
      default:
        throw std::runtime_error("Operation aborted.");
    }
    lookup->taken = true;
    if (!lookup->error.empty()) throw std::runtime_error(lookup->error);
    std::vector<asio::ip::address> addresses;
    for (const auto& text : lookup->addresses) {
      const asio::ip::address address = asio::ip::make_address(text, ec);
      if (!ec) addresses.push_back(address);
    }
    return addresses;
  }

 private:
  void StartLookup(const std::string& host) {
    auto lookup = std::make_shared<PendingLookup>();
    lookup->host = host;
    std::thread([link = weak_from_this(), lookup, resolve = lookup_, host] {
      std::vector<std::string> addresses;
      std::string error;
      try {
        addresses = resolve(host);
      } catch (const std::exception& e) {
        error = *e.what() ? e.what() : "Host name lookup failed.";
      } catch (...) {
        error = "Host name lookup failed.";
      }
      // A link that is gone no longer needs the answer.
      if (const auto alive = link.lock()) {
        try {
          asio::post(alive->io_, [lookup, addresses = std::move(addresses), error = std::move(error)]() mutable {
            lookup->addresses = std::move(addresses);
            lookup->error = std::move(error);
            lookup->delivered = true;
          });
        } catch (...) {
          // Without memory for the post the attempt ends at its deadline.
        }
      }
    }).detach();
    pending_ = std::move(lookup);
  }

  // Makes a running wait look at the flags again.
  void Kick() noexcept {
    try {
      asio::post(io_, [] {});
    } catch (...) {
      // Without memory for the post the flag still holds; the wait sees it at its deadline.
    }
  }

  asio::io_context io_;
  asio::steady_timer timer_{io_};
  std::atomic<bool> wakePending_{false};
  std::atomic<bool> aborted_{false};
  const HostLookup lookup_;
  std::shared_ptr<PendingLookup> pending_;  // the latest lookup; session thread only
};

class AsioTcpClient final : public TcpClient {
 public:
  AsioTcpClient(std::shared_ptr<AsioTcpLink> link, uint32_t stalledTransferMs)
      : link_(std::move(link)), socket_(link_->io()), stallMs_(stalledTransferMs) {}

  ~AsioTcpClient() override {
    asio::error_code ignored;
    socket_.close(ignored);
  }

  void Connect(const std::string& host, uint16_t port, uint32_t timeoutMs,
               const std::function<void()>& connected) override {
    // One time limit for the lookup and the connection attempts together.
    const Clock::time_point deadline = After(timeoutMs);
    asio::error_code ec;
    asio::error_code last = asio::error::host_not_found;
    for (const auto& address : link_->Lookup(host, deadline)) {
      const asio::ip::tcp::endpoint endpoint(address, port);
      asio::error_code ignored;
      socket_.close(ignored);
      socket_.open(endpoint.protocol(), ec);
      if (ec) {
        last = ec;
        continue;
      }
      bool finished = false;
      asio::error_code result;
      socket_.async_connect(endpoint, [&](const asio::error_code& e) {
        result = e;
        finished = true;
      });
      const RunEnd end = link_->RunUntil(finished, deadline, false, [this] {
        asio::error_code ignored2;
        socket_.close(ignored2);
      });
      if (end == RunEnd::Aborted) throw std::runtime_error("Operation aborted.");
      if (end == RunEnd::Deadline) throw std::runtime_error("Connect timed out.");
      if (!result) {
        socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
        socket_.non_blocking(true, ec);
        if (ec) throw std::runtime_error(ec.message());
        open_ = true;
        if (connected) connected();
        return;
      }
      last = result;
    }
    socket_.close(ec);
    throw std::runtime_error(last.message());
  }

  bool Connected() override {
    if (Buffered() > 0) return true;
    if (!open_) return false;
    TryFill();
    return open_ || Buffered() > 0;
  }

  bool InputBuffered() override { return Buffered() > 0; }

  bool PeerStillThere() override {
    if (!open_) return false;
    char probe;
    asio::error_code ec;
    const size_t n = socket_.receive(asio::buffer(&probe, 1), asio::socket_base::message_peek, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return true;
    if (ec == asio::error::eof || (!ec && n == 0)) {
      MarkClosed("Connection closed gracefully.");
      return false;
    }
    if (ec) {
      MarkClosed(ec.message());
      return false;
    }
    return true;  // more input waits
  }

  InputWait WaitReadable(uint32_t timeoutMs) override {
    if (Buffered() > 0 || !open_) return InputWait::Readable;
    switch (WaitSocket(asio::socket_base::wait_read, After(timeoutMs), true)) {
      case RunEnd::Finished:
        return InputWait::Readable;
      case RunEnd::Deadline:
        return InputWait::TimedOut;
      default:
        return InputWait::Woken;
    }
  }

  void ReadExactly(uint8_t* into, size_t count) override {
    Clock::time_point deadline = After(stallMs_);
    size_t got = 0;
    while (got < count) {
      const size_t n = std::min(Buffered(), count - got);
      if (n > 0) {
        std::memcpy(into + got, input_.data() + inputAt_, n);
        inputAt_ += n;
        got += n;
        deadline = After(stallMs_);
        continue;
      }
      if (!open_) throw std::runtime_error(closedWhy_);
      if (TryFill()) continue;
      if (!open_) throw std::runtime_error(closedWhy_);
      AwaitSocket(asio::socket_base::wait_read, deadline, "Read timed out.");
    }
  }

  void WriteAll(const uint8_t* bytes, size_t count) override {
    Clock::time_point deadline = After(stallMs_);
    size_t sent = 0;
    while (sent < count) {
      if (!open_) throw std::runtime_error(closedWhy_);
      asio::error_code ec;
      const size_t n = socket_.write_some(asio::buffer(bytes + sent, count - sent), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        AwaitSocket(asio::socket_base::wait_write, deadline, "Write timed out.");
        continue;
      }
      if (ec) {
        MarkClosed(ec.message());
        throw std::runtime_error(closedWhy_);
      }
      sent += n;
      deadline = After(stallMs_);
    }
  }

  void DiscardInput() override {
    input_.clear();
    inputAt_ = 0;
  }

  void CloseSocket() override {
    asio::error_code ignored;
    if (socket_.is_open()) socket_.shutdown(asio::socket_base::shutdown_both, ignored);
    socket_.close(ignored);
    MarkClosed("Not connected.");
  }

  void CloseIoSide() override { DiscardInput(); }

  void Disconnect() override { CloseSocket(); }

 private:
  size_t Buffered() const { return input_.size() - inputAt_; }

  void MarkClosed(const std::string& why) {
    if (!open_) return;
    open_ = false;
    closedWhy_ = why;
  }

  // Takes what has arrived, without blocking. False when nothing came; a closed or broken connection
  // is marked as such.
  bool TryFill() {
    if (inputAt_ == input_.size()) {
      input_.clear();
      inputAt_ = 0;
    } else if (inputAt_ > chunk_.size()) {
      input_.erase(0, inputAt_);
      inputAt_ = 0;
    }
    asio::error_code ec;
    const size_t n = socket_.read_some(asio::buffer(chunk_), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return false;
    if (ec == asio::error::eof) {
      MarkClosed("Connection closed gracefully.");
      return false;
    }
    if (ec) {
      MarkClosed(ec.message());
      return false;
    }
    input_.append(chunk_.data(), n);
    return n > 0;
  }

  RunEnd WaitSocket(asio::socket_base::wait_type type, Clock::time_point deadline, bool wakeEnds) {
    bool finished = false;
    socket_.async_wait(type, [&finished](const asio::error_code&) { finished = true; });
    return link_->RunUntil(finished, deadline, wakeEnds, [this] {
      asio::error_code ignored;
      socket_.cancel(ignored);
    });
  }

  void AwaitSocket(asio::socket_base::wait_type type, Clock::time_point deadline, const char* stalled) {
    switch (WaitSocket(type, deadline, false)) {
      case RunEnd::Finished:
        return;
      case RunEnd::Deadline:
        throw std::runtime_error(stalled);
      default:
        throw std::runtime_error("Operation aborted.");
    }
  }

  std::shared_ptr<AsioTcpLink> link_;
  asio::ip::tcp::socket socket_;
  const uint32_t stallMs_;
  std::string input_;
  size_t inputAt_ = 0;
  std::array<char, 16384> chunk_{};
  bool open_ = false;
  std::string closedWhy_ = "Not connected.";
};

std::unique_ptr<TcpClient> AsioTcpLink::NewClient(uint32_t stalledTransferMs) {
  return std::make_unique<AsioTcpClient>(shared_from_this(), stalledTransferMs);
}

}  // namespace

std::shared_ptr<TcpLink> NewAsioTcpLink(HostLookup lookup) { return std::make_shared<AsioTcpLink>(std::move(lookup)); }

}  // namespace orv
