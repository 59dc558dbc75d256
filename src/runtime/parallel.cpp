// The worker pool: threads started on first need, ordered hand-out of items,
// the lowest-indexed failure carried back, and restart after fork.
#include "runtime/parallel.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "runtime/internal_failure.hpp"

namespace pirovex {
namespace {

constexpr auto poll_interval = std::chrono::milliseconds(10);

// Whether a map was stopped. Items run on the polling thread itself (maps of
// one item, a pool without workers) poll from map_stopped().
struct StopState {
  std::atomic<bool> stopped{false};
  const StopPoll* poll_here = nullptr;
};

// The poll of the maps this thread starts, and the stop state of the map
// whose item it runs. This file's thread-locals use static TLS: the leak
// checker of the sanitized builds cannot walk the dynamic TLS of a library
// loaded after start-up.
[[gnu::tls_model("initial-exec")]] thread_local const StopPoll* installed_poll = nullptr;
[[gnu::tls_model("initial-exec")]] thread_local StopState* running_stop = nullptr;

class RunningStop {
 public:
  explicit RunningStop(StopState& state) noexcept : previous_(std::exchange(running_stop, &state)) {}
  RunningStop(const RunningStop&) = delete;
  RunningStop& operator=(const RunningStop&) = delete;
  ~RunningStop() { running_stop = previous_; }

 private:
  StopState* previous_;
};

// One map: its items are cut into pieces that workers claim in ascending
// order. Lives on the calling thread's stack until every piece is finished.
struct Job {
  static constexpr std::size_t no_failure = std::numeric_limits<std::size_t>::max();

  Job(void* context, detail::RangeBody body, std::size_t count, std::size_t piece_size)
      : context(context),
        body(body),
        count(count),
        piece_size(piece_size),
        piece_count(count / piece_size + (count % piece_size != 0 ? 1 : 0)) {}

  void* const context;
  const detail::RangeBody body;
  const std::size_t count;
  const std::size_t piece_size;
  const std::size_t piece_count;
  std::size_t next_piece = 0;  // guarded by the pool's mutex

  // Read without the lock only to skip pieces that can no longer matter.
  std::atomic<std::size_t> known_failure{no_failure};
  StopState stop;

  std::mutex mutex;
  std::condition_variable all_finished;
  std::size_t finished_pieces = 0;
  std::size_t failure_index = no_failure;
  std::exception_ptr failure;

  void run_piece(std::size_t piece) {
    const std::size_t begin = piece * piece_size;
    const std::size_t end = std::min(count, begin + piece_size);
    std::size_t position = begin;
    std::exception_ptr piece_failure;
    // A failure below this piece already decides the map's outcome; a
    // stopped map has none.
    if (begin < known_failure.load(std::memory_order_relaxed) && !stop.stopped.load(std::memory_order_relaxed)) {
      const RunningStop running(stop);
      try {
        body(context, position, end);
      } catch (...) {
        piece_failure = std::current_exception();
      }
    }
    const std::lock_guard lock(mutex);
    if (piece_failure && position < failure_index) {
      failure_index = position;
      failure = std::move(piece_failure);
      known_failure.store(position, std::memory_order_relaxed);
    }
    // Notified under the lock: once it is released the caller may destroy the job.
    if (++finished_pieces == piece_count) all_finished.notify_one();
  }
};

[[gnu::tls_model("initial-exec")]] thread_local bool on_pool_worker = false;

// The items recurse nowhere: every batch, with molecules of millions of
// atoms and each Tanimoto kernel, runs on workers with 16 KiB stacks. The
// default of 8 MiB would make an address-space limit admit a few workers
// where it admits dozens; sanitizers' larger frames fit in the margin.
constexpr std::size_t worker_stack_bytes = std::size_t{256} << 10;

// Attributes of the pool's threads: small stacks, detached since the pool
// is never destroyed and so never joins them.
class WorkerAttributes {
 public:
  WorkerAttributes() {
    PIROVEX_CHECK(pthread_attr_init(&attributes_) == 0);
    const bool configured = pthread_attr_setstacksize(&attributes_, worker_stack_bytes) == 0 &&
                            pthread_attr_setdetachstate(&attributes_, PTHREAD_CREATE_DETACHED) == 0;
    if (!configured) {
      pthread_attr_destroy(&attributes_);
      fail("worker thread attributes cannot be set");
    }
  }
  WorkerAttributes(const WorkerAttributes&) = delete;
  WorkerAttributes& operator=(const WorkerAttributes&) = delete;
  ~WorkerAttributes() { pthread_attr_destroy(&attributes_); }

