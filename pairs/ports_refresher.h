#pragma once
// The background rescan after device changes: a thread that builds a fresh pair inventory, hands it
// to the main thread through a callback and frees itself. It is never reused or stopped from outside.
#include <functional>
#include <memory>

#include "pairs/c0c.h"

namespace orv {

// Receives a complete inventory on the main thread; valid only during the call, so a receiver copies
// what it keeps.
using TReceiveComportPairs = std::function<void(TC0cPortsHandler& pairs)>;

// The user interface's side of the hand-over.
class MainThreadInvoker {
 public:
  virtual ~MainThreadInvoker() = default;
  // Runs `work` on the main thread and returns once it has finished. False (work not run) when the
  // main thread no longer takes work, for instance while the program ends. Any thread.
  virtual bool RunAndWait(const std::function<void()>& work) = 0;
};

class TThreadPortsRefresher {
 public:
  // Starts a refresher at once. `callBack` may be empty: the scan is then discarded. `mainThread` and
  // the objects behind `services` must outlive the refresher (see Running).
  static void Create(PairServices services, MainThreadInvoker& mainThread, TReceiveComportPairs callBack);

  // How many refreshers have not yet freed themselves; lets the program end only after they are gone.
  static int Running() noexcept;

  TThreadPortsRefresher(const TThreadPortsRefresher&) = delete;
  TThreadPortsRefresher& operator=(const TThreadPortsRefresher&) = delete;

 private:
  TThreadPortsRefresher(PairServices services, MainThreadInvoker& mainThread, TReceiveComportPairs callBack);
  ~TThreadPortsRefresher();

  void Execute();
  void doCallBack();

  PairServices services_;
  MainThreadInvoker& mainThread_;
  std::unique_ptr<TC0cPortsHandler> fc0cPortsHandler;
  TReceiveComportPairs fCallBack;
};

}  // namespace orv
