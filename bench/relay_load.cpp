// Load on one relay service: N tunnels at once, each a desktop session and a device that exchange a
// steady flow both ways (R bytes a second each way, in a few small writes a second, as a meter talks),
// every byte checked for order, loss and duplication; the relay's processor time and resident memory
// over the measured window.
//
//   relay_load --clients-port P --devices-port P --keys FILE --initial-key HEX32 [--rate 1024]
//              [--seconds 30] [--warmup 2] [--writes-per-second 4] [--relay-pid PID]
//              [--connect-parallel 64] [--connect-timeout 30] [--drain 10]
//
// FILE: one tunnel a line, "IDENTITY KEY" (the device names itself with IDENTITY on the shared device
// port), or "IDENTITY KEY PORT" for a service that gives each tunnel a device port of its own and takes
// no identity line (relay-sim). Everything goes to 127.0.0.1, on one thread. Each tunnel starts its flow
// only once the service reported its data source connected (bytes before the join are lost by design),
// and all start together. One result line on stdout (key=value); exit 0 when every byte arrived in
// order, 1 when a byte was lost, changed or doubled or a tunnel failed, 3 when this driver fell more
// than a second behind its own schedule (the load was then lighter than asked), 2 on a bad command line.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <asio.hpp>

#include "relay-service/relay_wire.h"
#include "relay/device_link.h"
#include "relay/modbusCrc.h"
#include "relay/relay_messages.h"
#include "session/file_version.h"
#include "session/relay_control.h"

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Compared with the channel-state byte of a datasource status in OnClientMessage; the flag byte
// before it must also be nonzero.
constexpr uint8_t kDcsConnected = 2;  // TDatasourceChannelState dcsConnected
// A write tick later than this means the driver could not hold its own schedule.
constexpr auto kBehindLimit = std::chrono::seconds(1);
// The client sends a keep-alive after this long without a write, well before any idle limit.
constexpr auto kClientKeepAlive = std::chrono::seconds(30);
// Failures told one by one on stderr; the rest are only counted.
constexpr int kToldFailures = 5;

