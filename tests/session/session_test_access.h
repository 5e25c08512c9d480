#pragma once
// SessionTestAccess: a relay session that is not started, with its steps and state in reach, so that
// the session tests and the fuzz targets can drive it one step at a time.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "session/relay_session.h"

namespace orv {

class SessionTestAccess {
 public:
  explicit SessionTestAccess(std::shared_ptr<TOrvalisThread> session)
      : TCPClient(session->TCPClient),
        finalServerCanConnectTill(session->finalServerCanConnectTill),
        FinalServerNameWithPort(session->FinalServerNameWithPort),
        wasDisconnected(session->wasDisconnected),
        key(session->key),
        authorized(session->authorized),
        lastActivity(session->lastActivity),
        message(session->message),
        learningDone(session->learningDone),
        session_(std::move(session)) {}

  // --- Steps (the session's own thread is not running) ----------------------------------------------
  void Connect() { session_->Connect(); }
  void Disconnect() { session_->Disconnect(); }
  bool GetConnected() { return session_->GetConnected(); }
  void HandleControlMessage(const ByteString& payload) { session_->HandleControlMessage(payload); }
  void HandleDatasourceStatus(const ByteString& payload) { session_->HandleDatasourceStatus(payload); }
  // Acts on `message` as if it had just been read with type `msgType`.
  void HandleMessage(uint8_t msgType) { session_->HandleMessage(msgType); }
  void IdleWork() { session_->IdleWork(); }
  uint32_t IdleWaitMs() const { return session_->IdleWaitMs(); }
  void SendPass() { session_->SendPass(); }

  // --- State, bound by reference so that a check reads and sets it like the session's own field ----
  std::unique_ptr<TcpClient>& TCPClient;
  std::chrono::system_clock::time_point& finalServerCanConnectTill;
  std::string& FinalServerNameWithPort;
  bool& wasDisconnected;
  ByteString& key;
  bool& authorized;
  uint32_t& lastActivity;
  ByteString& message;
  bool& learningDone;

 private:
  // Declared last: the references above are bound from the constructor's argument before it moves here.
  std::shared_ptr<TOrvalisThread> session_;
};

}  // namespace orv
