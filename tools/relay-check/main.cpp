// relay-check: runs the real relay session against a real relay service, for support and for tests.
//
//   relay-check --server HOST[:PORT] --initial-key HEX32 [--key KEY | --key -] [--timeout-ms N]
//               [--exchange] [--settings TEXT] [--log]
//
// The tunnel key comes from --key, else from the environment variable ORV_TUNNEL_KEY; "--key -" reads
// it from the first line of standard input (not with --exchange, whose data comes that way). Blanks
// around the key are dropped.
// Without --exchange: a key check. Prints "result: accepted" and the tunnel description (exit 0),
// "result: refused" (1), "result: connection error" (2) or "result: timeout" (3).
// With --exchange: a working session in a two-slot tunnel whose other slot is standard input and
// output. Ends when standard input has ended and the service has been quiet for 2 s (exit 0); when no
// authorization comes within the time-out it prints the result on standard error and exits 1, 2 or 3.
// A bad command line exits with 64.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "base/number_text.h"
#include "base/program_version.h"
#include "base/text_compare.h"
#include "core/connection.h"
#include "core/trafficMonU.h"
#include "session/key_check.h"
#include "session/relay_session.h"
#include "settings/relay_settings.h"

namespace orv {
namespace {

constexpr int kAccepted = 0, kRefused = 1, kConnectionError = 2, kTimeout = 3, kUsage = 64;
constexpr uint32_t kDefaultTimeoutMs = 15000;
constexpr auto kQuietEnd = std::chrono::seconds(2);
// Where the tunnel key comes from when the command line names none: a command line is readable by
// every local user, the environment and standard input are not.
constexpr const char* kKeyVariable = "ORV_TUNNEL_KEY";

struct Options {
  std::string server;
  ByteString initialKey;
  std::string key;
  uint32_t timeoutMs = kDefaultTimeoutMs;
  bool exchange = false;
  std::optional<std::string> settings;
  bool log = false;
};

constexpr const char* kUsageText =
    "usage: relay-check --server HOST[:PORT] --initial-key HEX32 [--key KEY | --key -] [--timeout-ms N]\n"
    "                   [--exchange] [--settings TEXT] [--log]\n"
    "       relay-check --help | --version\n"
    "       the key may come from ORV_TUNNEL_KEY instead; --key - reads it from standard input\n";

int Usage(const std::string& problem) {
  std::fprintf(stderr, "relay-check: %s\n%s", problem.c_str(), kUsageText);
  return kUsage;
}

// Fills `options`; returns an error text, empty when the command line is sound.
std::string ParseCommandLine(int argc, char** argv, Options& options) {
  bool haveServer = false, haveKey = false, haveInitial = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string_view(argv[++i]);
    };
    if (arg == "--exchange") {
      options.exchange = true;
    } else if (arg == "--log") {
      options.log = true;
    } else if (arg == "--server" || arg == "--initial-key" || arg == "--key" || arg == "--timeout-ms" ||
               arg == "--settings") {
      const auto v = value();
      if (!v) return std::string(arg) + " needs a value";
      if (arg == "--server") {
        options.server = std::string(*v);
        haveServer = true;
      } else if (arg == "--initial-key") {
        const auto key = ParseRelayKeyHex(*v);
        if (!key) return "--initial-key needs 32 hexadecimal digits";
        options.initialKey = *key;
        haveInitial = true;
      } else if (arg == "--key") {
        options.key = std::string(*v);
        haveKey = true;
      } else if (arg == "--timeout-ms") {
        const auto ms = ParseDigits(*v, 9);  // up to nine digits: well within 32 bits
        if (!ms || *ms == 0) return "--timeout-ms needs a positive number of milliseconds";
        options.timeoutMs = static_cast<uint32_t>(*ms);
      } else {
        options.settings = std::string(*v);
      }
    } else {
      return "unknown argument '" + std::string(arg) + "'";
    }
  }
  if (!haveServer) return "--server is required";
  if (!haveInitial) return "--initial-key is required";
  if (options.settings && !options.exchange) return "--settings needs --exchange";
  if (!haveKey) {
    const char* fromEnvironment = std::getenv(kKeyVariable);
    if (!fromEnvironment || !*fromEnvironment) return "a tunnel key is required: --key, --key - or ORV_TUNNEL_KEY";
    options.key = fromEnvironment;
  } else if (options.key == "-") {
    if (options.exchange)
      return "--key - cannot be used with --exchange, whose data comes on standard input; use ORV_TUNNEL_KEY";
    if (!std::getline(std::cin, options.key)) return "--key -: no key on standard input";
  }
  options.key = std::string(TrimBlanks(options.key));  // as the key box does
  return {};
}

// The event log, when asked for, goes to standard error; drained from the main thread.
void DrainLog() {
  if (!LogEnabled.load()) return;
  const std::string text = TakePendingLogText();
  if (text.empty()) return;
  std::fputs(text.c_str(), stderr);
  if (text.back() != '\n') std::fputc('\n', stderr);
}

int KeyCheck(const RelaySettings& settings, const Options& options) {
  const KeyCheckResult r = CheckTunnelKey(options.key, settings, DrainLog);
  DrainLog();
  if (r.Success) {
    std::printf("result: accepted\n");
    std::printf("TunnelId: %u\n", static_cast<unsigned>(r.TunnelId));
    std::printf("TunnelLocalInterfaceId: %d\n", static_cast<int>(r.TunnelLocalInterfaceId));
    std::printf("TunnelName: %s\n", r.TunnelName.c_str());
    std::printf("TunnelDesc: %s\n", r.TunnelDesc.c_str());
    std::printf("TunnelDefParamsStr: %s\n", r.TunnelDefParamsStr.c_str());
    std::printf("TunnelParamsDesc: %s\n", r.TunnelParamsDesc.c_str());
    return kAccepted;
  }
  if (r.TimedOut) {
    std::printf("result: timeout\n");
    return kTimeout;
  }
  if (r.CloseReason == orvCloseReason_BadTunnelKey) {
    std::printf("result: refused\n");
    return kRefused;
  }
  std::printf("result: connection error\n");
  return kConnectionError;
}