// Fractional seconds of a steady-clock span, for connect_s, the measured window and the stderr
// lines.
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
// The reverse of Seconds, cut to whole clock ticks; it turns the command-line durations (warmup,
// seconds, drain, connect timeout) into timer spans.
Clock::duration Span(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// A deterministic 64-bit mixing step: equal inputs give equal outputs. The sender and the checker
// of a stream therefore agree on every byte without sharing state; it also gives each tunnel its
// two stream seeds.
uint64_t Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// The bytes at `offset` of the stream `seed`: no run repeats, so a lost, doubled or reordered piece
// shows within a few bytes.
void FillPattern(uint64_t seed, uint64_t offset, char* out, size_t count) {
  // The word is prepared for the starting offset, so a piece that begins inside a word uses the
  // right one: offset 13 takes word 13 >> 3 = 1 and starts at byte lane 5.
  uint64_t word = Mix(seed ^ (offset >> 3));
  for (size_t i = 0; i < count; ++i, ++offset) {
    // A fresh word at each multiple of 8, so each output byte depends only on (seed, offset) and
    // not on how the stream was cut into writes or reads. That is what lets Tick fill write by
    // write and StreamCheck check chunk by chunk.
    if ((offset & 7) == 0) word = Mix(seed ^ (offset >> 3));
    // Lane offset & 7 of the word, low byte first.
    out[i] = static_cast<char>(word >> (8 * (offset & 7)));
  }
}

// Checks what one direction of one tunnel receives against its stream.
class StreamCheck {
 public:
  // The seed must equal the sender's: Tunnel passes Mix(2 * index + 1) and Mix(2 * index + 2), the
  // same values Tick hands to FillPattern.
  explicit StreamCheck(uint64_t seed) : seed_(seed) {}

  // Compares each chunk with the pattern at received_, in pieces of at most 4096 bytes. After the
  // first mismatch it stops comparing but keeps counting, so Received still reflects the volume
  // that arrived.
  void Take(const char* bytes, size_t count) {
    if (!broken_) {
      char expected[4096];
      for (size_t done = 0; done < count;) {
        const size_t n = std::min(sizeof expected, count - done);
        FillPattern(seed_, received_ + done, expected, n);
        if (std::memcmp(expected, bytes + done, n) != 0) {
          // The loop ends within the piece, since memcmp has already found a difference there.
          size_t at = 0;
          while (expected[at] == bytes[done + at]) ++at;
          broken_ = true;
          // The absolute stream offset of the first wrong byte: with received_ 10000, done 4096
          // and at 7, brokenAt_ is 14103.
          brokenAt_ = received_ + done + at;
          break;
        }
        done += n;
      }
    }
    // Counted even after a break, so Report and Drain compare the received volume with the sent
    // volume either way.
    received_ += count;
  }

  uint64_t Received() const { return received_; }
  bool Broken() const { return broken_; }
  uint64_t BrokenAt() const { return brokenAt_; }

 private:
  uint64_t seed_;
  uint64_t received_ = 0;
  bool broken_ = false;
  uint64_t brokenAt_ = 0;
};

// One parsed line of the keys file.
struct TunnelLine {
  std::string identity, key;
  // ReadKeys never stores 0 from a PORT field; it rejects port 0.
  uint16_t devicePort = 0;  // 0: the shared device port, with the identity line
};

// Defaults match the usage text. main fills and checks these, and LoadRun keeps its own moved
// copy.
struct Options {
  uint16_t clientsPort = 0, devicesPort = 0;
  std::vector<TunnelLine> tunnels;
  orv::ByteString initialKey;
  uint64_t rate = 1024;
  double seconds = 30, warmup = 2, drain = 10, connectTimeout = 30;
  unsigned writesPerSecond = 4;
  size_t connectParallel = 64;
  long relayPid = 0;
};

// One peer's writes: what is being written and what queued up behind it.
struct Outbox {
  // At most one async_write per socket is outstanding. writing is the buffer that write uses and
  // must not change until it completes; later sends gather in pending.
  std::string writing, pending;
  // True from the Flush that starts a write until a completion finds pending empty.
  bool busy = false;
};

// A tunnel moves Waiting, Connecting (device socket, then client socket), Hello (waiting for the
// service's hello), Authorizing, WaitingSource, Up. Failed can follow any stage and is final.
enum class Stage { Waiting, Connecting, Hello, Authorizing, WaitingSource, Up, Failed };

// Held through unique_ptr in LoadRun, so its address stays fixed while handlers hold references to
// it and to its members.
struct Tunnel {
  Tunnel(asio::io_context& io, size_t index, const TunnelLine& line)
      : index(index), line(line), client(io), device(io), atDevice(Mix(2 * index + 1)), atClient(Mix(2 * index + 2)) {}

  size_t index;
  TunnelLine line;
  tcp::socket client, device;
  Outbox clientOut, deviceOut;
  // clientIn accumulates the client socket's bytes. clientInAt is the offset of the first message
  // not yet parsed, so the parsed prefix need not be erased after every message.
  std::string clientIn;
  size_t clientInAt = 0;
  std::array<char, 4096> clientChunk{}, deviceChunk{};
  // Empty until the hello arrives; the hello itself is decoded with the initial key.
  orv::ByteString sessionKey;
  Stage stage = Stage::Waiting;
  // started bounds the whole handshake against the connect timeout; lastClientWrite drives the
  // keep-alives.
  Clock::time_point started, lastClientWrite;
  StreamCheck atDevice, atClient;  // the bytes the client sends, and those the device sends
  // sentToDevice counts pattern bytes the client put into data messages; sentToClient counts raw
  // bytes the device wrote.
  uint64_t sentToDevice = 0, sentToClient = 0;
};

// ok stays false when /proc/PID/stat could not be read or holds no ')'.
struct ProcessSample {
  double cpuSeconds = 0, rssMb = 0, peakRssMb = 0;
  bool ok = false;
};

// utime + stime from /proc/PID/stat, VmRSS and VmHWM from /proc/PID/status.
ProcessSample SampleProcess(long pid) {
  ProcessSample sample;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name sits in parentheses and may itself hold spaces or ')', so parsing starts
  // after the last ')'.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return sample;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // After the name: state is field 3, utime field 14, stime field 15.
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    if (n == 14) utime = std::stoull(field);
    if (n == 15) stime = std::stoull(field);
  }
  // utime and stime are in clock ticks; _SC_CLK_TCK gives ticks per second.
  sample.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    unsigned long kb = 0;
    // kB to MB: VmRSS is the current resident size, VmHWM its peak.
    if (std::sscanf(line.c_str(), "VmRSS: %lu kB", &kb) == 1) sample.rssMb = kb / 1024.0;
    if (std::sscanf(line.c_str(), "VmHWM: %lu kB", &kb) == 1) sample.peakRssMb = kb / 1024.0;
  }
  // Set once stat was parsed, even if no VmRSS or VmHWM line was found; those figures then stay 0.
  sample.ok = true;
  return sample;
}

// User plus system processor time of this driver, in seconds with microseconds.
double OwnCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Every handler runs on io_ in the one thread that calls Run, so members are shared by handlers
// without locks.
class LoadRun {
 public:
  // version_ is the driver's own file version; it goes into each authorization request.
  explicit LoadRun(Options options)
      : options_(std::move(options)),
        version_(orv::GetFileVersionString(orv::kOwnProgramFile, "%d.%d.%d.%d")),
        tickTimer_(io_),
        statsTimer_(io_),
        windowStartTimer_(io_),
        windowEndTimer_(io_) {
    // All tunnels are built here, before Run; the vector is not resized afterwards.
    for (size_t i = 0; i < options_.tunnels.size(); ++i)
      tunnels_.push_back(std::make_unique<Tunnel>(io_, i, options_.tunnels[i]));
  }

  // StartMoreTunnels and Stats queue the first work. Stats keeps re-arming its timer, so io_.run
  // returns once Finish stops it; Report then gives the exit code.
  int Run() {
    started_ = Clock::now();
    StartMoreTunnels();
    Stats();
    io_.run();
    return Report();
  }