  const pthread_attr_t* get() const { return &attributes_; }

 private:
  pthread_attr_t attributes_;
};

class WorkerPool {
 public:
  // Starts up to wanted workers. Under a process, thread or address-space
  // limit fewer may start: the pool runs with those (with none, the calling
  // thread runs every item) and says so once.
  explicit WorkerPool(std::size_t wanted) {
    const WorkerAttributes attributes;
    int refusal = 0;
    while (worker_count_ < wanted) {
      pthread_t worker;
      refusal = pthread_create(&worker, attributes.get(), &WorkerPool::run_worker, this);
      if (refusal != 0) break;
      // The worker's first use of the module's thread-local data allocates
      // it, and the C library ends the process if that fails: let it do so
      // before the next thread takes the room.
      std::unique_lock lock(mutex_);
      ++worker_count_;
      worker_ready_.wait(lock, [this] { return ready_workers_ == worker_count_; });
    }
    if (refusal != 0) {
      std::fprintf(stderr, "_pirovex: %zu of %zu worker threads started (%s); batches run on %s\n",
                   worker_count_, wanted, std::generic_category().message(refusal).c_str(),
                   worker_count_ == 0 ? "the calling thread" : "those");
    }
  }

  std::size_t worker_count() const { return worker_count_; }

  // Returns once every piece has finished; polls meanwhile, if given, until
  // the poll stops the job.
  void run(Job& job, const StopPoll* poll) {
    {
      const std::lock_guard lock(mutex_);
      jobs_.push_back(&job);
    }
    if (job.piece_count >= worker_count_) {
      work_posted_.notify_all();
    } else {
      for (std::size_t i = 0; i < job.piece_count; ++i) work_posted_.notify_one();
    }
    const auto finished = [&job] { return job.finished_pieces == job.piece_count; };
    std::unique_lock lock(job.mutex);
    while (poll != nullptr && !job.all_finished.wait_for(lock, poll_interval, finished)) {
      // The poll may run Python code, which may itself run a map: not under the job's lock.
      lock.unlock();
      if (poll->should_stop(poll->context)) {
        job.stop.stopped.store(true, std::memory_order_relaxed);
        poll = nullptr;
      }
      lock.lock();
    }
    job.all_finished.wait(lock, finished);
  }

 private:
  static void* run_worker(void* pool) {
    static_cast<WorkerPool*>(pool)->work();
    return nullptr;
  }

