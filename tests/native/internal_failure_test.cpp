// fail(): the standard-error report and the thrown failure carry the
// message whole, whatever characters the input it quotes holds.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "native_test.hpp"
#include "runtime/internal_failure.hpp"

namespace {

using namespace std::string_literals;

// What `body` writes to standard error.
template <class Body>
std::string standard_error_of(Body&& body) {
  std::FILE* capture = std::tmpfile();
  if (capture == nullptr) return "no temporary file";
  // Text already buffered for standard error must leave before the descriptor is switched, or it
  // would land in the capture.
  std::fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(::fileno(capture), STDERR_FILENO);
  body();
  // Flushed while the descriptor still points at the capture, so that nothing the body wrote
  // reaches the real standard error.
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string written;
  std::rewind(capture);
  // Reading byte by byte keeps a NUL in the report, where a C string would end.
  for (int byte = std::fgetc(capture); byte != EOF; byte = std::fgetc(capture)) written += static_cast<char>(byte);
  std::fclose(capture);
  return written;
}

}  // namespace

NATIVE_TEST(fail_reports_and_throws_the_whole_message) {
  for (const std::string& message : {"character '\0' at 1"s, "text 'C\0C' ends"s, "astral '\xF0\x9F\x98\x80'"s,
                                     "combining 'C\xCC\x81'"s, "right-to-left '\xE2\x80\x8F\xE2\x80\xAE'"s}) {
    std::string thrown;
    const std::string report = standard_error_of([&] {
      // The failure is caught inside the body, because standard_error_of puts the descriptor back
      // only after the body returns.
      try {
        pirovex::fail(message);
      } catch (const pirovex::InternalFailure& failure) {
        thrown = failure.message();
      }
    });
    EXPECT_CASE(message, thrown == message);
    EXPECT_CASE(message, report.starts_with("_pirovex: internal failure in thread "));
    EXPECT_CASE(message, report.ends_with("): " + message + "\n"));
  }
}
