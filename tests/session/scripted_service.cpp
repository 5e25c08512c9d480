/*
 * Runs a loopback TCP relay for tests. One thread drives the service's io_context and accepts
 * sockets, and every accepted socket gets its own connection object and its own thread running the
 * test's script. A connection buffers the bytes it receives, cuts off whole messages with
 * WholeMessageLength and deciphers each with TakeMessage under its current key, which is the
 * initial key until Hello switches it. The shared stopping flag is set first by the service's
 * destructor, so reads that are waiting end within one 50 ms slice and every thread can be joined.
 */
#include "scripted_service.h"

#include <array>

#include <asio.hpp>

namespace orv::test {

// Each connection has its own io_context, used only for the timed reads in Read. Raw holds
// received bytes that do not yet form a whole message.
struct ServiceConnection::Impl {
  asio::io_context io;
  asio::ip::tcp::socket socket{io};
  int index = 0;
  ByteString initialKey;
  ByteString key;
  std::string raw;
  bool peerClosed = false;
  const std::atomic<bool>* stopping = nullptr;
};

ServiceConnection::ServiceConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ServiceConnection::~ServiceConnection() { Close(); }

int ServiceConnection::Index() const { return impl_->index; }
bool ServiceConnection::Stopping() const { return impl_->stopping->load(); }

// The key changes only after the hello is written, so the hello goes under the initial key and
// every later Send goes under the session key. Write errors are ignored here and show up in Read.
void ServiceConnection::Hello(const ByteString& challenge, const ByteString& sessionKey) {
  const ByteString hello = ByteString(1, '\0') + challenge + sessionKey;
  asio::error_code ec;
  asio::write(impl_->socket, asio::buffer(Encode(0, hello, impl_->initialKey)), ec);
  impl_->key = sessionKey;
}

void ServiceConnection::Send(uint8_t type, const ByteString& payload) {
  asio::error_code ec;
  asio::write(impl_->socket, asio::buffer(Encode(type, payload, impl_->key)), ec);
}

ByteString ServiceConnection::Encoded(uint8_t type, const ByteString& payload) const {
  return Encode(type, payload, impl_->key);
}

bool ServiceConnection::SendRaw(const std::string& bytes) {
  asio::error_code ec;
  asio::write(impl_->socket, asio::buffer(bytes), ec);
  return !ec;
}

std::optional<WireMessage> ServiceConnection::ReadArrived() {
  Impl& c = *impl_;
  asio::error_code ec;
  // This takes only what the socket reports as already available, so it never blocks. Read_some
  // may deliver less than that, hence the second resize.
  const size_t ready = c.socket.available(ec);
  if (!ec && ready > 0) {
    const size_t at = c.raw.size();
    c.raw.resize(at + ready);
    const size_t n = c.socket.read_some(asio::buffer(c.raw.data() + at, ready), ec);
    c.raw.resize(at + n);
  }
  const auto length = WholeMessageLength(c.raw);
  if (!length) return std::nullopt;
  std::string one = c.raw.substr(0, *length);
  c.raw.erase(0, *length);
  return TakeMessage(one, c.key);
}

std::optional<WireMessage> ServiceConnection::Read(std::chrono::milliseconds timeout) {
  Impl& c = *impl_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::array<char, 8192> chunk;
  for (;;) {
    if (const auto length = WholeMessageLength(c.raw)) {
      std::string one = c.raw.substr(0, *length);
      c.raw.erase(0, *length);
      return TakeMessage(one, c.key);
    }
    const auto now = std::chrono::steady_clock::now();
    if (c.peerClosed || Stopping() || now >= deadline) return std::nullopt;
    bool done = false;
    size_t n = 0;
    asio::error_code result;
    // The handler writes into locals of this frame, so it must have run before the iteration ends.
    // When the slice expires, the read is cancelled and the context is run until the handler
    // completes.
    c.socket.async_read_some(asio::buffer(chunk), [&](const asio::error_code& ec, size_t count) {
      result = ec;
      n = count;
      done = true;
    });
    // A context that ran out of work stays stopped until it is restarted.
    c.io.restart();
    // Short slices, so that a stopping service is noticed soon.
    c.io.run_for(std::min<std::chrono::steady_clock::duration>(deadline - now, 50ms));
    if (!done) {
      asio::error_code ignored;
      c.socket.cancel(ignored);
      c.io.restart();
      c.io.run();
    }
    c.raw.append(chunk.data(), n);
    // Operation_aborted only means the slice ended. Any other error, end of stream included, marks
    // the peer closed; from then on Read returns nothing once no whole message is buffered.
    if (result && result != asio::error::operation_aborted) c.peerClosed = true;
  }
}

std::optional<WireMessage> ServiceConnection::ReadData(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto m = Read(left);
    // Type 2 messages are skipped as keep-alives. The remaining time is recomputed each round, so
    // skipping never stretches the overall timeout.
    if (!m || m->type != 2) return m;
  }
}

