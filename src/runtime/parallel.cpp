// The worker pool: threads started on first need, ordered hand-out of items
// that the calling thread takes part in, the lowest-indexed failure carried
// back, and restart after fork.
#include "runtime/parallel.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "runtime/internal_failure.hpp"

namespace pirovex {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto poll_interval = std::chrono::milliseconds(10);

// How long the calling thread runs the pieces of its map alone before it
// wakes sleeping workers for the rest. A wake-up costs the waker some
// microseconds per worker and the map tens of microseconds before the
// worker runs: a map that ends sooner pays nothing and leaves the workers
// asleep, a longer one loses only this much of their help.
constexpr auto wake_delay = std::chrono::microseconds(10);

// How long an idle worker watches for the next map before sleeping, so that
// back-to-back maps (one search query after another) find it awake; and how
// long a caller watches the last pieces of its map end before sleeping.
constexpr auto spin_time = std::chrono::microseconds(10);

// Written by some threads while others read it: apart from other such data.
constexpr std::size_t cache_line = 64;

void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
  // Leaves the core's resources to its sibling thread while spinning.
  __builtin_ia32_pause();
#endif
}

// Spins for up to spin_time until done() holds; whether it does.
template <class Done>
bool spin_until(Done done) {
  const auto give_up = Clock::now() + spin_time;
  do {
    // Reading the clock costs more than a look.
    for (int look = 0; look < 8; ++look) {
      if (done()) return true;
      cpu_pause();
    }
  } while (Clock::now() < give_up);
  return done();
}

// One map: its items are cut into pieces that its caller and the workers
// claim in ascending order. Lives on the caller's stack until every worker
// that joined it has left.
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

  // Read without the lock only to skip pieces that can no longer matter.
  std::atomic<std::size_t> known_failure{no_failure};
  std::atomic<bool> stopped{false};

  alignas(cache_line) std::atomic<std::size_t> next_piece{0};

  alignas(cache_line) std::mutex failure_mutex;
  std::size_t failure_index = no_failure;  // guarded by failure_mutex
  std::exception_ptr failure;

  void run_piece(std::size_t piece) {
    const std::size_t begin = piece * piece_size;
    // A failure below this piece already decides the map's outcome; a
    // stopped map has none.
    if (begin >= known_failure.load(std::memory_order_relaxed) || stopped.load(std::memory_order_relaxed)) return;
    std::size_t position = begin;
    try {
      body(context, position, std::min(count, begin + piece_size));
    } catch (...) {
      const std::lock_guard lock(failure_mutex);
      if (position < failure_index) {
        failure_index = position;
        failure = std::current_exception();
        known_failure.store(position, std::memory_order_relaxed);
      }
    }
  }
};

class WorkerPool;

// The calling thread's call to wake sleeping workers for the pieces of its
// job still unclaimed, due wake_delay after posting the job. Checked between
// the caller's pieces and, for long items, in map_stopped() inside them.
struct CallerWake {
  WorkerPool& pool;
  const Job& job;
  const Clock::time_point due;
  bool checked = false;
  // Then the caller claims no more pieces: a woken worker may be waiting for
  // the caller's processor.
  bool woke = false;

  void check();
};

// The map whose item this thread runs: its stop flag, and the poll that
// map_stopped() tests here and the pending wake-up, which only the thread
// that started the map has.
struct RunningMap {
  std::atomic<bool>* stopped;
  const StopPoll* poll;
  CallerWake* wake;
};

// The poll of the maps this thread starts, the map whose item it runs, and
// whether it is a worker. This file's thread-locals use static TLS: the leak
// checker of the sanitized builds cannot walk the dynamic TLS of a library
// loaded after start-up.
[[gnu::tls_model("initial-exec")]] thread_local const StopPoll* installed_poll = nullptr;
[[gnu::tls_model("initial-exec")]] thread_local RunningMap running_map{nullptr, nullptr, nullptr};
[[gnu::tls_model("initial-exec")]] thread_local bool on_pool_worker = false;

class RunningStop {
 public:
  explicit RunningStop(const RunningMap& map) noexcept : previous_(std::exchange(running_map, map)) {}
  RunningStop(const RunningStop&) = delete;
  RunningStop& operator=(const RunningStop&) = delete;
  ~RunningStop() { running_map = previous_; }

 private:
  RunningMap previous_;
};

