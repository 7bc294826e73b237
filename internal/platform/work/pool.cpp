/*
 * Worker threads take tasks from one queue, and a task's state, changed under mu_, settles who
 * resumes its waiter. Whoever moves the task to Done or Abandoned calls resume, after releasing
 * the lock, so finishing, cancelling and shutting down can race without resuming twice.
 */
#include "internal/platform/work/pool.h"

namespace qx::work {

Pool::Pool(unsigned threads) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { loop(); });
}

// Emptying the queue under the lock lets workers finish their current task and then exit. The
// joins come last, as workers still use the members.
Pool::~Pool() {
  std::deque<std::shared_ptr<Task>> dropped;
  {
    const std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(queue_);
    for (auto& t : dropped) t->state = Task::State::Abandoned;
  }
  cv_.notify_all();
  for (auto& t : dropped) {
    t->stop = {};  // no cancellation may reach this pool any more
    t->resume();
  }
  for (auto& th : threads_) th.join();
}

void Pool::submit(const std::shared_ptr<Task>& t) {
  bool refused = false;
  {
    const std::lock_guard lock(mu_);
    // Cancellation can call abandon before the task is queued; queueing it now would run work
    // whose waiter is already resumed.
    if (t->state != Task::State::Queued) return;  // abandoned during the subscription
    if (stopping_) {
      t->state = Task::State::Abandoned;
      refused = true;
    } else {
      queue_.push_back(t);
    }
  }
  if (refused) {
    t->resume();
  } else {
    cv_.notify_one();
  }
}

void Pool::abandon(const std::shared_ptr<Task>& t) {
  {
    const std::lock_guard lock(mu_);
    switch (t->state.load()) {
      case Task::State::Queued:
        // The task may not be found, if it was cancelled before submit queued it; it is still
        // marked and resumed.
        for (auto it = queue_.begin(); it != queue_.end(); ++it) {
          if (*it == t) {
            queue_.erase(it);
            break;
          }
        }
        break;
      case Task::State::Running:
        break;
      case Task::State::Done:
      case Task::State::Abandoned:
        return;  // the waiter has been resumed already
    }
    t->state = Task::State::Abandoned;
  }
  t->resume();
}

void Pool::post(std::function<void()> fn) { submit(std::make_shared<Detached>(std::move(fn))); }

std::size_t Pool::queued() {
  const std::lock_guard lock(mu_);
  return queue_.size();
}

void Pool::loop() {
  for (;;) {
    std::shared_ptr<Task> t;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Nothing queued after the wait means stopping_ is set.
      if (queue_.empty()) return;  // stopping
      t = std::move(queue_.front());
      queue_.pop_front();
      t->state = Task::State::Running;
    }
    t->work();
    bool resume = false;
    {
      const std::lock_guard lock(mu_);
      // If abandon changed the state during the work, the waiter has been resumed and the result
      // is dropped with the task.
      if (t->state == Task::State::Running) {
        t->state = Task::State::Done;
        resume = true;
      }
    }
    if (resume) {
      // Finished: the waiter's cancellation has nothing left to stop, and
      // must not reach the pool once the waiter holds the only reference.
      t->stop = {};
      t->resume();
    }
  }
}

}  // namespace qx::work
