#pragma once
// A minimal relay client for tests, built on the codec: connects over loopback, reads and writes
// whole messages under a key, and answers a hello with the session's own authorization request. Every wait has a
// deadline, so a silent service fails a test instead of hanging it.
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include <asio.hpp>

#include "relay/modbusCrc.h"
#include "relay/relay_codec.h"
#include "session/relay_control.h"

namespace orv::test {

struct RelayTimeout : std::runtime_error {
  RelayTimeout() : std::runtime_error("timed out waiting for the service") {}
};

class RelayTestClient : public RelayStreamIo {
 public:
  using Clock = std::chrono::steady_clock;

  // `from`, when given, is the loopback address to connect from (127.0.0.2 is another desktop).
  explicit RelayTestClient(uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(5),
                           const char* from = nullptr)
      : socket_(io_), timeout_(timeout) {
    if (from) {
      socket_.open(asio::ip::tcp::v4());
      socket_.bind(asio::ip::tcp::endpoint(asio::ip::make_address(from), 0));
    }
    socket_.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    socket_.set_option(asio::ip::tcp::no_delay(true));
  }

  // --- RelayStreamIo ---
  void ReadExactly(uint8_t* into, size_t count) override {
    Await([&](auto done) { asio::async_read(socket_, asio::buffer(into, count), done); });
  }
  void WriteAll(const uint8_t* bytes, size_t count) override {
    Await([&](auto done) { asio::async_write(socket_, asio::buffer(bytes, count), done); });
  }

  struct Message {
    uint8_t type = 0;
    ByteString payload;
  };

  Message Read(const ByteString& key) {
    TRelayMessageHeader header;
    Message message;
    ReadRelayMessage(nullptr, *this, key, header, message.payload);
    message.type = header.MsgType;
    return message;
  }
  // Reads until a message of `type` arrives; keep-alives and others on the way are dropped.
  Message ReadType(uint8_t type, const ByteString& key) {
    for (;;) {
      Message message = Read(key);
      if (message.type == type) return message;
    }
  }
  void Send(uint8_t type, const ByteString& payload, const ByteString& key) {
    WriteRelayMessage(nullptr, *this, type, payload, key);
  }
  void SendRaw(const ByteString& bytes) { WriteAll(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()); }

  // Everything that arrives until the service closes the connection.
  ByteString ReadUntilClosed() {
    ByteString all;
    char chunk[4096];
    for (;;) {
      asio::error_code result;
      size_t got = 0;
      Run([&](auto done) {
        socket_.async_read_some(asio::buffer(chunk), [&, done](asio::error_code ec, size_t n) {
          result = ec;
          got = n;
          done(asio::error_code(), n);
        });
      });
      all.append(chunk, got);
      if (result) return all;
    }
  }

  // Hello under `initialKey`; returns the session key and keeps the challenge.
  ByteString ReadHello(const ByteString& initialKey) {
    const Message hello = Read(initialKey);
    if (hello.type != 0 || hello.payload.size() < 25 || hello.payload[0] != '\0')
      throw std::runtime_error("not a hello");
    challenge = hello.payload.substr(1, 8);
    return hello.payload.substr(9, 16);
  }

  uint16_t ChallengeCrc() const {
    return ModbusCrc16(reinterpret_cast<const uint8_t*>(challenge.data()), challenge.size());
  }

  // Hello, key switch, request; returns the session key. The reply is left for the caller.
  ByteString Authorize(const ByteString& initialKey, const ByteString& tunnelKey,
                       const ByteString& version = "1.0.0.1") {
    const ByteString sessionKey = ReadHello(initialKey);
    Send(0, BuildAuthorizationRequest(ChallengeCrc(), tunnelKey, version), sessionKey);
    return sessionKey;
  }

  asio::ip::tcp::socket& Socket() { return socket_; }
  // The deadline of each later operation; a short one suits a wait that is meant to run out.
  void SetTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
  ByteString challenge;

 private:
  // Starts one operation and runs it to completion or the deadline.
  template <typename Start>
  void Await(Start start) {
    asio::error_code result;
    Run([&](auto done) {
      start([&, done](asio::error_code ec, size_t n) {
        result = ec;
        done(asio::error_code(), n);
      });
    });
    if (result) throw asio::system_error(result);
  }

  template <typename Start>
  void Run(Start start) {
    bool finished = false;
    start([&finished](asio::error_code, size_t) { finished = true; });
    io_.restart();
    io_.run_for(timeout_);
    if (!finished) {
      asio::error_code ignored;
      socket_.cancel(ignored);
      io_.restart();
      io_.run();
      throw RelayTimeout();
    }
  }

  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  std::chrono::milliseconds timeout_;
};

}  // namespace orv::test
