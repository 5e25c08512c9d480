/*
 * Runs the agent on an asio io_context: a TCP link to the relay that is retried after a delay, and
 * a serial port that is reopened after a delay, with bytes carried between them as device frames.
 * Each async handler captures a link number or a port generation and does nothing once that has
 * changed; this is how EndLink, ClosePort and Stop cancel their pending work. Serial reads become
 * data frames queued for the relay. Relay frames are scanned: data goes to the port's queue, and a
 * settings frame waits until that queue is empty. Each side stops reading while the other side's
 * outgoing queue is above kAgentQueueHigh and resumes below kAgentQueueLow. Bytes with nowhere to
 * go are dropped and counted.
 */
#include "device-agent/device_agent.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

#include "device-agent/line_settings_text.h"
#include "relay/device_link.h"

namespace orv {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// One read from either side; a serial read becomes one data frame.
constexpr size_t kRelayReadSize = 16 * 1024;
constexpr size_t kSerialReadSize = 4 * 1024;
// Bytes handed to the port per write, so the queue drains (and the relay is read again) in steps.
constexpr size_t kSerialWriteSize = 4 * 1024;

std::string Seconds(std::chrono::milliseconds span) {
  const auto ms = span.count();
  // Whole seconds print as seconds and anything else as milliseconds: 5000 gives "5 s" and 1500
  // gives "1500 ms".
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

void RaisePeak(std::atomic<size_t>& peak, size_t value) {
  size_t seen = peak.load(std::memory_order_relaxed);
  // A failed compare_exchange_weak reloads `seen`, so the loop ends once the stored peak is at
  // least `value`, even when another thread raised it.
  while (value > seen && !peak.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

}  // namespace

class DeviceAgent::Impl {
 public:
  Impl(asio::io_context& io, DeviceAgentOptions options, std::unique_ptr<LinePort> port, DeviceAgentCounters& counters)
      : options_(std::move(options)),
        port_(std::move(port)),
        counters_(counters),
        resolver_(io),
        socket_(io),
        reconnectTimer_(io),
        connectTimer_(io),
        keepAliveTimer_(io),
        silenceTimer_(io),
        serial_(io),
        reopenTimer_(io),
        line_(options_.line),
        relayName_(RelayName()) {
    // With no log function given, lines go to stderr and each one is flushed at once.
    if (!options_.log)
      options_.log = [](std::string_view line) {
        std::string text(line);
        text += '\n';
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
      };
  }

  // The port owns the descriptor: asio must not close it too.
  ~Impl() {
    if (serial_.is_open()) serial_.release();
  }

  void Start() {
    Log("starting: serial port " + options_.serialPort + ", relay " + relayName_ + ", identity " + options_.identity);
    OpenPort();
    Connect();
  }

  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    // Raising the link number makes every pending relay handler return early, including those that
    // the cancellations below wake with an error.
    ++link_;
    asio::error_code ignored;
    resolver_.cancel();
    socket_.close(ignored);
    for (asio::steady_timer* timer :
         {&reconnectTimer_, &connectTimer_, &keepAliveTimer_, &silenceTimer_, &reopenTimer_})
      timer->cancel();
    // ClosePort raises the port generation, so pending serial handlers do nothing. Bytes still
    // queued for the port are counted as dropped and logged next.
    ClosePort();
    LogDroppedForPort();
    Log("stopped");
  }

 private:
  // ---- the relay connection

  std::string RelayName() const {
    // A colon in the host marks an IPv6 address, which is shown in brackets: "::1" with port 7000
    // gives "[::1]:7000".
    const bool v6 = options_.relayHost.find(':') != std::string::npos;
    return (v6 ? "[" + options_.relayHost + "]" : options_.relayHost) + ":" + std::to_string(options_.relayPort);
  }

  void Connect() {
    if (stopped_) return;
    // The new number orphans every handler of an earlier attempt or connection.
    const uint64_t link = ++link_;
    ++counters_.connectAttempts;
    // One limit covers resolving and connecting together; Connected cancels it.
    connectTimer_.expires_after(options_.timings.connectTimeLimit);
    connectTimer_.async_wait([this, link](asio::error_code ec) {
      if (ec || link != link_) return;
      EndLink("no answer within " + Seconds(options_.timings.connectTimeLimit), false);
    });
    resolver_.async_resolve(options_.relayHost, std::to_string(options_.relayPort),
                            [this, link](asio::error_code ec, const tcp::resolver::results_type& found) {
                              if (link != link_) return;
                              if (ec)
                                return EndLink("cannot resolve " + options_.relayHost + ": " + ec.message(), false);
                              ConnectTo(found);
                            });
  }

  void ConnectTo(const tcp::resolver::results_type& found) {
    // The number is not raised here: the connect belongs to the attempt Connect numbered.
    const uint64_t link = link_;
    asio::async_connect(socket_, found, [this, link](asio::error_code ec, const tcp::endpoint& where) {
      if (link != link_) return;
      if (ec) return EndLink(ec.message(), false);
      Connected(where);
    });
  }

  void Connected(const tcp::endpoint& where) {
    connectTimer_.cancel();
    connected_ = true;
    ++counters_.connections;
    lastConnectProblem_.clear();
    asio::error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);  // serial bytes are few and want to go at once
    Log("connected to relay " + relayName_ + " (" + where.address().to_string() + ")");
    if (droppedForRelay_ > 0) {
      Log(std::to_string(droppedForRelay_) +
          " bytes from the serial port were dropped while the relay was not connected");
      droppedForRelay_ = 0;
    }
    // EndLink emptied relayOut_, so the hello is the first thing the new connection sends. The
    // write handler logs the identity once that first write completes.
    helloWritten_ = false;
    QueueRelay(DeviceAgentHello(options_.identity));
    // Silence is timed from the moment of connecting, not from the last connection's traffic.
    heardAt_ = Clock::now();
    WatchSilence(options_.timings.relaySilenceLimit);
    SendKeepAlives();
    ReadRelay();
    // Serial reading may have been paused by a full relay queue. It starts again here, and its
    // bytes are now queued instead of dropped.
    ResumeSerialRead();
  }

  // Ends the connection or the attempt at one, and connects again after the reconnect delay.
  void EndLink(const std::string& reason, bool wasConnected) {
    // Everything belonging to the old link is discarded, including unsent frames and any partial
    // frame received, so the next connection starts clean with its hello.
    ++link_;
    asio::error_code ignored;
    resolver_.cancel();
    socket_.close(ignored);
    connectTimer_.cancel();
    keepAliveTimer_.cancel();
    silenceTimer_.cancel();
    connected_ = false;
    relayReading_ = false;
    relayReadPaused_ = false;
    holdForDrain_ = false;
    relayWaited_ = false;
    relayWriteBusy_ = false;
    relayIn_.clear();
    relayOut_.clear();
    relayWriting_.clear();
    const std::string again = Seconds(options_.timings.reconnectDelay);
    if (wasConnected) {
      Log("relay connection lost: " + reason + "; reconnecting every " + again);
    } else if (reason != lastConnectProblem_) {
      // Said once per cause: a relay that stays away must not fill the log.
      Log("cannot connect to relay " + relayName_ + ": " + reason + "; trying again every " + again);
    }
    // Kept even after a lost connection, so a first failed reconnect with the same reason is not
    // logged a second time; Connected clears it.
    lastConnectProblem_ = reason;
    ResumeSerialRead();  // bytes from the port are dropped, and counted, until the relay is back
    // After Stop no reconnect is scheduled.
    if (stopped_) return;
    const uint64_t link = link_;
    reconnectTimer_.expires_after(options_.timings.reconnectDelay);
    reconnectTimer_.async_wait([this, link](asio::error_code ec) {
      if (ec || link != link_) return;
      Connect();
    });
  }

  void WatchSilence(std::chrono::milliseconds after) {
    const uint64_t link = link_;
    silenceTimer_.expires_after(after);
    silenceTimer_.async_wait([this, link](asio::error_code ec) {
      if (ec || link != link_) return;
      const auto limit = options_.timings.relaySilenceLimit;
      // While the relay is not read (its bytes wait for the port) its silence does not count.
      if (relayReadPaused_ || holdForDrain_) return WatchSilence(limit);
      const auto quiet = Clock::now() - heardAt_;
      if (quiet >= limit) return EndLink("nothing from the relay for " + Seconds(limit), true);
      // Waits only the time left, plus 1 ms so that the next check falls past the limit: with a 30
      // s limit and 12 s of quiet, the next check comes in 18001 ms.
      WatchSilence(std::chrono::duration_cast<std::chrono::milliseconds>(limit - quiet) + std::chrono::milliseconds(1));
    });
  }

  void SendKeepAlives() {
    const uint64_t link = link_;
    keepAliveTimer_.expires_after(options_.timings.keepAliveInterval);
    keepAliveTimer_.async_wait([this, link](asio::error_code ec) {
      if (ec || link != link_) return;
      // Keep-alives go through the same queue as data, so they never land inside another frame.
      QueueRelay(EncodeDeviceFrame(DeviceFrameKind::KeepAlive, {}));
      SendKeepAlives();
    });
  }

  // Includes the bytes of the write in flight.
  size_t RelayQueued() const { return relayOut_.size() + relayWriting_.size(); }

  void QueueRelay(std::string_view bytes) {
    relayOut_.append(bytes);
    RaisePeak(counters_.relayQueuePeak, RelayQueued());
    WriteRelay();
  }

  void WriteRelay() {
    if (!connected_ || relayWriteBusy_ || relayOut_.empty()) return;
    // The swap hands everything queued to one write, and new frames gather in relayOut_ meanwhile.
    // relayWriting_ must not change until the handler runs, because the buffer points into it.
    relayWriting_.swap(relayOut_);
    relayWriteBusy_ = true;
    const uint64_t link = link_;
    asio::async_write(socket_, asio::buffer(relayWriting_), [this, link](asio::error_code ec, size_t) {
      if (link != link_) return;
      relayWriteBusy_ = false;
      if (ec) return EndLink(ec.message(), true);
      relayWriting_.clear();
      if (!helloWritten_) {
        helloWritten_ = true;
        Log("identified as " + options_.identity);
      }
      WriteRelay();
      // Serial reading resumes only below the low mark, so it does not toggle on and off around a
      // single level.
      if (serialReadPaused_ && RelayQueued() < kAgentQueueLow) ResumeSerialRead();
    });
  }

  void ReadRelay() {
    if (!connected_ || relayReading_) return;
    if (relayReadPaused_ || holdForDrain_) {
      // Recorded so that the next read restarts the silence clock.
      relayWaited_ = true;
      return;
    }
    // The relay's silence counts again from here: while it waited on the port, nobody listened.
    if (std::exchange(relayWaited_, false)) heardAt_ = Clock::now();
    relayReading_ = true;
    const uint64_t link = link_;
    socket_.async_read_some(asio::buffer(relayBuffer_), [this, link](asio::error_code ec, size_t size) {
      if (link != link_) return;
      relayReading_ = false;
      if (ec == asio::error::eof) return EndLink("the relay closed the connection", true);
      if (ec) return EndLink(ec.message(), true);
      // Any bytes count as hearing from the relay, keep-alives included.
      heardAt_ = Clock::now();
      relayIn_.append(relayBuffer_.data(), size);
      ProcessRelayInput();
    });
  }

  // Takes the whole frames received so far, in order; a settings frame waits until the bytes before it
  // have gone to the port, so they leave at the settings they were sent with.
  void ProcessRelayInput() {
    // `used` marks the frames handled so far; the buffer is erased once after the loop rather than
    // once per frame.
    size_t used = 0;
    while (true) {
      DeviceFrame frame;
      size_t length = 0;
      const FrameScan scan = ScanDeviceFrame(std::string_view(relayIn_).substr(used), frame, length);
      if (scan == FrameScan::Invalid) return EndLink("the relay sent a frame this agent does not know", true);
      if (scan == FrameScan::Incomplete) break;
      // Say a data frame and a settings frame arrive in one read. The data goes into the port's
      // queue, the settings frame finds that queue non-empty, and the scan stops there.
      // WriteSerial's handler runs the scan again once the queue is empty.
      if (frame.kind == DeviceFrameKind::Settings && portOpen_ && SerialQueued() > 0) {
        holdForDrain_ = true;
        break;
      }
      if (frame.kind == DeviceFrameKind::Data) ToPort(frame.payload);
      if (frame.kind == DeviceFrameKind::Settings) ApplySettingsText(frame.payload);
      // Advanced only past handled frames, so a held settings frame stays at the front of
      // relayIn_.
      used += length;
    }
    relayIn_.erase(0, used);
    // Checked only after the whole batch, so the port's queue can go above the high mark by what
    // one read brought in.
    if (portOpen_ && SerialQueued() > kAgentQueueHigh) relayReadPaused_ = true;
    ReadRelay();
  }

  void ApplySettingsText(std::string_view text) {
    std::string problem;
    const std::optional<LineSettingsText> settings = ParseLineSettingsText(text, problem);
    if (!settings) {
      Log("a settings text the agent cannot read (" + problem + "): \"" + LoggableText(text) +
          "\"; the line stays as it is");
      return;
    }
    // The settings of a closed port change neither line_ nor the open port.
    if (!settings->portOpened) {
      Log("the user's program closed its port; the line stays as it is");
      return;
    }
    const std::string summary = LineSettingsSummary(settings->line);
    if (!portOpen_) {
      // Kept for the next OpenPort, which opens the port with line_.
      line_ = settings->line;
      Log("line settings " + summary + " kept for when the serial port opens");
      return;
    }
    try {
      port_->Apply(settings->line);
      // line_ changes only after Apply succeeds, so after a failure it still holds the settings
      // last applied.
      line_ = settings->line;
      ++counters_.settingsApplied;
      Log("line settings applied: " + summary);
    } catch (const LinePortError& e) {
      Log("cannot apply line settings " + summary + ": " + e.what() + "; the line stays as it is");
    }
  }

  // ---- the serial port

  void OpenPort() {
    if (stopped_ || portOpen_) return;
    try {
      port_->Open(options_.serialPort, line_);
      // asio waits on the port's descriptor, but ownership stays with the port; every path gives
      // it back with release, never close.
      serial_.assign(port_->Descriptor());
    } catch (const std::exception& e) {
      if (serial_.is_open()) serial_.release();
      port_->Close();
      const std::string problem = e.what();
      // A failure with the same text as the last one is not logged again; a successful open clears
      // it.
      if (problem != lastOpenProblem_)
        Log(problem + "; trying again every " + Seconds(options_.timings.portReopenDelay));
      lastOpenProblem_ = problem;
      return ReopenLater();
    }
    lastOpenProblem_.clear();
    portOpen_ = true;
    // The first opening logs "serial port"; later openings log "serial port reopened".
    const uint64_t opened = ++counters_.portOpens;
    Log(std::string(opened == 1 ? "serial port " : "serial port reopened: ") + options_.serialPort + " at " +
        LineSettingsSummary(line_));
    LogDroppedForPort();
    ReadSerial();
    // Reading the relay may have waited on the port that was just lost.
    ReadRelay();
  }

  void ReopenLater() {
    // Raising the generation here also orphans any reopen timer handler from an earlier attempt.
    const uint64_t port = ++portGeneration_;
    reopenTimer_.expires_after(options_.timings.portReopenDelay);
    reopenTimer_.async_wait([this, port](asio::error_code ec) {
      if (ec || port != portGeneration_) return;
      OpenPort();
    });
  }

  void ClosePort() {
    ++portGeneration_;
    if (serial_.is_open()) serial_.release();  // the port owns the descriptor; this ends our waits on it
    port_->Close();
    portOpen_ = false;
    serialReading_ = false;
    serialReadPaused_ = false;
    serialWriteBusy_ = false;
    // Unsent bytes, the write in flight included, count as dropped.
    const size_t unsent = SerialQueued();
    counters_.droppedForPort += unsent;
    droppedForPort_ += unsent;
    serialOut_.clear();
    serialWriting_.clear();
  }

  void PortLost(const std::string& reason) {
    Log("serial port lost: " + reason + "; reopening every " + Seconds(options_.timings.portReopenDelay));
    ClosePort();
    // Bytes and settings from the relay no longer wait on the port.
    relayReadPaused_ = false;
    if (holdForDrain_) {
      holdForDrain_ = false;
      // The scan resumes with the port closed, so data frames are dropped and counted by ToPort,
      // and the held settings frame is kept in line_ for the next opening.
      ProcessRelayInput();
    } else {
      ReadRelay();
    }
    if (stopped_) return;
    ReopenLater();
  }

  void LogDroppedForPort() {
    if (droppedForPort_ == 0) return;
    Log(std::to_string(droppedForPort_) + " bytes from the relay were dropped while the serial port was not open");
    droppedForPort_ = 0;
  }

  size_t SerialQueued() const { return serialOut_.size() + serialWriting_.size(); }

  void ToPort(std::string_view bytes) {
    // Counted both in the running totals and in the count logged at the next opening or at Stop.
    if (!portOpen_) {
      counters_.droppedForPort += bytes.size();
      droppedForPort_ += bytes.size();
      return;
    }
    serialOut_.append(bytes);
    RaisePeak(counters_.serialQueuePeak, SerialQueued());
    WriteSerial();
  }

  void WriteSerial() {
    if (!portOpen_ || serialWriteBusy_ || serialOut_.empty()) return;
    // At most 4 KiB per write: a 10 KiB queue goes out as 4, 4 and 2 KiB. Between writes the
    // handler can resume relay reading or a held settings frame.
    const size_t size = std::min(serialOut_.size(), kSerialWriteSize);
    serialWriting_.assign(serialOut_, 0, size);
    serialOut_.erase(0, size);
    serialWriteBusy_ = true;
    const uint64_t port = portGeneration_;
    asio::async_write(serial_, asio::buffer(serialWriting_), [this, port](asio::error_code ec, size_t) {
      if (port != portGeneration_) return;
      serialWriteBusy_ = false;
      if (ec) return PortLost(ec.message());
      serialWriting_.clear();
      // The next chunk is started before the drain checks, so SerialQueued includes it.
      WriteSerial();
      if (holdForDrain_ && SerialQueued() == 0) {
        holdForDrain_ = false;
        ProcessRelayInput();
      } else if (relayReadPaused_ && SerialQueued() < kAgentQueueLow) {
        relayReadPaused_ = false;
        ReadRelay();
      }
    });
  }

  void ResumeSerialRead() {
    serialReadPaused_ = false;
    ReadSerial();
  }

  void ReadSerial() {
    if (!portOpen_ || serialReading_ || serialReadPaused_) return;
    // With no relay connected, the port is still read, and its bytes are dropped and counted.
    if (connected_ && RelayQueued() > kAgentQueueHigh) {
      serialReadPaused_ = true;
      return;
    }
    serialReading_ = true;
    const uint64_t port = portGeneration_;
    serial_.async_read_some(asio::buffer(serialBuffer_), [this, port](asio::error_code ec, size_t size) {
      if (port != portGeneration_) return;
      serialReading_ = false;
      // A tty that hung up reads as its end; an adapter pulled out reads as an I/O error.
      if (ec == asio::error::eof) return PortLost("the port hung up");
      if (ec) return PortLost(ec.message());
      const std::string_view bytes(serialBuffer_.data(), size);
      if (connected_) {
        // Each read becomes one data frame carrying at most kSerialReadSize bytes.
        QueueRelay(EncodeDeviceFrame(DeviceFrameKind::Data, bytes));
      } else {
        counters_.droppedForRelay += size;
        droppedForRelay_ += size;
      }
      ReadSerial();
    });
  }

  void Log(const std::string& line) { options_.log(line); }

  DeviceAgentOptions options_;
  std::unique_ptr<LinePort> port_;
  DeviceAgentCounters& counters_;
  bool stopped_ = false;

  // The relay connection. Every connection and attempt has its number; handlers of older ones do nothing.
  tcp::resolver resolver_;
  tcp::socket socket_;
  asio::steady_timer reconnectTimer_;
  asio::steady_timer connectTimer_;
  asio::steady_timer keepAliveTimer_;
  asio::steady_timer silenceTimer_;
  // Raised by Connect, EndLink and Stop; each handler compares it with the number it captured.
  uint64_t link_ = 0;
  bool connected_ = false;
  bool helloWritten_ = false;
  // Time of the last bytes from the relay, or of connecting, or of reading resuming after a wait
  // on the port.
  Clock::time_point heardAt_;
  std::string lastConnectProblem_;
  std::array<char, kRelayReadSize> relayBuffer_{};
  std::string relayIn_;  // received, not yet taken: at most one unfinished frame and one read
  bool relayReading_ = false;
  bool relayReadPaused_ = false;  // the port's queue is above the high mark
  bool holdForDrain_ = false;     // a settings frame waits for the port's queue to empty
  bool relayWaited_ = false;      // reading stopped for one of the two above
  std::string relayOut_;
  std::string relayWriting_;
  bool relayWriteBusy_ = false;
  // Bytes dropped since the last connection; logged and reset when the next one is made.
  uint64_t droppedForRelay_ = 0;

  // The serial port. Each opening has its number, as the connections do.
  asio::posix::stream_descriptor serial_;
  asio::steady_timer reopenTimer_;
  // Raised by ReopenLater and ClosePort; serial handlers and the reopen timer compare it with the
  // number they captured.
  uint64_t portGeneration_ = 0;
  bool portOpen_ = false;
  LineSettings line_;  // applied now, or at the next opening
  std::string lastOpenProblem_;
  std::array<char, kSerialReadSize> serialBuffer_{};
  bool serialReading_ = false;
  bool serialReadPaused_ = false;  // the relay's queue is above the high mark
  std::string serialOut_;
  std::string serialWriting_;
  bool serialWriteBusy_ = false;
  // Bytes dropped while the port was closed; logged and reset at the next opening or at Stop.
  uint64_t droppedForPort_ = 0;

  // Declared last, so when RelayName runs in the constructor, options_ has already been filled.
  const std::string relayName_;
};

// Impl keeps a reference to this object's counters_ and updates them as it runs.
DeviceAgent::DeviceAgent(asio::io_context& io, DeviceAgentOptions options, std::unique_ptr<LinePort> port)
    : impl_(std::make_unique<Impl>(io, std::move(options), std::move(port), counters_)) {}

DeviceAgent::~DeviceAgent() = default;

void DeviceAgent::Start() { impl_->Start(); }

void DeviceAgent::Stop() { impl_->Stop(); }

}  // namespace orv