// Where a map in progress is offered to the workers. The slots belong to the
// pool, which is never destroyed, so a worker may touch any slot at any
// time; the job a slot names is reached only by joining the slot, and its
// caller keeps the job until the slot is closed with no one inside.
struct alignas(cache_line) JobSlot {
  // The state: open for joining until the last piece is claimed, the caller
  // asleep until then or until the workers inside have left, and their
  // number in inside_units.
  static constexpr std::uint64_t open = 1;
  static constexpr std::uint64_t caller_asleep = 2;
  static constexpr std::uint64_t inside_unit = 4;
  static std::uint64_t inside(std::uint64_t state) { return state / inside_unit; }

  std::atomic<std::uint64_t> state{0};
  Job* job = nullptr;  // set before the slot opens, constant while anyone is inside
  std::mutex mutex;
  std::condition_variable caller_wanted;
};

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

  // Runs the job's pieces on this thread and the workers and returns once
  // all have finished, polling, if given, until the poll stops the job.
  // False, with nothing run, when every slot is taken.
  bool run(Job& job, const StopPoll* poll) {
    const std::optional<std::size_t> index = take_slot();
    if (!index) return false;
    JobSlot& slot = slots_[*index];
    slot.job = &job;
    slot.state.store(JobSlot::open, std::memory_order_release);
    // Workers still spinning see this at once and join.
    generation_.fetch_add(1, std::memory_order_seq_cst);
    CallerWake wake{*this, job, Clock::now() + wake_delay};
    {
      const RunningStop running({&job.stopped, poll, &wake});
      for (std::size_t piece = claim(slot, job); piece < job.piece_count; piece = claim(slot, job)) {
        job.run_piece(piece);
        wake.check();
        if (wake.woke) break;
      }
    }
    wait_until_done(slot, job, poll);
    taken_slots_.fetch_and(~(std::uint64_t{1} << *index), std::memory_order_release);
    return true;
  }

  // Wakes as many sleeping workers as the job has unclaimed pieces, or as
  // there are; how many that was.
  std::size_t wake_for(const Job& job) {
    const std::size_t claimed = std::min(job.next_piece.load(std::memory_order_relaxed), job.piece_count);
    // Sequentially consistent with the post and with a worker's count and
    // look before it sleeps: a worker that missed the job is counted here.
    const std::size_t sleeping = sleeping_.load(std::memory_order_seq_cst);
    const std::size_t wanted = std::min(job.piece_count - claimed, sleeping);
    if (wanted == 0) return 0;
    // The job was posted without the mutex: once this thread has held it, a
    // worker that looked for jobs before the post is asleep and reached.
    { const std::lock_guard lock(mutex_); }
    // One call for all spreads them over the processors before any runs.
    if (wanted == sleeping) {
      work_posted_.notify_all();
    } else {
      for (std::size_t woken = 0; woken < wanted; ++woken) work_posted_.notify_one();
    }
    return wanted;
  }

 private:
  static constexpr std::size_t slot_count = 64;  // the bits of taken_slots_

  static void* run_worker(void* pool) {
    static_cast<WorkerPool*>(pool)->work();
    return nullptr;
  }

  void work() {
    on_pool_worker = true;
    {
      const std::lock_guard lock(mutex_);
      ++ready_workers_;
      worker_ready_.notify_one();
    }
    for (;;) {
      // Read before looking for jobs, so that one posted meanwhile ends the wait.
      const std::uint64_t seen = generation_.load(std::memory_order_seq_cst);
      if (!help()) wait_for_post(seen);
    }
  }

  std::optional<std::size_t> take_slot() {
    std::uint64_t taken = taken_slots_.load(std::memory_order_relaxed);
    while (taken != ~std::uint64_t{0}) {
      const auto index = static_cast<std::size_t>(std::countr_one(taken));
      if (taken_slots_.compare_exchange_weak(taken, taken | (std::uint64_t{1} << index), std::memory_order_acquire,
                                             std::memory_order_relaxed)) {
        return index;
      }
    }
    return std::nullopt;
  }

  // The next piece of the job, piece_count or more once none is left. The
  // claim of the last piece closes the slot, so that no worker joins a job
  // with nothing left, and wakes a sleeping caller to watch the last pieces
  // end: back in time, it posts its next map while the workers still spin.
  static std::size_t claim(JobSlot& slot, Job& job) {
    const std::size_t piece = job.next_piece.fetch_add(1, std::memory_order_relaxed);
    if (piece + 1 == job.piece_count &&
        (slot.state.fetch_and(~JobSlot::open, std::memory_order_relaxed) & JobSlot::caller_asleep) != 0) {
      notify_caller(slot);
    }
    return piece;
  }

  // Joins the open jobs in slot order and runs their pieces; whether it ran any.
  bool help() {
    bool helped = false;
    for (std::uint64_t taken = taken_slots_.load(std::memory_order_acquire); taken != 0; taken &= taken - 1) {
      JobSlot& slot = slots_[std::countr_zero(taken)];
      if (!join(slot)) continue;
      Job& job = *slot.job;
      {
        const RunningStop running({&job.stopped, nullptr, nullptr});
        for (std::size_t piece = claim(slot, job); piece < job.piece_count; piece = claim(slot, job)) {
          job.run_piece(piece);
          helped = true;
        }
      }
      leave(slot);
    }
    return helped;
  }

  // Counts this worker inside the slot's job if the slot is open; acquires
  // the job that opening it published.
  static bool join(JobSlot& slot) {
    std::uint64_t state = slot.state.load(std::memory_order_relaxed);
    while ((state & JobSlot::open) != 0) {
      if (slot.state.compare_exchange_weak(state, state + JobSlot::inside_unit, std::memory_order_acquire,
                                           std::memory_order_relaxed)) {
        return true;
      }
    }
    return false;
  }

  // Releases this worker's results to the caller, which may end the job as
  // soon as the slot is closed with no one inside.
  static void leave(JobSlot& slot) {
    const std::uint64_t before = slot.state.fetch_sub(JobSlot::inside_unit, std::memory_order_release);
    if (JobSlot::inside(before) == 1 && (before & JobSlot::caller_asleep) != 0) notify_caller(slot);
  }

  // Wakes the caller asleep on the slot. Once this thread has held the mutex
  // the caller waits on the condition. The slot outlives the job: a call
  // that comes late only wakes a later caller, which sleeps again.
  static void notify_caller(JobSlot& slot) {
    { const std::lock_guard lock(slot.mutex); }
    slot.caller_wanted.notify_one();
  }

  // Returns once the slot is closed with no worker inside, polling, if
  // given, until the poll stops the job.
  static void wait_until_done(JobSlot& slot, Job& job, const StopPoll* poll) {
    const auto closed = [&slot] { return (slot.state.load(std::memory_order_relaxed) & JobSlot::open) == 0; };
    // Acquires the results of the workers that left.
    const auto done = [&slot] {
      const std::uint64_t state = slot.state.load(std::memory_order_acquire);
      return (state & JobSlot::open) == 0 && JobSlot::inside(state) == 0;
    };
    // While pieces are unclaimed a woken worker may be waiting for this
    // processor, which a sleep gives it; the last pieces end soon.
    if (!closed()) sleep_until(slot, job, poll, closed);
    if (!spin_until(done)) sleep_until(slot, job, poll, done);
  }

  // Sleeps until woken() holds, polling, if given, until the poll stops the job.
  template <class Woken>
  static void sleep_until(JobSlot& slot, Job& job, const StopPoll*& poll, Woken woken) {
    std::unique_lock lock(slot.mutex);
    // Seen by the thread that closes the slot or leaves it last, unless that
    // happened already, which woken() then sees.
    slot.state.fetch_or(JobSlot::caller_asleep, std::memory_order_relaxed);
    // A job stopped already, from map_stopped() here, needs no more polls.
    if (job.stopped.load(std::memory_order_relaxed)) poll = nullptr;
    // Timed on the system clock: the steady clock's timed wait needs a libc
    // function the oldest supported systems lack. A clock step stretches or
    // shortens one poll interval only.
    while (poll != nullptr &&
           !slot.caller_wanted.wait_until(lock, std::chrono::system_clock::now() + poll_interval, woken)) {
      // The poll may run Python code, which may itself run a map: not under the slot's lock.
      lock.unlock();
      if (poll->should_stop(poll->context)) {
        job.stopped.store(true, std::memory_order_relaxed);
        poll = nullptr;
      }
      lock.lock();
    }
    slot.caller_wanted.wait(lock, woken);
  }

  // Returns once a job was posted after `seen` was read: at once if one
  // was, soon if one comes while spinning, else when woken.
  void wait_for_post(std::uint64_t seen) {
    const auto posted = [this, seen] { return generation_.load(std::memory_order_seq_cst) != seen; };
    if (spin_until(posted)) return;
    std::unique_lock lock(mutex_);
    sleeping_.fetch_add(1, std::memory_order_seq_cst);
    work_posted_.wait(lock, posted);
    sleeping_.fetch_sub(1, std::memory_order_relaxed);
  }

  std::array<JobSlot, slot_count> slots_;
  // Written by every map and read by every idle worker, each on a line of its own.
  alignas(cache_line) std::atomic<std::uint64_t> taken_slots_{0};
  alignas(cache_line) std::atomic<std::uint64_t> generation_{0};  // counts the jobs posted

  alignas(cache_line) std::mutex mutex_;  // for sleeping and starting
  std::condition_variable work_posted_;
  std::atomic<std::size_t> sleeping_{0};  // changed under mutex_, read without it
  std::size_t worker_count_ = 0;
  std::condition_variable worker_ready_;
  std::size_t ready_workers_ = 0;  // guarded by mutex_
};