 private:
  tcp::endpoint Local(uint16_t port) const { return {asio::ip::address_v4::loopback(), port}; }
  size_t Count() const { return tunnels_.size(); }
  // True from StartTunnel until Up or Failed: the span counted by connecting_ and limited by the
  // connect timeout.
  bool Connecting(Stage s) const { return s != Stage::Waiting && s != Stage::Up && s != Stage::Failed; }

  // --- Connecting: a bounded number of tunnels in their handshake at once -----------------------

  void StartMoreTunnels() {
    while (connecting_ < options_.connectParallel && nextToStart_ < Count()) StartTunnel(*tunnels_[nextToStart_++]);
  }

  // Connects the device first and the client only after the device connected. On the shared port
  // the device then sends its identity line; the stage becomes Hello once the client socket is up.
  void StartTunnel(Tunnel& t) {
    t.stage = Stage::Connecting;
    t.started = Clock::now();
    ++connecting_;
    const uint16_t devicePort = t.line.devicePort ? t.line.devicePort : options_.devicesPort;
    t.device.async_connect(Local(devicePort), [this, &t](asio::error_code ec) {
      // A tunnel failed meanwhile (for instance by the Stats timeout, which closes the sockets)
      // takes no further step.
      if (t.stage == Stage::Failed) return;
      if (ec) return Fail(t, "device connection: " + ec.message());
      // No delay, so the small writes leave at once. The option's result lands in ec and is not
      // checked.
      t.device.set_option(tcp::no_delay(true), ec);
      // Reading starts at once, so every byte the device receives is counted and checked from
      // offset 0.
      ReadDevice(t);
      // The device names itself first; the client follows, and the service joins them when both are there.
      if (!t.line.devicePort) SendDevice(t, t.line.identity + "\r\n");
      t.client.async_connect(Local(options_.clientsPort), [this, &t](asio::error_code ec) {
        if (t.stage == Stage::Failed) return;
        if (ec) return Fail(t, "client connection: " + ec.message());
        t.client.set_option(tcp::no_delay(true), ec);
        t.stage = Stage::Hello;
        // Starts the keep-alive clock when the client connects.
        t.lastClientWrite = Clock::now();
        ReadClient(t);
      });
    });
  }

  // Frees a handshake slot for the next waiting tunnel, then sees whether every tunnel has
  // settled.
  void TunnelUp(Tunnel& t) {
    t.stage = Stage::Up;
    --connecting_;
    ++up_;
    StartMoreTunnels();
    ConnectPhaseCheck();
  }

  // Acts once each tunnel is Up or Failed. Any failure ends the run before traffic, and Report
  // then says not-up. Otherwise the flow starts for all at once; trafficStarted_ keeps it from
  // starting twice.
  void ConnectPhaseCheck() {
    if (trafficStarted_ || up_ + failed_ < Count()) return;
    connectSeconds_ = Seconds(Clock::now() - started_);
    std::fprintf(stderr, "relay_load: %zu of %zu tunnels up in %.1f s\n", up_, Count(), connectSeconds_);
    if (failed_ > 0) return Finish();
    StartTraffic();
  }

  // Repeated calls do nothing. connecting_ drops only if the tunnel was still in its handshake.
  // Closing the sockets ends its pending operations, and their handlers then see Failed and
  // return.
  void Fail(Tunnel& t, const std::string& reason) {
    if (t.stage == Stage::Failed) return;
    if (Connecting(t.stage)) --connecting_;
    t.stage = Stage::Failed;
    ++failed_;
    if (failed_ <= kToldFailures)
      std::fprintf(stderr, "relay_load: tunnel %zu failed: %s\n", t.index + 1, reason.c_str());
    asio::error_code ignored;
    t.client.close(ignored);
    t.device.close(ignored);
    // Before the flow, the freed slot goes to the next tunnel and the connect phase may now be
    // complete. Afterwards a failure only counts in Report.
    if (!trafficStarted_) {
      StartMoreTunnels();
      ConnectPhaseCheck();
    }
  }

  // --- The two peers of a tunnel -----------------------------------------------------------------

  void Send(Tunnel& t, tcp::socket& socket, Outbox& box, std::string_view bytes) {
    // While a write is under way, new bytes queue behind it and leave together in the next write.
    box.pending.append(bytes);
    if (!box.busy) Flush(t, socket, box);
  }

  void Flush(Tunnel& t, tcp::socket& socket, Outbox& box) {
    if (box.pending.empty()) {
      box.busy = false;
      return;
    }
    box.busy = true;
    // After the swap, pending holds the previous writing bytes, which are cleared; the buffer
    // handed to async_write is not touched by later Sends.
    box.writing.swap(box.pending);
    box.pending.clear();
    // Each completion calls Flush again, so writes on one socket are chained one at a time and
    // keep their order. The captured references stay valid because each Tunnel lives as long as
    // LoadRun.
    asio::async_write(socket, asio::buffer(box.writing), [this, &t, &socket, &box](asio::error_code ec, size_t) {
      if (t.stage == Stage::Failed) return;
      if (ec) return Fail(t, (&socket == &t.client ? "client write: " : "device write: ") + ec.message());
      Flush(t, socket, box);
    });
  }

