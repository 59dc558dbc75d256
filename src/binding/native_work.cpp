// The stop polls of native work, with the interpreter lock kept or released.
#include "binding/native_work.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>

#include "binding/py_ref.hpp"

namespace pirovex {

namespace {

constexpr std::int64_t released_poll_interval_ns = 20'000'000;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The thread Python runs signal handlers on; 0 until first needed. A forked
// child's only thread is its main thread, as Python makes it.
std::atomic<unsigned long> main_thread_ident{0};

// Any other thread would take the lock back only to find nothing to run,
// and would wait for it behind busy Python threads.
bool on_main_thread() {
  return main_thread_ident.load(std::memory_order_relaxed) == PyThread_get_thread_ident();
}

}  // namespace

namespace detail {

bool main_thread_known() {
  if (main_thread_ident.load(std::memory_order_relaxed) != 0) return true;
  PyRef threading = PyRef::steal(PyImport_ImportModule("threading"));
  if (!threading) return false;
  PyRef main_thread = PyRef::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr));
  if (!main_thread) return false;
  PyRef ident = PyRef::steal(PyObject_GetAttrString(main_thread.get(), "ident"));
  if (!ident) return false;
  const unsigned long main_ident = PyLong_AsUnsignedLong(ident.get());
  if (PyErr_Occurred()) return false;
  static const bool fork_handler_registered = [] {
    return pthread_atfork(nullptr, nullptr, [] { main_thread_ident.store(PyThread_get_thread_ident()); }) == 0;
  }();
  PIROVEX_CHECK(fork_handler_registered);
  main_thread_ident.store(main_ident, std::memory_order_relaxed);
  return true;
}

bool handler_raised_with_lock(void*) { return PyErr_CheckSignals() != 0; }

ReleasedLockPoll::ReleasedLockPoll()
    : polls_(on_main_thread()), next_poll_ns_(now_ns() + released_poll_interval_ns),
      poll_{&ReleasedLockPoll::handler_raised, this} {
  state_ = PyEval_SaveThread();
}

ReleasedLockPoll::~ReleasedLockPoll() { PyEval_RestoreThread(state_); }

bool ReleasedLockPoll::handler_raised(void* context) {
  auto& self = *static_cast<ReleasedLockPoll*>(context);
  if (!self.polls_) return false;
  const std::int64_t now = now_ns();
  if (now < self.next_poll_ns_) return false;
  self.next_poll_ns_ = now + released_poll_interval_ns;
  PyEval_RestoreThread(self.state_);
  const bool raised = PyErr_CheckSignals() != 0;
  self.state_ = PyEval_SaveThread();
  return raised;
}

}  // namespace detail

}  // namespace pirovex