void CallerWake::check() {
  if (checked || Clock::now() < due) return;
  checked = true;
  woke = pool.wake_for(job) != 0;
}

// The pool is created on first use and never destroyed: joining workers
// during static destruction would race with other threads still mapping.
struct PoolSlot {
  std::mutex mutex;
  std::optional<WorkerCountChoice> choice;
  std::atomic<WorkerPool*> pool{nullptr};  // read by every map without the mutex, set under it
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
          child_slot.pool.store(nullptr, std::memory_order_relaxed);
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
  if (WorkerPool* const pool = slot.pool.load(std::memory_order_acquire)) return *pool;
  const std::lock_guard lock(slot.mutex);
  WorkerPool* pool = slot.pool.load(std::memory_order_relaxed);
  if (pool == nullptr) {
    pool = std::make_unique<WorkerPool>(decided_choice(slot).count).release();
    slot.pool.store(pool, std::memory_order_release);
  }
  return *pool;
}

}  // namespace

std::size_t pool_worker_count() { return current_pool().worker_count(); }

StopPollScope::StopPollScope(const StopPoll& poll) noexcept : previous_(std::exchange(installed_poll, &poll)) {}

StopPollScope::~StopPollScope() { installed_poll = previous_; }

bool map_stopped() noexcept {
  const RunningMap map = running_map;
  if (map.stopped == nullptr) return false;
  if (map.stopped->load(std::memory_order_relaxed)) return true;
  // Long items on the calling thread come by here often.
  if (map.wake != nullptr) map.wake->check();
  if (map.poll != nullptr && map.poll->should_stop(map.poll->context)) {
    map.stopped->store(true, std::memory_order_relaxed);
    return true;
  }
  return false;
}

