// The one way an entry point runs native work: with the interpreter lock
// kept or released as the callable needs, and stoppable by a Python signal
// handler that raises, whichever it is.
#pragma once

#include <Python.h>

#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/internal_failure.hpp"
#include "runtime/parallel.hpp"

namespace pirovex {

enum class InterpreterLock {
  // Held throughout: no other Python thread runs meanwhile (_pirovex's rule).
  kept,
  // Released for the work, which then must not touch a Python object.
  released,
};

namespace detail {

// Whether the thread that runs Python's signal handlers (threading's main
// thread) is known, learning it on first need; false with the Python error
// set. With the lock held.
bool main_thread_known();

// The thread's stop poll while work runs with the lock released: on the
// main thread (the only one that runs signal handlers) it takes the lock
// back about every 20 ms, runs the pending handlers and releases it again.
class ReleasedLockPoll {
 public:
  ReleasedLockPoll();  // releases the lock
  ReleasedLockPoll(const ReleasedLockPoll&) = delete;
  ReleasedLockPoll& operator=(const ReleasedLockPoll&) = delete;
  ~ReleasedLockPoll();  // takes it back

  const StopPoll& poll() const noexcept { return poll_; }

 private:
  static bool handler_raised(void* self);

  PyThreadState* state_ = nullptr;
  bool polls_ = false;
  std::int64_t next_poll_ns_ = 0;
  StopPoll poll_;
};

// With the lock held: runs the handlers of signals that arrived; true when
// one raised, its exception then pending.
bool handler_raised_with_lock(void*);

}  // namespace detail

// Runs `work` (plain C++ that returns a value) under `lock`. Maps the work
// runs poll for signals at least every 50 ms; a handler that raises
// (KeyboardInterrupt, a TimeoutError from an alarm) stops them, everything
// the work made is freed, and nullopt is returned with the handler's
// exception pending, unchanged. Any other exception of the work propagates
// with the lock held again.
template <class Work>
std::optional<std::invoke_result_t<Work&>> run_native(InterpreterLock lock, Work&& work) {
  static constexpr StopPoll kept_lock_poll{&detail::handler_raised_with_lock, nullptr};
  std::optional<std::invoke_result_t<Work&>> result;
  try {
    if (lock == InterpreterLock::kept) {
      const StopPollScope scope(kept_lock_poll);
      result.emplace(work());
    } else {
      if (!detail::main_thread_known()) return result;
      const detail::ReleasedLockPoll released;
      const StopPollScope scope(released.poll());
      result.emplace(work());
    }
  } catch (const MapStopped&) {
    PIROVEX_CHECK(PyErr_Occurred() != nullptr);
  }
  return result;
}

}  // namespace pirovex