  void work() {
    on_pool_worker = true;
    std::unique_lock lock(mutex_);
    ++ready_workers_;
    worker_ready_.notify_one();
    for (;;) {
      work_posted_.wait(lock, [this] { return !jobs_.empty(); });
      Job& job = *jobs_.front();
      const std::size_t piece = job.next_piece++;
      // Off the queue once fully claimed, so no worker reaches a finished job.
      if (job.next_piece == job.piece_count) jobs_.pop_front();
      lock.unlock();
      job.run_piece(piece);
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable work_posted_;
  std::deque<Job*> jobs_;
  std::size_t worker_count_ = 0;
  std::condition_variable worker_ready_;
  std::size_t ready_workers_ = 0;  // guarded by mutex_
};

// The pool is created on first use and never destroyed: joining workers
// during static destruction would race with other threads still mapping.
struct PoolSlot {
  std::mutex mutex;
  std::optional<WorkerCountChoice> choice;
  WorkerPool* pool = nullptr;
};

PoolSlot& pool_slot() {
  static PoolSlot* const slot = [] {
    auto created = std::make_unique<PoolSlot>();
    // A forked child has none of the parent's threads, so a map there would
    // wait forever on the copied pool. The child abandons that copy (without
    // touching its possibly held mutexes) and, deciding its worker count
    // anew, creates its own on next use.
    // Holding the slot's mutex across fork keeps it consistent in the child.
    const int registered = pthread_atfork(
        [] { pool_slot().mutex.lock(); }, [] { pool_slot().mutex.unlock(); },
        [] {
          PoolSlot& child_slot = pool_slot();
          child_slot.choice.reset();
          child_slot.pool = nullptr;
          child_slot.mutex.unlock();
        });
    PIROVEX_CHECK(registered == 0);
    return created.release();
  }();
  return *slot;
}

// The caller holds the slot's mutex.
const WorkerCountChoice& decided_choice(PoolSlot& slot) {
  if (!slot.choice) slot.choice = choose_process_worker_count();
  return *slot.choice;
}

WorkerPool& current_pool() {
  PoolSlot& slot = pool_slot();
  const std::lock_guard lock(slot.mutex);
  if (slot.pool == nullptr) slot.pool = std::make_unique<WorkerPool>(decided_choice(slot).count).release();
  return *slot.pool;
}

}  // namespace

std::size_t pool_worker_count() { return current_pool().worker_count(); }

StopPollScope::StopPollScope(const StopPoll& poll) noexcept : previous_(std::exchange(installed_poll, &poll)) {}

StopPollScope::~StopPollScope() { installed_poll = previous_; }

bool map_stopped() noexcept {
  StopState* const state = running_stop;
  if (state == nullptr) return false;
  if (state->stopped.load(std::memory_order_relaxed)) return true;
  if (state->poll_here != nullptr && state->poll_here->should_stop(state->poll_here->context)) {
    state->stopped.store(true, std::memory_order_relaxed);
    return true;
  }
  return false;
}

WorkerCountChoice pool_worker_count_choice() {
  PoolSlot& slot = pool_slot();
  const std::lock_guard lock(slot.mutex);
  return decided_choice(slot);
}

namespace detail {

void run_ordered(std::size_t count, void* context, RangeBody body) {
  // A map inside an item would wait for workers that may all be waiting
  // likewise: it runs on this worker, as part of the item.
  if (on_pool_worker) {
    std::size_t position = 0;
    body(context, position, count);
    return;
  }
  // Maps of no or one item need no pool; with no worker started every map
  // runs here. The items then poll themselves, through map_stopped().
  const auto run_here = [&] {
    StopState stop;
    stop.poll_here = installed_poll;
    try {
      const RunningStop running(stop);
      std::size_t position = 0;
      body(context, position, count);
    } catch (...) {
      if (!stop.stopped.load(std::memory_order_relaxed)) throw;
    }
    if (stop.stopped.load(std::memory_order_relaxed)) throw MapStopped();
  };
  if (count <= 1) return run_here();
  WorkerPool& pool = current_pool();
  if (pool.worker_count() == 0) return run_here();
  // Several pieces per worker even out items of unequal cost.
  constexpr std::size_t pieces_per_worker = 8;
  const std::size_t wanted_pieces = std::min(count, pool.worker_count() * pieces_per_worker);
  const std::size_t piece_size = count / wanted_pieces + (count % wanted_pieces != 0 ? 1 : 0);
  Job job(context, body, count, piece_size);
  pool.run(job, installed_poll);
  if (job.stop.stopped.load(std::memory_order_relaxed)) throw MapStopped();
  if (job.failure) std::rethrow_exception(job.failure);
}

}  // namespace detail

}  // namespace pirovex
