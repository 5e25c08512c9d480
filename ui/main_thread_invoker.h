#pragma once
// The pair refresher's hand-over to the window's thread: the work is posted as a Qt event and the
// refresher waits for it. Stop (at exit) releases every waiting refresher with "not run".
#include <QObject>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "pairs/ports_refresher.h"

namespace orv {

class QtMainThreadInvoker : public QObject, public MainThreadInvoker {
 public:
  QtMainThreadInvoker() = default;
  ~QtMainThreadInvoker() override { Stop(); }

  bool RunAndWait(const std::function<void()>& work) override;
  void Stop();

 protected:
  bool event(QEvent* event) override;

 private:
  struct Job {
    std::function<void()> work;
    enum class State { Waiting, Done, Refused } state = State::Waiting;
  };
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::shared_ptr<Job>> pending_;
  bool accepting_ = true;
};

}  // namespace orv
