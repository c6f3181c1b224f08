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
        // `path.string()` turns the Python path-like into a `std::string`. `corner` is passed as
        // given, so matching the section name (ignoring case, per the docstring) is done inside
        // `pdk::flatten_pdk`.
        auto r = pdk::flatten_pdk(path.string(), corner);
        // `r` holds either the flattened text or an error. On failure, `raise_error` reports that
        // error to Python, and the dereference below expects only a successful `r`.
        if (!r) raise_error(r.error());
        // Moving the string out of `r` saves one more copy of what can be a text of up to a
        // gibibyte before nanobind converts it to a Python str.
        return std::move(*r);
      },
      nb::arg("path"), nb::arg("corner"),
      "Flatten a named corner section from a PDK ``.lib`` file.\n\n"
      "Every nested ``.lib <file> <section>`` redirect inside the corner block is expanded\n"
      "recursively (relative file names resolve against the including library file), and so\n"
      "is every ``.include`` line inside what is expanded (looked for as ngspice looks: in\n"
      "the working directory, then beside the file that includes it). The redirects and\n"
      "includes themselves are removed, so the result is one self-contained string that\n"
      "refers to no other file: it can be fed to a simulator directly or written to disk\n"
      "and included from any directory.\n\n"
      "Args:\n"
      "    path: the library file (str or path-like).\n"
      "    corner: the section name, matched ignoring case (e.g. ``\"tt\"``).\n\n"
      "A section that several others redirect to (a diamond, common in real kits) is\n"
      "expanded at each redirect, as ngspice reads it; only a section reached again through\n"
      "its own redirects is a cycle. Files are told apart by canonical path, so\n"
      "``./self.lib`` is the same file as ``self.lib``. Only regular files are read (a FIFO\n"
      "or a device such as /dev/zero is refused, never waited on or read without end), each\n"
      "of at most 256 MiB, and the flattened text may be at most 1 GiB: its size is summed\n"
      "before anything is copied, so a kit that would expand past that is refused at once.\n\n"
      "Raises:\n"
      "    IOError: a file cannot be read, is not a regular file or is over the size limit\n"
      "        (errno EFBIG), the section is missing, or a redirect or include leads back to a\n"
      "        text that is being expanded (a cycle).");
}

}  // namespace valko::py
