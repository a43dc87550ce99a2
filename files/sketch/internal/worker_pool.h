// A fixed number of worker tasks fed through an unbuffered queue, waited on
// once. The pool's threads are joined when it goes, so no task outlives it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace files::sketch::internal {

class WorkerPool {
 public:
  using Task = std::function<base::Error()>;

  // A count of 0 or less gives 16 workers. Nothing runs before Start.
  explicit WorkerPool(int workers);
  // Closes the queue and waits for the workers to end their current tasks.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Start();
  // Hands the task to a worker, waiting until one is free. Once the queue is
  // closed the task is dropped at once and false returned; the caller counts
  // it as never run.
  bool Async(Task task);
  // Until every task handed over has ended (the context's error, none unless
  // it ended), the first task error (later ones are dropped), or the end of
  // the context, whichever comes first; then closes the queue. Tasks still
  // running go on until they end.
  base::Error Wait(const base::Context& ctx);
  // Closes the queue and waits for every worker to end.
  void Join();

 private:
  void Work();

  const int worker_count_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Task> slot_;  // a task handed over and not yet taken
  int idle_ = 0;              // workers waiting for a task
  size_t pending_ = 0;        // tasks handed over and not yet ended
  bool closed_ = false;
  base::Error first_err_;
  std::vector<std::thread> threads_;
};

}  // namespace files::sketch::internal
