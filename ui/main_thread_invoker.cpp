#include "ui/main_thread_invoker.h"

#include <QCoreApplication>
#include <QEvent>
#include <QThread>

namespace orv {
namespace {

const QEvent::Type kRunJob = static_cast<QEvent::Type>(QEvent::User + 45);

template <typename JobPtr>
class JobEvent : public QEvent {
 public:
  explicit JobEvent(JobPtr job) : QEvent(kRunJob), job(std::move(job)) {}
  JobPtr job;
};

}  // namespace

bool QtMainThreadInvoker::RunAndWait(const std::function<void()>& work) {
  if (QThread::currentThread() == thread()) {
    if (!accepting_) return false;
    work();
    return true;
  }
  auto job = std::make_shared<Job>();
  job->work = work;
  std::unique_lock lock(mutex_);
  if (!accepting_) return false;
  pending_.insert(job);
  QCoreApplication::postEvent(this, new JobEvent<std::shared_ptr<Job>>(job));
  changed_.wait(lock, [&job] { return job->state != Job::State::Waiting; });
  return job->state == Job::State::Done;
}

void QtMainThreadInvoker::Stop() {
  std::lock_guard lock(mutex_);
  accepting_ = false;
  for (const auto& job : pending_) job->state = Job::State::Refused;
  pending_.clear();
  changed_.notify_all();
}

bool QtMainThreadInvoker::event(QEvent* event) {
  std::shared_ptr<Job> job;
  {
    // The event was made under this lock on the refresher's thread: taking it first orders our reads
    // after that, whatever Qt's queue does.
    std::lock_guard lock(mutex_);
    if (event->type() == kRunJob) {
      job = static_cast<JobEvent<std::shared_ptr<Job>>*>(event)->job;
      if (!pending_.contains(job)) return true;  // refused at Stop
    }
  }
  if (!job) return QObject::event(event);
  // The refresher waits meanwhile, so the work runs without the lock and may take its time.
  try {
    job->work();
  } catch (...) {
    // The refresher's callback reports its own errors; nothing may cross the event loop.
  }
  std::lock_guard lock(mutex_);
  if (pending_.erase(job) > 0) job->state = Job::State::Done;
  changed_.notify_all();
  return true;
}

}  // namespace orv
