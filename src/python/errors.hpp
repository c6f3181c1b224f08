// The one mapping from valko::Error to Python exceptions, and the exception classes it
// raises: valko.Error and its subclasses, each also derived from the built-in exception a
// caller of the earlier API catches (RuntimeError, ValueError, OSError).
#pragma once
#include <nanobind/nanobind.h>

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace valko::py {

namespace nb = nanobind;

// Creates the exception classes and adds them to the module (first registration step).
void register_errors(nb::module_& m);

// Raises the Python exception that stands for `e`. `context` is put before the message;
// `filename` is the file a PSF I/O failure names (OSError's own "[Errno n] text: 'file'").
[[noreturn]] void raise_error(const Error& e, std::string_view context = {}, std::string_view filename = {});

// The exception object `raise_error` would raise, for callers that hand failures back as
// values (a batch with return_exceptions=True).
nb::object error_object(const Error& e, std::string_view context = {}, std::string_view filename = {});

// An internal invariant was violated: raised as valko.PanicException, never ends the interpreter.
// valko.SignalNotFoundError (a KeyError and a ValueError) with this text.
[[noreturn]] void raise_signal_not_found(const std::string& msg);

[[noreturn]] void panic(const std::string& msg);

// valko.InvalidArgumentError (a ValueError) with this text: an argument the binding itself refuses.
[[noreturn]] void raise_invalid_argument(const std::string& msg);

}  // namespace valko::py