WorkerCountChoice pool_worker_count_choice() {
  PoolSlot& slot = pool_slot();
  const std::lock_guard lock(slot.mutex);
  return decided_choice(slot);
}

bool choose_pool_worker_count(std::size_t count) {
  PoolSlot& slot = pool_slot();
  const std::lock_guard lock(slot.mutex);
  if (slot.pool.load(std::memory_order_relaxed) != nullptr) return false;
  slot.choice = choose_program_worker_count(count);
  return true;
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
  // Maps of no or one item need no pool; with no worker started, or every
  // slot taken by other maps, they run here alone. The items then poll
  // themselves, through map_stopped().
  const auto run_here = [&] {
    std::atomic<bool> stopped{false};
    try {
      const RunningStop running({&stopped, installed_poll, nullptr});
      std::size_t position = 0;
      body(context, position, count);
    } catch (...) {
      if (!stopped.load(std::memory_order_relaxed)) throw;
    }
    if (stopped.load(std::memory_order_relaxed)) throw MapStopped();
  };
  if (count <= 1) return run_here();
  WorkerPool& pool = current_pool();
  if (pool.worker_count() == 0) return run_here();
  // Several pieces per worker even out items of unequal cost.
  constexpr std::size_t pieces_per_worker = 8;
  const std::size_t wanted_pieces = std::min(count, pool.worker_count() * pieces_per_worker);
  const std::size_t piece_size = count / wanted_pieces + (count % wanted_pieces != 0 ? 1 : 0);
  Job job(context, body, count, piece_size);
  if (!pool.run(job, installed_poll)) return run_here();
  if (job.stopped.load(std::memory_order_relaxed)) throw MapStopped();
  if (job.failure) std::rethrow_exception(job.failure);
}

}  // namespace detail

}  // namespace pirovex