  // Encodes with the session key from the hello and counts as a client write for the keep-alive
  // clock.
  void SendClient(Tunnel& t, uint8_t type, const orv::ByteString& payload) {
    Send(t, t.client, t.clientOut, orv::EncodeRelayMessage(type, payload, t.sessionKey));
    t.lastClientWrite = Clock::now();
  }
  void SendDevice(Tunnel& t, std::string_view bytes) { Send(t, t.device, t.deviceOut, bytes); }

  // The device receives the raw stream; it goes straight to the checker, and the read re-arms
  // until an error or failure.
  void ReadDevice(Tunnel& t) {
    t.device.async_read_some(asio::buffer(t.deviceChunk), [this, &t](asio::error_code ec, size_t n) {
      if (t.stage == Stage::Failed) return;
      if (ec) return Fail(t, "device connection closed: " + ec.message());
      t.atDevice.Take(t.deviceChunk.data(), n);
      ReadDevice(t);
    });
  }

  // Reading stops for good once TakeClientMessages reports a failed tunnel.
  void ReadClient(Tunnel& t) {
    t.client.async_read_some(asio::buffer(t.clientChunk), [this, &t](asio::error_code ec, size_t n) {
      if (t.stage == Stage::Failed) return;
      if (ec) return Fail(t, "client connection closed: " + ec.message());
      t.clientIn.append(t.clientChunk.data(), n);
      if (!TakeClientMessages(t)) return;
      ReadClient(t);
    });
  }

  // Every whole message in the client's buffer; false once the tunnel failed.
  bool TakeClientMessages(Tunnel& t) {
    for (;;) {
      const std::string_view rest = std::string_view(t.clientIn).substr(t.clientInAt);
      size_t length = 0;
      // length is set to the size of the first whole message when one is complete.
      const orv::ScanResult scan = orv::ScanRelayMessage(rest, length);
      if (scan == orv::ScanResult::Oversize) return Fail(t, "a message of more than 65535 bytes"), false;
      if (scan == orv::ScanResult::Incomplete) break;
      uint8_t type = 0;
      orv::ByteString payload;
      try {
        // In the Hello stage the service's message is deciphered with the initial key; every later
        // one uses the session key taken from the hello.
        orv::DecodeRelayMessage(rest.substr(0, length), t.stage == Stage::Hello ? options_.initialKey : t.sessionKey,
                                type, payload);
      } catch (const std::exception& e) {
        return Fail(t, std::string("undecipherable message: ") + e.what()), false;
      }
      // The offset moves past the message before it is handled.
      t.clientInAt += length;
      OnClientMessage(t, type, payload);
      // Handling may have failed the tunnel and closed its sockets.
      if (t.stage == Stage::Failed) return false;
    }
    // When everything is parsed the buffer is emptied. Otherwise the parsed prefix is erased only
    // past 64 KiB, so a waiting partial message does not let the buffer grow without bound.
    if (t.clientInAt == t.clientIn.size()) {
      t.clientIn.clear();
      t.clientInAt = 0;
    } else if (t.clientInAt > 65536) {
      t.clientIn.erase(0, t.clientInAt);
      t.clientInAt = 0;
    }
    return true;
  }

  // Dispatches on stage and type: the hello, then the authorization reply, then data messages
  // (device bytes and datasource status).
  void OnClientMessage(Tunnel& t, uint8_t type, const orv::ByteString& payload) {
    const std::string_view bytes(payload);
    if (t.stage == Stage::Hello) {
      // The first message must be a control hello at least kHelloLength long.
      if (type != orv::kRelayControlMessage || bytes.size() < orv::kHelloLength ||
          static_cast<uint8_t>(bytes[0]) != orv::kControlHello)
        return Fail(t, "the first message is not a hello");
      const orv::ByteString challenge(bytes.substr(orv::kHelloChallengeAt, orv::kHelloChallengeLength));
      t.sessionKey = orv::ByteString(bytes.substr(orv::kHelloSessionKeyAt, orv::kHelloSessionKeyLength));
      // The reply carries the ModbusCrc16 of the hello's challenge, the tunnel's key and the
      // driver's version.
      const uint16_t crc = orv::ModbusCrc16(reinterpret_cast<const uint8_t*>(challenge.data()), challenge.size());
      SendClient(t, orv::kRelayControlMessage, orv::BuildAuthorizationRequest(crc, t.line.key, version_));
      t.stage = Stage::Authorizing;
      return;
    }
    // While Authorizing, other control messages are ignored, as are control messages in any later
    // stage.
    if (type == orv::kRelayControlMessage) {
      if (t.stage != Stage::Authorizing || bytes.size() < 2 ||
          static_cast<uint8_t>(bytes[0]) != orv::kControlAuthorizationReply)
        return;
      const auto verdict = static_cast<uint8_t>(bytes[1]);
      // Any verdict other than accepted fails the tunnel, and its number is printed.
      if (verdict != orv::kAuthorizationAccepted) return Fail(t, "refused, verdict " + std::to_string(verdict));
      // An accepted reply carrying the redirect marker in its third byte also fails the tunnel.
      if (bytes.size() > 2 && static_cast<uint8_t>(bytes[2]) == orv::kReplyRedirect) return Fail(t, "redirected");
      t.stage = Stage::WaitingSource;
      return;
    }
    if (type != orv::kRelayDataMessage || bytes.size() < orv::kDataMarkerLength) return;  // keep-alives
    // The rest of the payload is what the device wrote, checked against the device-to-client
    // stream.
    if (bytes.substr(0, 2) == orv::kDataBytesPrefix) {
      t.atClient.Take(bytes.data() + 2, bytes.size() - 2);
      return;
    }
    if (bytes.substr(0, 2) != orv::kDataSettingsPrefix) return;
    // The datasource status: web parameters, connected, channel state, close reason, extended text.
    size_t at = orv::kDataMarkerLength;
    try {
      orv::ReadShortString(bytes, at);
    } catch (const std::exception&) {
      return Fail(t, "malformed datasource status");
    }
    if (bytes.size() < at + 3) return Fail(t, "malformed datasource status");
    // Connected needs both a nonzero flag and the channel state kDcsConnected.
    const bool connected = bytes[at] != 0 && static_cast<uint8_t>(bytes[at + 1]) == kDcsConnected;
    // Only WaitingSource moves to Up; a connected report while Up changes nothing.
    if (t.stage == Stage::WaitingSource && connected) return TunnelUp(t);
    if (t.stage == Stage::Up && !connected)
      Fail(t, "datasource no longer connected (state " + std::to_string(static_cast<uint8_t>(bytes[at + 1])) +
                  ", reason " + std::to_string(static_cast<uint8_t>(bytes[at + 2])) + ")");
  }

