// fail(): the standard-error report of an internal failure, then the throw.
#include "binding/internal_failure.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>

namespace pirovex {

InternalFailure::InternalFailure(std::string message, std::source_location where)
    : message_(std::move(message)), where_(where) {}

void fail(std::string message, std::source_location where) {
  // One fprintf call so that reports from several workers do not interleave.
  std::fprintf(stderr, "_pirovex: internal failure in thread %ld at %s:%u (%s): %s\n",
               static_cast<long>(::syscall(SYS_gettid)), where.file_name(),
               static_cast<unsigned>(where.line()), where.function_name(), message.c_str());
  throw InternalFailure(std::move(message), where);
}

}  // namespace pirovex
