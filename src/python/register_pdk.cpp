// flatten_pdk: the PDK flattener seen from Python.
#include <nanobind/stl/filesystem.h>
#include <nanobind/stl/string.h>

#include <cerrno>

#include "spice/pdk.hpp"
#include "python/common.hpp"
#include "python/register.hpp"

namespace valko::py {

namespace {

// OSError, or the subclass Python itself picks for the errno behind it (so that
// `except FileNotFoundError` works), carrying the message alone and the errno.
[[noreturn]] void raise_pdk(const pdk::PdkError& e) {
  PyObject* type = PyExc_OSError;
  int code = 0;
  if (e.kind == pdk::PdkError::Kind::Io && e.os.category() == std::generic_category()) code = e.os.value();
  if (e.kind == pdk::PdkError::Kind::Io && e.os.category() == std::system_category()) code = e.os.value();
  switch (code) {
    case ENOENT: type = PyExc_FileNotFoundError; break;
    case EACCES:
    case EPERM: type = PyExc_PermissionError; break;
    case EISDIR: type = PyExc_IsADirectoryError; break;
    case ENOTDIR: type = PyExc_NotADirectoryError; break;
    default: break;
  }
  nb::object exc = nb::borrow(type)(nb::str(e.message.c_str(), e.message.size()));
  if (code != 0) exc.attr("errno") = code;
  PyErr_SetObject(type, exc.ptr());
  throw nb::python_error();
}

}  // namespace

void register_pdk(nb::module_& m) {
  m.def(
      "flatten_pdk",
      [](const std::filesystem::path& path, const std::string& corner) {
        auto r = pdk::flatten_pdk(path.string(), corner);
        if (!r) raise_pdk(r.error());
        return std::move(*r);
      },
      nb::arg("path"), nb::arg("corner"),
      "Flatten a named corner section from a PDK ``.lib`` file.\n\n"
      "Every nested ``.lib <file> <section>`` redirect inside the corner block is expanded\n"
      "recursively (relative file names resolve against the including file) and the\n"
      "redirects themselves are removed, so the result is one self-contained string that can\n"
      "be fed to a simulator directly or written to disk and included.\n\n"
      "Args:\n"
      "    path: the library file (str or path-like).\n"
      "    corner: the section name, matched ignoring case (e.g. ``\"tt\"``).\n\n"
      "Raises:\n"
      "    IOError: a file cannot be read, the section is missing, or a section is\n"
      "        reached a second time.");
}

}  // namespace valko::py