  // --- The flow: every tunnel writes on its own phase of the period, both ways ------------------

  void StartTraffic() {
    // Spreads the tunnels over up to 25 buckets, each writing on its own tick within the period.
    // With 4 writes a second the period is 250 ms; 100 tunnels give 25 buckets and a 10 ms tick,
    // bucket k writing k * 10 ms into each period.
    trafficStarted_ = true;
    const auto period = std::chrono::nanoseconds(1'000'000'000 / options_.writesPerSecond);
    buckets_ = std::max<size_t>(1, std::min<size_t>(Count(), 25));
    tick_ = period / static_cast<int64_t>(buckets_);
    // Writes per stream over warmup plus the measured window: (2 + 30) * 4 = 128, and never fewer
    // than 1.
    totalWrites_ = std::max<uint64_t>(
        1, static_cast<uint64_t>(std::llround((options_.warmup + options_.seconds) * options_.writesPerSecond)));
    // Bytes per stream, equal to the sum of WriteSize over all writes since its terms telescope:
    // 1024 * 128 / 4 = 32768.
    perStream_ = options_.rate * totalWrites_ / options_.writesPerSecond;
    t0_ = Clock::now() + std::chrono::milliseconds(100);
    tickTimer_.expires_at(t0_);
    tickTimer_.async_wait([this](asio::error_code ec) {
      if (!ec) Tick();
    });
    // The measured window begins warmup seconds after t0_ and lasts seconds; relay and driver
    // processor time are sampled at both ends.
    const auto windowStart = t0_ + Span(options_.warmup);
    const auto windowEnd = windowStart + Span(options_.seconds);
    windowStartTimer_.expires_at(windowStart);
    windowStartTimer_.async_wait([this](asio::error_code ec) {
      if (ec) return;
      windowStarted_ = Clock::now();
      // Without a pid, a default sample with ok false, which Report prints as "-".
      relayBefore_ = options_.relayPid ? SampleProcess(options_.relayPid) : ProcessSample{};
      ownCpuBefore_ = OwnCpuSeconds();
    });
    windowEndTimer_.expires_at(windowEnd);
    windowEndTimer_.async_wait([this](asio::error_code ec) {
      if (ec) return;
      windowSeconds_ = Seconds(Clock::now() - windowStarted_);
      relayAfter_ = options_.relayPid ? SampleProcess(options_.relayPid) : ProcessSample{};
      ownCpu_ = OwnCpuSeconds() - ownCpuBefore_;
      windowDone_ = true;
    });
  }

  // A difference of floors, so the writes of each second add up to exactly rate. With rate 1025
  // and 4 writes a second, writes 0 to 3 carry 256, 256, 256 and 257 bytes.
  uint64_t WriteSize(uint64_t write) const {
    const uint64_t w = options_.writesPerSecond;
    return options_.rate * (write + 1) / w - options_.rate * write / w;
  }

  // Tick number ticks_ stands for write ticks_ / buckets_ of bucket ticks_ % buckets_; the tunnels
  // of a bucket are those whose index is congruent to it modulo buckets_.
  void Tick() {
    // The due time comes from t0_ rather than the previous wakeup, so lateness does not pile up as
    // drift; maxLate_ keeps the worst lag for exit code 3.
    const auto due = t0_ + tick_ * static_cast<int64_t>(ticks_);
    maxLate_ = std::max(maxLate_, Clock::now() - due);
    const uint64_t write = ticks_ / buckets_;
    const uint64_t size = WriteSize(write);
    // One size for every tunnel of this tick; the buffer is refilled for each direction.
    std::string bytes(size, '\0');
    for (size_t i = ticks_ % buckets_; i < Count(); i += buckets_) {
      Tunnel& t = *tunnels_[i];
      if (t.stage != Stage::Up) continue;
      // The pattern continues at the bytes already sent, so each stream stays contiguous across
      // writes.
      FillPattern(Mix(2 * i + 1), t.sentToDevice, bytes.data(), size);
      SendClient(t, orv::kRelayDataMessage, orv::DataPayload(bytes));
      t.sentToDevice += size;
      if (t.stage != Stage::Up) continue;
      FillPattern(Mix(2 * i + 2), t.sentToClient, bytes.data(), size);
      SendDevice(t, bytes);
      t.sentToClient += size;
    }
    // After the last bucket of the last write, the drain begins.
    if (++ticks_ == totalWrites_ * buckets_) {
      drainUntil_ = Clock::now() + Span(options_.drain);
      return Drain();
    }
    // The next tick is set at an absolute time; a tick already overdue fires at once, letting the
    // driver catch up.
    tickTimer_.expires_at(t0_ + tick_ * static_cast<int64_t>(ticks_));
    tickTimer_.async_wait([this](asio::error_code ec) {
      if (!ec) Tick();
    });
  }

  // After the last write: until every byte arrived (or a tunnel failed) or the drain time ran out.
  void Drain() {
    // Settled needs the window's end sample, and every tunnel not failed must have received all it
    // was sent both ways. Polls every 20 ms until drainUntil_.
    bool settled = windowDone_;
    for (const auto& t : tunnels_)
      if (settled && t->stage != Stage::Failed &&
          (t->atDevice.Received() < t->sentToDevice || t->atClient.Received() < t->sentToClient))
        settled = false;
    // Either way the run ends; Report finds any shortfall.
    if (settled || Clock::now() >= drainUntil_) return Finish();
    // tickTimer_ is reused, since the ticks are over.
    tickTimer_.expires_after(std::chrono::milliseconds(20));
    tickTimer_.async_wait([this](asio::error_code ec) {
      if (!ec) Drain();
    });
  }

  // Once a second: handshake deadlines, the clients' keep-alives, the most bytes under way.
  void Stats() {
    // Runs once a second from Run on, so the handshake deadlines are also checked before the flow
    // starts.
    const auto now = Clock::now();
    const auto connectLimit = Span(options_.connectTimeout);
    uint64_t underWay = 0;
    for (const auto& p : tunnels_) {
      Tunnel& t = *p;
      // The limit counts from StartTunnel, covering both connects and the whole handshake.
      if (Connecting(t.stage) && now - t.started > connectLimit) {
        Fail(t, t.stage == Stage::WaitingSource ? "authorized, but the datasource was never reported connected"
                                                : "no authorization within the connect timeout");
        continue;
      }
      if ((t.stage == Stage::Up || t.stage == Stage::WaitingSource) && now - t.lastClientWrite > kClientKeepAlive)
        SendClient(t, orv::kRelayKeepAliveMessage, {});
      // Bytes sent but not yet received, over Up tunnels; the min keeps an unsigned difference
      // from wrapping if more arrived than was sent.
      if (t.stage == Stage::Up)
        underWay += (t.sentToDevice - std::min(t.sentToDevice, t.atDevice.Received())) +
                    (t.sentToClient - std::min(t.sentToClient, t.atClient.Received()));
    }
    // The peak over the samples, reported as max_under_way.
    maxUnderWay_ = std::max(maxUnderWay_, underWay);
    statsTimer_.expires_after(std::chrono::seconds(1));
    statsTimer_.async_wait([this](asio::error_code ec) {
      if (!ec) Stats();
    });
  }

  void Finish() {
    finished_ = true;
    // stop makes io_.run return in Run without running the handlers still pending; Report then
    // reads the state as it stands.
    io_.stop();
  }

  // Each direction of each tunnel counts as broken (a byte differs) or, for a tunnel not failed,
  // short. Only the first five are told on stderr.
  int Report() {
    uint64_t sentToDevice = 0, sentToClient = 0, atDevice = 0, atClient = 0;
    size_t broken = 0, short_ = 0;
    int told = 0;
    for (const auto& t : tunnels_) {
      sentToDevice += t->sentToDevice;
      sentToClient += t->sentToClient;
      atDevice += t->atDevice.Received();
      atClient += t->atClient.Received();
      for (const auto* check : {&t->atDevice, &t->atClient}) {
        const bool toDevice = check == &t->atDevice;
        const uint64_t sent = toDevice ? t->sentToDevice : t->sentToClient;
        if (check->Broken()) {
          ++broken;
          if (told++ < kToldFailures)
            std::fprintf(stderr, "relay_load: tunnel %zu, to the %s: byte %" PRIu64 " differs from what was sent\n",
                         t->index + 1, toDevice ? "device" : "client", check->BrokenAt());
        } else if (check->Received() != sent && t->stage != Stage::Failed) {
          ++short_;
          if (told++ < kToldFailures)
            std::fprintf(stderr, "relay_load: tunnel %zu, to the %s: %" PRIu64 " of %" PRIu64 " bytes arrived\n",
                         t->index + 1, toDevice ? "device" : "client", check->Received(), sent);
        }
      }
    }
    // The expected total per direction covers all tunnels, so a failed tunnel also leaves the
    // totals short.
    const uint64_t expected = trafficStarted_ ? perStream_ * Count() : 0;
    const bool behind = maxLate_ > kBehindLimit;
    const bool complete = trafficStarted_ && windowDone_ && failed_ == 0 && broken == 0 && short_ == 0 &&
                          sentToDevice == expected && sentToClient == expected && atDevice == expected &&
                          atClient == expected;
    // not-up overrides the rest; otherwise lost when incomplete, behind when late, else ok. Exit 1
    // covers not-up and lost, 3 behind, 0 ok.
    const char* result = !complete ? "lost" : behind ? "behind" : "ok";
    if (!trafficStarted_) result = "not-up";

    // Prints a figure with two decimals, or "-" when it is not known.
    auto figure = [](bool known, double value) {
      char text[32];
      std::snprintf(text, sizeof text, "%.2f", value);
      return known ? std::string(text) : std::string("-");
    };
    // Relay figures need a pid, both samples read and a nonzero window. The percentage is
    // processor seconds over window seconds: 3 s over 30 s prints 10.00.
    const bool relayKnown = options_.relayPid && relayBefore_.ok && relayAfter_.ok && windowSeconds_ > 0;
    const double relayCpu = relayAfter_.cpuSeconds - relayBefore_.cpuSeconds;
    std::printf("tunnels=%zu rate=%" PRIu64
                " seconds=%.0f up=%zu connect_s=%.1f "
                "to_device=%" PRIu64 "/%" PRIu64 " to_client=%" PRIu64 "/%" PRIu64
                " errors=%zu "
                "relay_cpu_s=%s relay_cpu_pct=%s relay_rss_mb=%s relay_peak_rss_mb=%s driver_cpu_pct=%s "
                "driver_late_ms=%.0f max_under_way=%" PRIu64 " result=%s\n",
                Count(), options_.rate, options_.seconds, up_, connectSeconds_, atDevice, expected, atClient, expected,
                failed_ + broken + short_, figure(relayKnown, relayCpu).c_str(),
                figure(relayKnown, relayKnown ? 100.0 * relayCpu / windowSeconds_ : 0).c_str(),
                figure(relayKnown, relayAfter_.rssMb).c_str(), figure(relayKnown, relayAfter_.peakRssMb).c_str(),
                figure(windowSeconds_ > 0, windowSeconds_ > 0 ? 100.0 * ownCpu_ / windowSeconds_ : 0).c_str(),
                std::chrono::duration<double, std::milli>(maxLate_).count(), maxUnderWay_, result);
    std::fflush(stdout);
    if (!complete) return 1;
    return behind ? 3 : 0;
  }

  Options options_;
  std::string version_;
  asio::io_context io_;
  std::vector<std::unique_ptr<Tunnel>> tunnels_;
  asio::steady_timer tickTimer_, statsTimer_, windowStartTimer_, windowEndTimer_;

  Clock::time_point started_;
  size_t nextToStart_ = 0, connecting_ = 0, up_ = 0, failed_ = 0;
  double connectSeconds_ = 0;

  bool trafficStarted_ = false, windowDone_ = false, finished_ = false;
  Clock::time_point t0_, drainUntil_, windowStarted_;
  Clock::duration tick_{}, maxLate_{};
  size_t buckets_ = 1;
  uint64_t ticks_ = 0, totalWrites_ = 0, perStream_ = 0, maxUnderWay_ = 0;

  ProcessSample relayBefore_, relayAfter_;
  double ownCpuBefore_ = 0, ownCpu_ = 0, windowSeconds_ = 0;
};

// Prints the problem and the usage on stderr; 2 is the bad-command-line exit code.
int Usage(const std::string& problem) {
  std::fprintf(stderr,
               "relay_load: %s\n"
               "usage: relay_load --clients-port P --devices-port P --keys FILE --initial-key HEX32\n"
               "                  [--rate BYTES_PER_S] [--seconds S] [--warmup S] [--writes-per-second N]\n"
               "                  [--relay-pid PID] [--connect-parallel N] [--connect-timeout S] [--drain S]\n",
               problem.c_str());
  return 2;
}

std::optional<unsigned long long> WholeNumber(std::string_view text, unsigned long long max) {
  // Digits only, no sign or spaces; at most 19 digits keeps stoull from overflowing 64 bits.
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  const unsigned long long value = std::stoull(std::string(text));
  if (value > max) return std::nullopt;
  return value;
}

std::optional<double> Duration(std::string_view text) {
  try {
    size_t used = 0;
    const double value = std::stod(std::string(text), &used);
    // The whole text must parse. !(value >= 0) also turns away NaN, and stod throws on text
    // without a number.
    if (used != text.size() || !(value >= 0) || value > 86400) return std::nullopt;
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Lines "IDENTITY KEY [PORT]"; blank lines and lines that begin with '#' are skipped.
std::optional<std::string> ReadKeys(const std::string& path, std::vector<TunnelLine>& tunnels) {
  std::ifstream file(path);
  if (!file) return "cannot read the keys file " + path;
  std::string text;
  for (size_t number = 1; std::getline(file, text); ++number) {
    std::istringstream fields(text);
    TunnelLine line;
    std::string port, extra;
    // A blank line fails the first >>, and a successful >> leaves a nonempty identity, so
    // identity[0] exists.
    if (!(fields >> line.identity) || line.identity[0] == '#') continue;
    const std::string where = path + ":" + std::to_string(number) + ": ";
    if (!(fields >> line.key)) return where + "no key after the identity";
    if (fields >> port) {
      const auto value = WholeNumber(port, 65535);
      // Port 0 is refused, since 0 in TunnelLine means the shared port.
      if (!value || *value == 0) return where + "not a port: " + port;
      line.devicePort = static_cast<uint16_t>(*value);
    }
    if (fields >> extra) return where + "more than IDENTITY KEY [PORT]";
    if (!orv::ValidDeviceIdentity(line.identity)) return where + "not a device identity";
    tunnels.push_back(std::move(line));
  }
  if (tunnels.empty()) return "no tunnels in " + path;
  return std::nullopt;
}

}  // namespace

// Options come as pairs, each with a value; any bad or unknown one ends with Usage and exit 2.
int main(int argc, char** argv) {
  Options options;
  std::string keysPath;
  bool initialKeySet = false;
  for (int i = 1; i < argc; i += 2) {
    const std::string_view option = argv[i];
    if (i + 1 >= argc) return Usage("no value after " + std::string(option));
    const std::string_view value = argv[i + 1];
    auto port = [&](uint16_t& into) {
      const auto n = WholeNumber(value, 65535);
      if (!n || *n == 0) return false;
      into = static_cast<uint16_t>(*n);
      return true;
    };
    auto seconds = [&](double& into) {
      const auto d = Duration(value);
      if (!d) return false;
      into = *d;
      return true;
    };
    bool ok = true;
    if (option == "--clients-port") {
      ok = port(options.clientsPort);
    } else if (option == "--devices-port") {
      ok = port(options.devicesPort);
    } else if (option == "--keys") {
      keysPath = value;
    } else if (option == "--initial-key") {
      try {
        options.initialKey = orv::ParseHex(value);
      } catch (const std::exception&) {
        ok = false;
      }
      // The initial key must be exactly 16 bytes.
      ok = ok && options.initialKey.size() == 16;
      initialKeySet = ok;
    } else if (option == "--rate") {
      const auto n = WholeNumber(value, 1ULL << 30);
      ok = n && *n > 0;
      if (ok) options.rate = *n;
    } else if (option == "--writes-per-second") {
      const auto n = WholeNumber(value, 1000);
      ok = n && *n > 0;
      if (ok) options.writesPerSecond = static_cast<unsigned>(*n);
    } else if (option == "--connect-parallel") {
      const auto n = WholeNumber(value, 100000);
      ok = n && *n > 0;
      if (ok) options.connectParallel = *n;
    } else if (option == "--relay-pid") {
      const auto n = WholeNumber(value, 1ULL << 31);
      ok = n && *n > 0;
      if (ok) options.relayPid = static_cast<long>(*n);
    } else if (option == "--seconds") {
      // seconds and connect timeout must be above 0; warmup and drain may be 0.
      ok = seconds(options.seconds) && options.seconds > 0;
    } else if (option == "--warmup") {
      ok = seconds(options.warmup);
    } else if (option == "--drain") {
      ok = seconds(options.drain);
    } else if (option == "--connect-timeout") {
      ok = seconds(options.connectTimeout) && options.connectTimeout > 0;
    } else {
      return Usage("unknown option " + std::string(option));
    }
    if (!ok) return Usage("bad value for " + std::string(option) + ": " + std::string(value));
  }
  // --devices-port is checked below, and only when a line has no port of its own.
  if (!options.clientsPort || keysPath.empty() || !initialKeySet)
    return Usage("--clients-port, --keys and --initial-key are needed");
  if (const auto problem = ReadKeys(keysPath, options.tunnels)) return Usage(*problem);
  for (const auto& line : options.tunnels)
    if (!line.devicePort && !options.devicesPort) return Usage("--devices-port is needed");
  // With rate at least writes per second, each WriteSize is at least rate / writesPerSecond
  // rounded down, so no write is empty.
  if (options.rate < options.writesPerSecond) return Usage("--rate below --writes-per-second");

  // Two sockets a tunnel, besides a few of our own.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  // Raises the soft open-file limit to the hard limit.
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  // Two sockets a tunnel plus 32 of our own; an unlimited limit needs no check.
  const rlim_t needed = 2 * options.tunnels.size() + 32;
  if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < needed) {
    std::fprintf(stderr, "relay_load: %zu tunnels need %llu open files, the limit is %llu\n", options.tunnels.size(),
                 static_cast<unsigned long long>(needed), static_cast<unsigned long long>(files.rlim_cur));
    return 2;
  }
  // The relay process must be readable before the run, not only at the window's end.
  if (options.relayPid && !SampleProcess(options.relayPid).ok) {
    std::fprintf(stderr, "relay_load: no process %ld to sample\n", options.relayPid);
    return 2;
  }

  LoadRun run(std::move(options));
  return run.Run();
}
