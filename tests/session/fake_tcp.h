#pragma once
// A TCP link without a network: what the session writes is kept, what it reads is given beforehand.
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "session/tcp_client.h"

namespace orv::test {

struct FakeWire {
  std::string written;                                     // every byte the session wrote, all connections together
  std::string input;                                       // bytes the session will read
  bool open = true;                                        // the connection as Connected reports it
  std::string connectError;                                // when not empty, Connect fails with this text
  std::vector<std::pair<std::string, uint16_t>> connects;  // host and port of every attempt
  int wakes = 0;
};

class FakeTcpClient : public TcpClient {
 public:
  explicit FakeTcpClient(std::shared_ptr<FakeWire> wire) : wire_(std::move(wire)) {}
  void Connect(const std::string& host, uint16_t port, uint32_t, const std::function<void()>& connected) override {
    wire_->connects.emplace_back(host, port);
    if (!wire_->connectError.empty()) throw std::runtime_error(wire_->connectError);
    connected_ = true;
    if (connected) connected();
  }
  bool Connected() override { return connected_ && (wire_->open || !wire_->input.empty()); }
  bool InputBuffered() override { return !wire_->input.empty(); }
  bool PeerStillThere() override { return connected_ && wire_->open; }
  InputWait WaitReadable(uint32_t) override { return wire_->input.empty() ? InputWait::TimedOut : InputWait::Readable; }
  void ReadExactly(uint8_t* into, size_t count) override {
    if (wire_->input.size() < count) throw std::runtime_error("Connection closed gracefully.");
    wire_->input.copy(reinterpret_cast<char*>(into), count);
    wire_->input.erase(0, count);
  }
  void WriteAll(const uint8_t* bytes, size_t count) override {
    if (!connected_) throw std::runtime_error("Not connected.");
    wire_->written.append(reinterpret_cast<const char*>(bytes), count);
  }
  void DiscardInput() override { wire_->input.clear(); }
  void CloseSocket() override { connected_ = false; }
  void CloseIoSide() override {}
  void Disconnect() override {}

 private:
  std::shared_ptr<FakeWire> wire_;
  bool connected_ = false;
};

class FakeTcpLink : public TcpLink {
 public:
  std::shared_ptr<FakeWire> wire = std::make_shared<FakeWire>();
  std::unique_ptr<TcpClient> NewClient(uint32_t) override { return std::make_unique<FakeTcpClient>(wire); }
  void Wake() noexcept override { ++wire->wakes; }
  void Abort() noexcept override { aborted_ = true; }
  bool Aborted() const noexcept override { return aborted_; }
  bool Sleep(uint32_t, bool) override { return !aborted_; }

 private:
  bool aborted_ = false;
};

}  // namespace orv::test
