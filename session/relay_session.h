#pragma once
// TOrvalisThread: the relay session of a client slot. It keeps a TCP connection to the relay service,
// answers the handshake with the slot's tunnel key, fans the service's data out to the other slots of
// the tunnel, sends what they queued for it, keeps the connection alive and reconnects. In learning
// mode it ends as soon as the service has described the tunnel (or refused the key).
//
// The thread is free on terminate: its creator asks it to end and never has to wait; the thread keeps
// itself (and so the slot record) alive until its body has ended. Idle, it sleeps on its socket and on
// wake-ups, never in a polling loop: every deadline of the session is a wait's time-out.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/connection.h"
#include "relay/relay_codec.h"
#include "session/session_settings.h"
#include "session/tcp_client.h"

namespace orv {

class TOrvalisThread : public std::enable_shared_from_this<TOrvalisThread> {
 public:
  // Makes the session and starts its thread at once (user-interface thread). `tunnelKey` is UTF-8.
  // Without a link the session uses the real TCP client.
  static std::shared_ptr<TOrvalisThread> Create(bool justLearnTunnelInfo, PConnectionInfo connectionInfo,
                                                std::string tunnelKey, const RelaySettings& settings,
                                                std::shared_ptr<TcpLink> link = nullptr);

  // A session that is not started: SessionTestAccess drives its parts one by one (tests, fuzzing).
  TOrvalisThread(bool justLearnTunnelInfo, PConnectionInfo connectionInfo, std::string tunnelKey,
                 const RelaySettings& settings, std::shared_ptr<TcpLink> link);
  ~TOrvalisThread();
  TOrvalisThread(const TOrvalisThread&) = delete;
  TOrvalisThread& operator=(const TOrvalisThread&) = delete;

  // --- Control from other threads ------------------------------------------------------------------
  // Asks the thread to end; its waits and transfers stop at once. Never waits.
  void Terminate() noexcept;
  bool Terminated() const noexcept { return terminated_.load(); }
  // Makes the session look at its record again now (for example after waitDialog was cleared).
  void Wake() noexcept;
  // Waits up to `timeoutMs` for the thread body to end (program exit, tests); true when it has.
  bool WaitFor(uint32_t timeoutMs);
  bool Finished() const noexcept { return finished_.load(); }
  // A learning session that ended because it had not learned within its time limit.
  bool LearningTimedOut() const noexcept { return learningTimedOut_.load(); }

 private:
  // Tests and fuzz targets drive the steps below one at a time and look at the state.
  friend class SessionTestAccess;

  // --- The session's own steps (session thread) ---------------------------------------------------
  void Execute();
  void Destroy();
  void Connect();
  void ClientConnected();
  void Disconnect();
  void ClientDisconnected();
  bool GetConnected();

  // Control messages (type 0) and datasource status (type 5, 05 02, only while authorized).
  void HandleControlMessage(const ByteString& payload);
  void HandleDatasourceStatus(const ByteString& payload);

  // Acts on the message just read into `message`, by its type.
  void HandleMessage(uint8_t msgType);
  // One idle pass: silence check, send pass, keep-alive.
  void IdleWork();
  // How long the session may wait for input before its idle work is due.
  uint32_t IdleWaitMs() const;
  // Another slot of the tunnel whose worker empties its queue has kReadHoldQueueBytes or more still to write.
  bool OthersFull() const;
  // A turn that reads nothing while OthersFull: the idle work goes on, and the wait is short.
  void HoldReading();
  // A bulk flow waits for no pause: a backlog taken is still being sent, or the queue reached kBulkQueueBytes.
  bool BulkWaiting() const;
  // Queued line settings or bytes as one data message, when any is due.
  void SendPass();

  // --- State, in the order the session keeps it (session thread only) ------------------------------
  PConnectionInfo connectionInfo;
  PHubInfo hubRef;
  std::unique_ptr<TcpClient> TCPClient;
  std::chrono::system_clock::time_point finalServerCanConnectTill{};
  std::string defaultServername;
  int32_t defaultPortNumber = kDefaultRelayPort;
  std::string FinalServerNameWithPort;  // UTF-8
  std::string tunnelKey;                // UTF-8, exactly as given
  bool wasDisconnected = false;
  bool justLearnTunnelInfo;

  // State of the thread body.
  ByteString key;
  bool authorized = false;
  uint32_t lastActivity = 0;
  ByteString message;
  bool learningDone = false;

  void Run();
  // One connection attempt; false when a learning session ends with it.
  bool ConnectTurn();
  void DataFromService();
  void Redirect(const ByteString& payload);
  void AcceptedReply(const ByteString& payload);
  void ReadTunnelDescription(const ByteString& payload);
  uint32_t LearningLeftMs() const;
  void SetState(TOrvConnectionStatus status, TOrvCloseReason reason);
  void PostStatus();
  void Log(std::string_view line);
  void InstallWaker();
  void RemoveWaker();
  // While not authorized the slot's queue keeps only its newest bytes; dropped bytes get one log line.
  void BoundQueue(bool bounded);
  void LogDroppedBytes();
  TcpClient& Client();

  // Queued bytes taken for sending that did not fit into one message yet, and how far they went.
  SendBacklog backlog_;

  const RelaySettings settings_;
  std::shared_ptr<TcpLink> link_;
  std::shared_ptr<SlotWaker> waker_;
  uint32_t learnStart_ = 0;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> learningTimedOut_{false};
  std::atomic<bool> finished_{false};
  bool started_ = false;
  std::mutex endMutex_;
  std::condition_variable ended_;
};

// The largest number of queued bytes one data message carries: with the marker bytes and the cipher's
// length word the enciphered message stays within the 65535 bytes a reader accepts.
constexpr size_t kMaxDataPerMessage = 65526;

// Where the session connects: the redirect while it is valid, else the default server; host and port.
struct ServerChoice {
  std::string host;
  int32_t port = kDefaultRelayPort;
};
// Splits a server text ("host" or "host:port", blanks around either ignored). Throws when the port is
// not a decimal number within 0..65535.
ServerChoice ParseServerText(std::string_view text, int32_t defaultPort);

}  // namespace orv
