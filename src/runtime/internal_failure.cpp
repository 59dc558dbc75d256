// fail(): the standard-error report of an internal failure, then the throw.
#include "runtime/internal_failure.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace pirovex {

InternalFailure::InternalFailure(std::string message, std::source_location where)
    : message_(std::move(message)), where_(where) {}

void fail(std::string message, std::source_location where) {
  // Written with its length, so that a message quoting input with a NUL is
  // reported whole; in one call, so that reports from several workers do
  // not interleave.
  const std::string report = "_pirovex: internal failure in thread " + std::to_string(::syscall(SYS_gettid)) +
                             " at " + where.file_name() + ":" + std::to_string(where.line()) + " (" +
                             where.function_name() + "): " + message + "\n";
  std::fwrite(report.data(), 1, report.size(), stderr);
  throw InternalFailure(std::move(message), where);
}

}  // namespace pirovex
