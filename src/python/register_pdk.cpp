// flatten_pdk: the PDK flattener seen from Python.
#include <nanobind/stl/filesystem.h>
#include <nanobind/stl/string.h>

#include "spice/pdk.hpp"
#include "python/common.hpp"
#include "python/register.hpp"

namespace valko::py {

void register_pdk(nb::module_& m) {
  m.def(
      "flatten_pdk",
      [](const std::filesystem::path& path, const std::string& corner) {
        auto r = pdk::flatten_pdk(path.string(), corner);
        if (!r) raise_error(r.error());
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
