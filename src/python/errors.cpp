/*
 * Builds the Python exception hierarchy of the module and maps C++ Error values onto it.
 * register_errors must run at import before any raise: it creates each class through make_class
 * and stores the pointers in g. class_of picks a class by error code, and for file errors by
 * errno. error_object builds the instance. raise_error and the other raise helpers set the pending
 * Python exception and throw nb::python_error so nanobind unwinds to Python. Before registration,
 * panic falls back to SystemError.
 */
#include "python/errors.hpp"

#include <cerrno>
#include <cstring>
#include <initializer_list>

namespace valko::py {

namespace {

// The classes, created once at import; the module keeps them alive.
struct Classes {
  PyObject* error = nullptr;
  PyObject* simulation = nullptr;
  PyObject* timeout = nullptr;
  PyObject* cancelled = nullptr;
  PyObject* sizing = nullptr;
  PyObject* model = nullptr;
  PyObject* cache = nullptr;
  PyObject* parse = nullptr;
  PyObject* invalid_argument = nullptr;
  PyObject* file = nullptr;
  PyObject* file_not_found = nullptr;
  PyObject* permission = nullptr;
  PyObject* is_a_directory = nullptr;
  PyObject* not_a_directory = nullptr;
  PyObject* signal_not_found = nullptr;
  // Every pointer stays null until register_errors fills it.
  PyObject* panic = nullptr;
} g;

PyObject* make_class(nb::module_& m, const char* name, const char* doc,
                     std::initializer_list<PyObject*> bases) {
  // PyTuple_SET_ITEM steals a reference, so each base is borrowed first and its new reference
  // released into the tuple.
  nb::tuple parents = nb::steal<nb::tuple>(PyTuple_New(static_cast<Py_ssize_t>(bases.size())));
  Py_ssize_t i = 0;
  for (PyObject* b : bases) PyTuple_SET_ITEM(parents.ptr(), i++, nb::borrow(b).release().ptr());
  std::string qualified = std::string("valko.") + name;
  // The dotted name makes Python set the class's module to valko, so it prints as valko.Name.
  PyObject* cls = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, parents.ptr(), nullptr);
  // A null return means Python has already set the exception; python_error carries it up.
  if (!cls) throw nb::python_error();
  // The module attribute takes the only owned reference; the returned pointer is borrowed.
  m.attr(name) = nb::steal(cls);
  return cls;
}

PyObject* class_of(const Error& e) {
  using C = ErrorCode;
  // Codes not listed here leave the switch and get the base Error class.
  switch (e.code) {
    case C::InitFailed:
    case C::SimulationFailed:
    case C::WorkerCrashed:
    case C::PoolClosed:
    case C::LibraryLoad:
    case C::SandboxUnavailable:
    case C::ThreadFailed: return g.simulation;
    case C::Timeout: return g.timeout;
    case C::Cancelled: return g.cancelled;
    case C::SizingFailed: return g.sizing;
    case C::Bsim4Eval:
    case C::Bsim4Io:
    case C::Bsim4Model: return g.model;
    case C::LutSerialization:
    case C::LutKeySerialization: return g.cache;
    case C::Serialization:
    case C::PsfFileTooSmall:
    case C::PsfMissingTrailer:
    case C::PsfUnsupportedSignature:
    case C::PsfTruncated:
    case C::PsfUnexpectedChunk:
    case C::PsfUnknownDataType:
    case C::PsfUnknownPropertyType:
    case C::PsfUnknownSection:
    case C::PsfFormat: return g.parse;
    case C::ShellRefused:
    case C::LutInvalidKey:
    case C::PdsdmZeroOsr:
    case C::PdsdmTooManyBits: return g.invalid_argument;
    case C::Io:
    case C::LutIo:
    case C::PsfIo:
    case C::PdkIo:
    case C::PdkNotFound:
    case C::PdkCycle:
      // The subclass Python itself would pick for the errno, so `except FileNotFoundError` works.
      switch (e.os_errno) {
        case ENOENT: return g.file_not_found;
        case EACCES:
        case EPERM: return g.permission;
        case EISDIR: return g.is_a_directory;
        case ENOTDIR: return g.not_a_directory;
        default: return g.file;
      }
  }
  return g.error;
}

}  // namespace

