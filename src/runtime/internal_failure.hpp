// The one exception type for internal failures: a violated check, an
// arithmetic fault a kernel detects, a failed worker. It never signals bad
// input (kernels return error values for that). Only the boundary guard in
// boundary.cpp catches it and turns it into Python's InternalFailure.
#pragma once

#include <exception>
#include <source_location>
#include <string>

namespace pirovex {

class InternalFailure : public std::exception {
 public:
  InternalFailure(std::string message, std::source_location where);

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  const std::source_location& where() const noexcept { return where_; }

 private:
  std::string message_;
  std::source_location where_;
};

// Writes the standard-error report (thread, source position, message) at the
// place of failure, then throws.
[[noreturn]] void fail(std::string message,
                       std::source_location where = std::source_location::current());

}  // namespace pirovex

// Checks an invariant of the code (never of the input).
#define PIROVEX_CHECK(condition)                                  \
  do {                                                            \
    if (!(condition)) [[unlikely]]                                \
      ::pirovex::fail("internal check failed: " #condition);      \
  } while (false)
