// The one error type: texts of the message table, OS errors, the try-macro.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "base/error.hpp"
#include "base/result.hpp"
#include "psf/error.hpp"

using valko::Error;
using valko::ErrorCode;
using valko::Result;

// Each case pairs an error with the text display() must give and the text python_text() must give.
// A null python entry means the two texts are expected to agree.
TEST(ErrorTable, DisplayAndPythonTexts) {
  struct Case {
    Error e;
    const char* display;
    const char* python;
  };
  namespace pe = valko::psf::psf_error;
  const Case cases[] = {
      // The interfaces that disagree keep their own words.
      {Error(ErrorCode::InitFailed, "r"), "ngspice initialization failed: r", "ngspice init failed: r"},
      {Error(ErrorCode::WorkerCrashed, "m"), "worker process crashed: m", "worker crashed: m"},
      {Error(ErrorCode::ThreadFailed, "m"), "worker process crashed: m", "worker crashed: m"},
      {Error(ErrorCode::PoolClosed), "worker pool send failed: all workers are shut down",
       "worker pool exhausted"},
      {Error(ErrorCode::Io, "t"), "I/O error: t", "t"},
      {Error(ErrorCode::LutIo, "t"), "LUT cache I/O error: t", "t"},
      // Codes split off SimulationFailed keep its text.
      {Error(ErrorCode::Timeout, "worker timed out after 3s"), "simulation failed: worker timed out after 3s",
       "simulation failed: worker timed out after 3s"},
      // Sizing simulates nothing of its own: its failures say so.
      {Error(ErrorCode::SizingFailed, "LUT is empty"), "sizing failed: LUT is empty",
       "sizing failed: LUT is empty"},
      // A message holding "{}" is taken literally.
      {Error(ErrorCode::Bsim4Model, "a {} b"), "a {} b", "a {} b"},
      {Error(ErrorCode::PdsdmTooManyBits), "n_bits must be below 32", "n_bits must be below 32"},
      // PSF numbers are formatted when the error is made.
      {pe::unexpected_chunk(22, 40, {21, 23}), "unexpected chunk type 22 at offset 40 (expected [21, 23])",
       nullptr},
      {pe::unexpected_chunk(1, 0, {}), "unexpected chunk type 1 at offset 0 (expected [])", nullptr},
      {pe::unsupported_signature(0xABC),
       "unsupported PSF signature 0xabc (expected 0x200 binary or 0x300 PSFXL)", nullptr},
      {pe::unknown_data_type(-7), "unknown data type id -7", nullptr},
      {pe::unknown_section(18446744073709551615ull), "unknown section index 18446744073709551615", nullptr},
      {pe::file_too_small(3), "file too small to be a PSF: 3 bytes", nullptr},
      {pe::missing_trailer(), "missing Clarissa trailer (not a PSF file)", nullptr},
  };
  // The code's name is streamed into each failure message, so a failing case can be told apart
  // even when several cases share a message.
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.display(), c.display) << valko::error_text(c.e.code).name;
    // A null python pointer falls back to the display text. The PSF cases use this to state that
    // both interfaces use the same words.
    EXPECT_EQ(c.e.python_text(), c.python ? c.python : c.display) << valko::error_text(c.e.code).name;
  }
}

// Error::os keeps the raw errno in os_errno and appends the system's description with the number
// in parentheses. An error built from a message alone carries 0.
TEST(ErrorTable, OsErrorKeepsTheNumber) {
  Error e = Error::os(ErrorCode::LutIo, ENOENT);
  EXPECT_EQ(e.os_errno, ENOENT);
  EXPECT_EQ(e.display(), "LUT cache I/O error: No such file or directory (os error 2)");
  // The PSF io helper builds the same kind of OS error, so the number reaches os_errno there too.
  EXPECT_EQ(valko::psf::psf_error::io(EACCES).os_errno, EACCES);
  EXPECT_EQ(Error(ErrorCode::PdkNotFound, "x").os_errno, 0);
}

namespace {
// Fails with PsfFormat for any character outside '0'..'9'. Otherwise it gives the digit's value,
// so '7' gives 7.
Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return valko::err(Error(ErrorCode::PsfFormat, std::string("not a digit: ") + c));
  return c - '0';
}
// Reads s[0] and s[1] without checking the length, so callers pass at least two characters. "42"
// gives 4 * 10 + 2 = 42.
Result<int> two_digits(const char* s) {
  // The two-argument form binds the value to a new local on success and returns the error from
  // two_digits on failure. So lo is never parsed once hi has failed.
  VALKO_TRY(hi, parse_digit(s[0]));
  VALKO_TRY(lo, parse_digit(s[1]));
  return hi * 10 + lo;
}
valko::Status<> check(const char* s) {
  // The one-argument form only passes a failure on and discards the value. Status<> then succeeds
  // with Unit.
  VALKO_TRY(two_digits(s));
  return valko::Unit{};
}
}  // namespace

TEST(ErrorTry, BindsOrReturnsTheFirstError) {
  EXPECT_EQ(two_digits("42").value(), 42);
  // In "4x" the first digit parses and the second fails, so the error seen is the one from the
  // second call.
  auto bad = two_digits("4x");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code, ErrorCode::PsfFormat);
  EXPECT_EQ(bad.error().display(), "not a digit: x");
  EXPECT_TRUE(check("07").ok());
  // The failure passes unchanged through two levels of the macro, from parse_digit through
  // two_digits to check.
  EXPECT_EQ(check("x7").error().display(), "not a digit: x");
}