// Wakes the exchange's main loop when the session queued bytes for standard output.
class Signal : public SlotWaker {
 public:
  void Wake() noexcept override {
    {
      std::lock_guard lock(mutex_);
      raised_ = true;
    }
    changed_.notify_one();
  }
  void WaitFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [this] { return raised_; });
    raised_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool raised_ = false;
};

int Exchange(const RelaySettings& settings, const Options& options) {
  std::ios::sync_with_stdio(false);
#ifdef _WIN32
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  std::vector<PHubInfo> hubs;
  const PHubInfo hub = NewHub(hubs, 1);
  const PConnectionInfo local = NewConnection(stComPort, hub, 0);  // standard input and output
  const PConnectionInfo client = NewConnection(stTCPClient, hub, 0);
  AppendSlot(*hub, local);
  AppendSlot(*hub, client);
  local->PortName.Set("stdio");
  const auto signal = std::make_shared<Signal>();
  InstallSlotWaker(*local, signal);
  if (options.settings) DeliverSettingsReport(*local, *options.settings);

  using Clock = std::chrono::steady_clock;
  std::atomic<bool> inputEnded{false};
  std::atomic<Clock::rep> inputEndedAt{0};
  std::thread([local, signal, &inputEnded, &inputEndedAt] {
    std::streambuf& in = *std::cin.rdbuf();
    std::string chunk;
    for (;;) {
      const int first = in.sbumpc();  // blocks until something arrives
      if (first == std::char_traits<char>::eof()) break;
      chunk.assign(1, static_cast<char>(first));
      const std::streamsize more = in.in_avail();
      if (more > 0) {
        chunk.resize(1 + static_cast<size_t>(more));
        chunk.resize(1 + static_cast<size_t>(in.sgetn(chunk.data() + 1, more)));
      }
      DeliverBytes(*local, chunk);
    }
    inputEndedAt = Clock::now().time_since_epoch().count();
    inputEnded = true;
    signal->Wake();
  }).detach();

  const auto session = TOrvalisThread::Create(false, client, options.key, settings);
  const Clock::time_point start = Clock::now();
  Clock::time_point lastFromService = start;
  Clock::time_point sentAt = start;
  bool sendPending = false;
  bool everAuthorized = false;
  int code = kAccepted;
  for (;;) {
    signal->WaitFor(std::chrono::milliseconds(100));
    DrainLog();
    const ByteString bytes = TakeBytesToSend(*local);
    const Clock::time_point now = Clock::now();
    if (!bytes.empty()) {
      std::fwrite(bytes.data(), 1, bytes.size(), stdout);
      std::fflush(stdout);
      lastFromService = now;
    }
    if (client->orvConnectionStatus.load() == orvConnectedAndAuthorized) everAuthorized = true;
    if (!everAuthorized) {
      if (now - start < std::chrono::milliseconds(options.timeoutMs)) continue;
      const TOrvCloseReason reason = client->orvCloseReason.load();
      code = reason == orvCloseReason_BadTunnelKey      ? kRefused
             : reason == orvCloseReason_ConnectionError ? kConnectionError
                                                        : kTimeout;
      std::fprintf(stderr, "result: %s\n",
                   code == kRefused           ? "refused"
                   : code == kConnectionError ? "connection error"
                                              : "timeout");
      break;
    }
    if (!inputEnded.load()) continue;
    if (SendWaiting(*client)) {
      sendPending = true;
      continue;
    }
    // The quiet time counts from the later of the end of input, the last send and the last reply, so a
    // slow authorization does not end the exchange before the service could answer what was sent.
    if (sendPending) {
      sendPending = false;
      sentAt = now;
    }
    const Clock::time_point ended{Clock::duration(inputEndedAt.load())};
    if (now - std::max({ended, sentAt, lastFromService}) >= kQuietEnd) break;
  }
  session->Terminate();
  session->WaitFor(3000);
  DrainLog();
  RemoveSlotWaker(*local, signal.get());
  std::fflush(stdout);
  std::fflush(stderr);
  // Standard input may still be open (a failed exchange): leave without waiting for its reader.
  std::_Exit(code);
}

int Run(int argc, char** argv) {
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::fputs(kUsageText, stdout);
    return std::fflush(stdout) == 0 ? kAccepted : kUsage;
  }
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("relay-check %.*s\n", static_cast<int>(kProgramVersion.size()), kProgramVersion.data());
    return std::fflush(stdout) == 0 ? kAccepted : kUsage;
  }
  Options options;
  const std::string problem = ParseCommandLine(argc, argv, options);
  if (!problem.empty()) return Usage(problem);

  LogEnabled = options.log;
  RelaySettings settings;
  settings.defaultServername = options.server;
  settings.InitialRelayKey = options.initialKey;
  settings.Timings.learnTimeoutMs = options.timeoutMs;
  const int code = options.exchange ? Exchange(settings, options) : KeyCheck(settings, options);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);  // a learning session that was given up may still be ending
}

}  // namespace
}  // namespace orv

int main(int argc, char** argv) { return orv::Run(argc, argv); }