void register_errors(nb::module_& m) {
  // Order matters: each class's bases must already exist, so Error comes first, SimulationError
  // precedes TimeoutError, and FileError precedes its four subclasses.
  g.error = make_class(m, "Error", "Base class of every error valko reports.", {PyExc_Exception});
  g.simulation = make_class(m, "SimulationError",
                            "A simulation, a worker process, the worker pool or the table generator failed.",
                            {g.error, PyExc_RuntimeError});
  g.timeout = make_class(m, "TimeoutError", "A worker did not answer within the pool's time-out.",
                         {g.simulation, PyExc_TimeoutError});
  // Not a SimulationError: nothing failed, the work was given up.
  g.cancelled = make_class(m, "CancelledError",
                           "A job was given up before it finished: its pool was closed, or the call "
                           "waiting for it was interrupted.",
                           {g.error, PyExc_RuntimeError});
  g.sizing =
      make_class(m, "SizingError", "gm/Id sizing found no operating point.", {g.error, PyExc_RuntimeError});
  g.model =
      make_class(m, "ModelError",
                 "A BSIM4 model file could not be read or evaluated, or a model draws random values where "
                 "a table needs its nominal ones.",
                 {g.error, PyExc_RuntimeError});
  g.cache = make_class(m, "CacheError", "A table could not be encoded or decoded for the LUT cache.",
                       {g.error, PyExc_RuntimeError});
  g.parse = make_class(m, "ParseError", "Malformed input: a PSF file or a worker's reply.",
                       {g.error, PyExc_ValueError});
  g.invalid_argument =
      make_class(m, "InvalidArgumentError", "An argument outside what the operation accepts.",
                 {g.error, PyExc_ValueError});
  g.file = make_class(m, "FileError", "A file could not be found, read or written; errno is set when known.",
                      {g.error, PyExc_OSError});
  g.file_not_found = make_class(m, "FileNotFoundError", "A file or directory does not exist.",
                                {g.file, PyExc_FileNotFoundError});
  g.permission =
      make_class(m, "PermissionError", "Access to a file was refused.", {g.file, PyExc_PermissionError});
  g.is_a_directory = make_class(m, "IsADirectoryError", "A directory was given where a file was expected.",
                                {g.file, PyExc_IsADirectoryError});
  g.not_a_directory = make_class(m, "NotADirectoryError", "A path component is not a directory.",
                                 {g.file, PyExc_NotADirectoryError});
  // Both: dict-style callers catch KeyError, and a wrong name is a bad argument value.
  g.signal_not_found = make_class(m, "SignalNotFoundError",
                                  "A signal name that the file does not hold; the text lists close matches.",
                                  {g.error, PyExc_KeyError, PyExc_ValueError});
  // KeyError shows its text quoted, as a key; this text is a sentence.
  nb::handle(g.signal_not_found).attr("__str__") = nb::cpp_function(
      [](nb::handle self) -> nb::str {
        nb::tuple args = nb::borrow<nb::tuple>(self.attr("args"));
        // With one argument it returns that argument's plain text, with no quoting; otherwise it
        // shows the whole args tuple.
        return args.size() == 1 ? nb::str(args[0]) : nb::str(self.attr("args"));
      },
      nb::is_method(), nb::sig("def __str__(self) -> str"));
  // Like an interpreter-level fault: a BaseException outside valko.Error, so broad
  // `except Exception` and `except valko.Error` blocks do not swallow a bug report.
  g.panic = make_class(m, "PanicException", "An internal invariant of valko was violated (a bug).",
                       {PyExc_BaseException});
}

nb::object error_object(const Error& e, std::string_view context, std::string_view filename) {
  PyObject* type = class_of(e);
  nb::object exc;
  // An I/O error whose message is just the OS text is rebuilt from (errno, strerror[, filename]),
  // so Python fills the errno, strerror and filename attributes itself.
  if (e.code == ErrorCode::PsfIo && e.message == os_error_text(e.os_errno)) {
    // OSError's own form: "[Errno 2] No such file or directory: 'name'".
    const char* text = std::strerror(e.os_errno);
    exc = filename.empty() ? nb::borrow(type)(e.os_errno, text)
                           : nb::borrow(type)(e.os_errno, text, nb::str(filename.data(), filename.size()));
  } else {
    // The context is prefixed to the error's own text, so callers pass it with any separator
    // already included.
    std::string text = std::string(context) + e.python_text();
    exc = nb::borrow(type)(nb::str(text.c_str(), text.size()));
    // errno is attached only when it is nonzero and the class derives from OSError, that is, the
    // FileError family.
    if (e.os_errno != 0 && PyObject_IsSubclass(type, PyExc_OSError) == 1) exc.attr("errno") = e.os_errno;
  }
  return exc;
}

void raise_error(const Error& e, std::string_view context, std::string_view filename) {
  nb::object exc = error_object(e, context, filename);
  // The type comes from the built instance itself, so it matches what class_of chose.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw nb::python_error();
}

void raise_signal_not_found(const std::string& msg) {
  // The value is a str; Python creates the SignalNotFoundError instance from it when the exception
  // is normalized.
  PyErr_SetObject(g.signal_not_found, nb::str(msg.c_str(), msg.size()).ptr());
  throw nb::python_error();
}

void panic(const std::string& msg) {
  // If a panic happens before register_errors has run, g.panic is still null, so SystemError is
  // used.
  PyErr_SetString(g.panic ? g.panic : PyExc_SystemError, msg.c_str());
  throw nb::python_error();
}

void raise_invalid_argument(const std::string& msg) {
  PyErr_SetString(g.invalid_argument, msg.c_str());
  throw nb::python_error();
}

}  // namespace valko::py