std::optional<WireMessage> ServiceConnection::Authorize(const ByteString& reply) {
  Hello();
  auto request = ReadData();
  // Without a type 0 request nothing is sent, so the session gets no reply.
  if (!request || request->type != 0) return std::nullopt;
  Send(0, reply);
  return request;
}

bool ServiceConnection::WaitPeerClosed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!impl_->peerClosed && !Stopping() && std::chrono::steady_clock::now() < deadline) {
    // Buffered bytes are thrown away each round, so messages that arrive while waiting are lost.
    impl_->raw.clear();
    Read(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
  }
  return impl_->peerClosed;
}

void ServiceConnection::Close() {
  asio::error_code ignored;
  if (impl_->socket.is_open()) impl_->socket.shutdown(asio::socket_base::shutdown_both, ignored);
  impl_->socket.close(ignored);
}

struct ScriptedService::State {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io};
  Script script;
  ByteString initialKey;
  std::atomic<bool> stopping{false};
  uint16_t port = 0;
  std::thread acceptThread;
  mutable std::mutex mutex;
  std::vector<std::thread> scripts;
  std::vector<std::chrono::steady_clock::time_point> accepted;

  void Accept() {
    auto impl = std::make_unique<ServiceConnection::Impl>();
    auto& socket = impl->socket;
    // The socket reference stays valid after impl moves into the handler, because the pointee of a
    // unique_ptr does not move. An error, including the one caused by closing the acceptor, or a
    // stopping service ends the chain of accepts, which lets io.run return.
    acceptor.async_accept(socket, [this, impl = std::move(impl)](const asio::error_code& ec) mutable {
      if (ec || stopping.load()) return;
      std::lock_guard lock(mutex);
      impl->index = static_cast<int>(accepted.size());
      impl->initialKey = initialKey;
      impl->key = initialKey;
      impl->stopping = &stopping;
      accepted.push_back(std::chrono::steady_clock::now());
      // The connection lives as long as this thread's function object, so its destructor closes
      // the socket once the script returns.
      scripts.emplace_back([this, c = std::make_shared<ServiceConnection>(std::move(impl))] { script(*c); });
      Accept();
    });
  }
};

ScriptedService::ScriptedService(Script script, ByteString initialKey) : state_(std::make_shared<State>()) {
  state_->script = std::move(script);
  state_->initialKey = std::move(initialKey);
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  state_->port = state_->acceptor.local_endpoint().port();
  state_->Accept();
  // The first accept is queued before the thread starts, so run has work and does not return at
  // once.
  state_->acceptThread = std::thread([s = state_] { s->io.run(); });
}

ScriptedService::~ScriptedService() {
  // Stopping is set first so running scripts leave their reads. The acceptor is closed on the io
  // thread, and that thread is joined before the scripts are taken, so no script thread can be
  // added after the swap.
  state_->stopping.store(true);
  asio::post(state_->io, [s = state_] {
    asio::error_code ignored;
    s->acceptor.close(ignored);
  });
  state_->acceptThread.join();
  std::vector<std::thread> scripts;
  {
    std::lock_guard lock(state_->mutex);
    scripts.swap(state_->scripts);
  }
  for (auto& t : scripts) t.join();
}

uint16_t ScriptedService::Port() const { return state_->port; }

int ScriptedService::Connections() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<int>(state_->accepted.size());
}

std::chrono::steady_clock::time_point ScriptedService::AcceptedAt(int index) const {
  std::lock_guard lock(state_->mutex);
  // Calls at, which throws std::out_of_range for an index that was not accepted.
  return state_->accepted.at(static_cast<size_t>(index));
}

uint16_t UnusedPort() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

}  // namespace orv::test
