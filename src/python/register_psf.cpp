// Python classes of the PSF readers: PsfFile (binary PSF, PSFXL metadata, PSFASCII) and
// NgpsfFile (PSFXL companion files).
#include <nanobind/stl/complex.h>
#include <nanobind/stl/filesystem.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <filesystem>

#include "viewer/plotly.hpp"
#include "psf/dataset.hpp"
#include "psf/psfxl.hpp"
#include "viewer/viewer.hpp"
#include "psf/reader.hpp"
#include "psf/values.hpp"
#include "python/common.hpp"
#include "python/register.hpp"
#include "base/text.hpp"

namespace valko::py {

namespace {

// This formats `v` as lowercase hex without a prefix or leading zeros, for example 0x300 gives
// "300", and callers add "0x" themselves. 24 bytes hold the 16 digits of any 64-bit value plus the
// terminator.
std::string hex(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

// `unwrap` takes a result by rvalue and moves its value out on success. Otherwise it raises,
// passing `path` so the Python error names the file involved.
template <class T>
T unwrap(Result<T>&& r, const std::string& path = {}) {
  if (!r.ok()) raise_error(r.error(), {}, path);
  return std::move(r).value();
}

// The variant index is mapped to a Python type: 0 gives str, 1 gives int, and every other index
// gives float. The str is built with an explicit length, so embedded NUL bytes are kept.
nb::object prop_to_py(const psf::PropertyValue& v) {
  switch (v.v.index()) {
    case 0: return nb::str(std::get<0>(v.v).c_str(), std::get<0>(v.v).size());
    case 1: return nb::int_(std::get<1>(v.v));
    default: return nb::float_(std::get<2>(v.v));
  }
}

// A decoded array handed to NumPy without another copy: the array owns the vector.
template <class Vec>
nb::ndarray<nb::numpy, double> moved(Vec&& v) {
  // The vector is moved rather than copied onto the heap. Its `data()` stays valid for the array's
  // life because nothing resizes the heap vector afterwards.
  auto* heap = new std::decay_t<Vec>(std::move(v));
  // The capsule's deleter destroys the same vector type that was allocated, freeing the samples
  // when numpy drops the array.
  nb::capsule owner(heap, [](void* p) noexcept { delete static_cast<std::decay_t<Vec>*>(p); });
  std::size_t shape[1] = {heap->size()};
  return nb::ndarray<nb::numpy, double>(heap->data(), 1, shape, owner);
}

// This value stands in for the signature of PSFASCII files, which carry no binary signature field.
constexpr std::uint32_t kAsciiSignature = 0x41534349;  // "ASCI"

// `PyPsfFile` keeps the path (used in error messages) and the open reader. Two `mutable` caches,
// `values` and `binary_names`, are filled on first need by const methods, so later calls reuse
// them.
struct PyPsfFile {
  std::string path;
  psf::PsfReader reader;
  // Values are decoded on first use, so listing the names of a large file stays cheap.
  mutable std::optional<psf::Dataset> values;

  // The dataset is decoded on the first call, raising on failure. A failed decode leaves `values`
  // empty, so the next call tries again instead of reusing a broken state.
  const psf::Dataset& dataset() const {
    if (!values) values = unwrap(psf::read_dataset(reader), path);
    return *values;
  }

  // A binary file reports the signature from its own header, and a PSFASCII file reports the fixed
  // constant above.
  std::uint32_t signature() const { return reader.is_ascii() ? kAsciiSignature : reader.binary().signature; }
  // A run whose samples are in a `.psfxl` companion (0x300, or 0x400 metadata).
  bool is_psfxl() const { return !reader.is_ascii() && psf::is_psfxl_metadata(reader.binary()); }
  // What signal_names() lists: every name waveform() answers to. A binary file without
  // traces (operating points, info files) names its values in the VALUE section, so its
  // names come from decoding it.
  mutable std::optional<std::vector<std::string>> binary_names;

  // Raises when such a VALUE section cannot be decoded, unless `lenient` (then the names
  // of the TRACE section, possibly none, are given instead).
  std::vector<std::string> names(bool lenient = false) const {
    // `names` collects signal names from one of three sources: the decoded ASCII signals, the
    // decoded VALUE section of a binary file without traces and sweeps, or the binary TRACE
    // section.
    std::vector<std::string> out;
    // PSFASCII: the decoded signals (struct members as "<trace>.<member>", and the values
    // of info and operating-point files, which declare no traces).
    if (reader.is_ascii()) {
      // For PSFASCII the constructor has already filled `values`, so `dataset()` only returns it
      // here and decodes nothing.
      for (const auto& s : dataset().signals) out.emplace_back(s.name);
      return out;
    }
    // A cached list is returned as is. It is only stored after a full strict or successful pass
    // further down.
    if (binary_names) return *binary_names;
    const psf::PsfFile& f = reader.binary();
    // Only a binary file with neither traces nor sweeps but with a VALUE section, such as an
    // operating point, takes its names from decoding. Every other binary file lists its trace
    // names.
    if (f.traces.empty() && f.sweeps.empty() && psf::has_value_section(f)) {
      // If `dataset()` has already decoded the file, that result is reused rather than decoding a
      // second time.
      if (!values) {
        auto r = psf::read_dataset(reader);
        if (!r.ok()) {
          // In lenient mode a decode failure falls back to the trace names and returns without
          // caching. A later strict call therefore still raises instead of silently getting the
          // partial list.
          if (!lenient) raise_error(r.error(), {}, path);
          for (auto n : f.signal_names()) out.emplace_back(n);
          return out;
        }
        // The successful decode is kept in `values`, so a later `waveform()` or `value()` does not
        // decode the file again.
        values = std::move(r).value();
      }
      for (const auto& s : values->signals) out.emplace_back(s.name);
    } else {
      for (auto n : f.signal_names()) out.emplace_back(n);
    }
    // The names are cached only on this path, after the decode has worked or was not needed.
    binary_names = out;
    return out;
  }
  // This returns the header of whichever form the reader holds, so header queries work the same
  // for binary and ASCII files.
  const psf::PropertyBlock& header() const {
    return reader.is_ascii() ? reader.ascii().header : reader.binary().header;
  }
};

// This wrapper holds just the parsed `.psfxl` companion. Every method reads from its `file`
// member.
struct PyNgpsfFile {
  psf::NgpsfFile file;
};

const char* kPsfFileDoc =
    "Python-visible wrapper for a parsed PSF file — binary (`0x200`), PSFXL metadata (`0x300`), or "
    "PSFASCII text.  The format is auto-detected from the file contents.\n\n"
    "Example::\n\n"
    "    from valko import PsfFile\n"
    "    f = PsfFile(\"tran.tran.tran\")\n"
    "    f.is_psfxl, f.is_ascii\n"
    "    f.signal_names()\n"
    "    f.header_properties()\n"
    "    t, v = f.waveform(\"vout\")\n";

const char* kNgpsfDoc =
    "Python-visible wrapper for a `.psfxl` companion file.\n\n"
    "The file is a sequence of binary payloads separated by short ASCII tags; tags of class 3 "
    "are data records whose samples are stored as Blosc1 frames or raw binary64 runs.";

const char* kPlotDoc =
    "Write a self-contained interactive HTML page plotting the given records.\n\n"
    "One strip-chart pane per id in `record_ids` (top to bottom, duplicates allowed), all panes on one "
    "linked "
    "time axis with one hover cursor. `names` gives the pane names in order (missing names fall back to "
    "`record_0x<id>`; without `names`, panes are named \"<signal> [<units>]\" from the metadata file this "
    "file "
    "accompanies (its name without `.psfxl`) when it is there); `title` is the page title, inserted as given "
    "(default \"PSFXL waveforms\"). Every "
    "sample "
    "is embedded. Returns `html_path` as a string.\n\n"
    "The page loads Plotly.js 2.35.2 from its CDN; to work offline set `VALKO_PLOTLY_JS` to a local copy of "
    "that exact file (plotly 5.24.1 ships it as `plotly/package_data/plotly.min.js`), which is then inlined.";

const char* kServeDoc =
    "Launch a local HTTP viewer for this file and block forever.\n\n"
    "Serves on the IPv4 loopback address (127.0.0.1) at `port`. The UI is a strip-chart viewer with a "
    "searchable hierarchical signal tree; click a signal to add its pane. When `companion` names the binary "
    "PSF (PSFXL metadata) file, it is parsed to recover signal names, so the tree has human labels rather "
    "than hex record ids; without it, the metadata file this file accompanies (its name without `.psfxl`) is "
    "used when "
    "it is there. A pane gets a view of its record sized to its width (every sample, or the smallest and "
    "largest per "
    "pixel column) and a finer one on every zoom; clicks place two cursors on the record's samples. Only "
    "requests "
    "addressed to 127.0.0.1, localhost or [::1] with this port are answered (others get 403), so pages of "
    "other "
    "sites cannot read the waveforms. Blocks until the process is killed (Ctrl-C raises "
    "KeyboardInterrupt).\n\n"
    "The page loads Plotly.js 2.35.2 from its CDN; to work offline set `VALKO_PLOTLY_JS` to a local copy of "
    "that exact file, which the viewer then serves itself.\n\n"
    "From the start the viewer decodes the records in the background, largest first and one at a time, so "
    "that a long record draws at once when clicked; the records decoded ahead hold at most a quarter of the "
    "memory (2 GiB at most), or `VALKO_VIEWER_DECODE_AHEAD_MB` mebibytes when set (0: decode each record "
    "only when first shown).";

// The lookup decodes the dataset on first use. On a miss it builds one message listing close
// matches separated by ", ", and `raise_signal_not_found` ends the call with no return value.
const psf::Signal& find_signal(const PyPsfFile& f, const std::string& name) {
  const psf::Dataset& d = f.dataset();
  if (const psf::Signal* s = d.find(name)) return *s;
  std::string text = "signal " + fmt::debug_quote(name) + " not found";
  auto close = d.close_matches(name);
  if (!close.empty()) {
    text += "; close matches: ";
    for (std::size_t i = 0; i < close.size(); ++i) text += (i ? ", " : "") + fmt::debug_quote(close[i]);
  }
  raise_signal_not_found(text);
}

// The Python type depends on the kind. Complex values pair `re[i]` with `im[i]` for every index of
// `re`, integer values are copied into a new vector before conversion, text becomes a list of str,
// and everything else is real float data.
nb::object signal_values(const psf::Signal& s) {
  switch (s.kind) {
    case psf::ValueKind::Complex: {
      std::vector<std::complex<double>> z(s.re.size());
      for (std::size_t i = 0; i < z.size(); ++i) z[i] = {s.re[i], s.im[i]};
      return nb::cast(to_numpy(std::move(z)));
    }
    case psf::ValueKind::Integer: return nb::cast(to_numpy(std::vector<std::int64_t>(s.ints)));
    case psf::ValueKind::Text: return nb::cast(s.text);
    default: return nb::cast(to_numpy(s.re));
  }
}

void register_psf_file(nb::module_& m) {
  nb::class_<PyPsfFile>(m, "PsfFile", kPsfFileDoc)
      .def(
          "__init__",
          [](PyPsfFile* self, const std::filesystem::path& p) {
            std::string path = p.string();
            // Open failures raise with the path, before any object is constructed.
            psf::PsfReader reader = unwrap(psf::PsfReader::open(path), path);
            // A PSFASCII file is parsed with its values; its signals are known at once.
            std::optional<psf::Dataset> values;
            if (reader.is_ascii())
              values = unwrap(psf::dataset_from_ascii(std::move(std::get<1>(reader.v))), path);
            // Placement new builds the object in the storage nanobind has reserved for `self`.
            // `binary_names` starts empty and is filled by the first `names()` call.
            new (self) PyPsfFile{std::move(path), std::move(reader), std::move(values), std::nullopt};
          },
          nb::arg("path"))
      .def_prop_ro("path", [](const PyPsfFile& f) { return f.path; })
      .def_prop_ro("size",
                   [](const PyPsfFile& f) -> std::uint64_t {
                     // A binary file reports the byte count it loaded. A PSFASCII file is stat'ed
                     // at call time instead, and gives 0 when that fails, for example when the
                     // file was removed since it was opened.
                     if (!f.reader.is_ascii()) return f.reader.binary().data.size();
                     struct stat st;
                     if (::stat(f.path.c_str(), &st) != 0) return 0;
                     return static_cast<std::uint64_t>(st.st_size);
                   })
      .def_prop_ro("is_ascii", [](const PyPsfFile& f) { return f.reader.is_ascii(); })
      .def_prop_ro("is_psfxl", [](const PyPsfFile& f) { return f.is_psfxl(); })
      .def_prop_ro("signature", [](const PyPsfFile& f) { return f.signature(); })
      .def_prop_ro(
          "psfxl_companion",
          [](const PyPsfFile& f) -> std::optional<std::string> {
            // Only a PSFXL metadata file has a companion. Every other file gives None.
            if (!f.is_psfxl()) return std::nullopt;
            return psf::psfxl_companion_path(f.reader.binary());
          },
          "Path to the expected PSFXL waveform companion (binary PSFXL only).")
      .def(
          "signal_names", [](const PyPsfFile& f) { return f.names(); },
          "Flat list of every signal name in trace order (groups expanded). A binary file without traces "
          "(an operating point, an info file) lists the values it holds, a struct value under its own name "
          "(its members are `\"<name>.<member>\"`).")
      .def(
          "sweep_variables",
          [](const PyPsfFile& f) {
            // The names are taken straight from the parsed SWEEP section without decoding values,
            // so this is cheap even on large files.
            std::vector<std::string> out;
            if (f.reader.is_ascii()) {
              for (const auto& s : f.reader.ascii().sweeps) out.push_back(s.name);
            } else {
              for (const auto& s : f.reader.binary().sweeps) out.push_back(s.name);
            }
            return out;
          },
          "Sweep variable names (typically `[\"time\"]` for transient analysis).")
      .def(
          "sweep_points",
          [](const PyPsfFile& f) -> std::optional<std::int32_t> {
            // The first property named exactly "PSF sweep points" decides the result. It gives
            // None if that property is absent or its value is not an int32.
            for (const auto& p : f.header().props)
              if (p.name == "PSF sweep points")
                return p.value.is_int32() ? std::optional<std::int32_t>(std::get<1>(p.value.v))
                                          : std::nullopt;
            return std::nullopt;
          },
          "Number of sweep points declared in the header, if present.")
      .def(
          "header_properties",
          [](const PyPsfFile& f) {
            // Properties are inserted in header order. If two share a name, the later one
            // overwrites the earlier in the dict.
            nb::dict d;
            for (const auto& p : f.header().props)
              d[nb::str(p.name.c_str(), p.name.size())] = prop_to_py(p.value);
            return d;
          },
          nb::sig("def header_properties(self) -> dict[str, str | int | float]"),
          "Dict of header properties, preserving the native scalar types.")
      .def(
          "trace_structure",
          [](const PyPsfFile& f) {
            // Only the top level of the trace list is counted, with a group's direct members added
            // to `children`. For example, 3 plain traces and one group of 4 give (3, 1, 4).
            std::uint64_t refs = 0, groups = 0, children = 0;
            if (f.reader.is_ascii()) {
              for (const auto& n : f.reader.ascii().traces) {
                if (n.is_group())
                  ++groups, children += n.group().members.size();
                else
                  ++refs;
              }
            } else {
              for (const auto& n : f.reader.binary().traces) {
                if (n.is_group())
                  ++groups, children += n.group().members.size();
                else
                  ++refs;
              }
            }
            return std::make_tuple(refs, groups, children);
          },
          "Trace section structural counts: `(n_bare_refs, n_groups, n_children_in_groups)`.\n\n"
          "A plain trace counts as a bare reference; a group adds one group and its members.")
      .def(
          "sweep_axis",
          [](const PyPsfFile& f) {
            // An empty sweep axis, as in operating-point and info files, raises `ValueError` here.
            // `waveform()` instead returns the empty axis.
            const auto& d = f.dataset();
            if (d.sweep.empty())
              raise(PyExc_ValueError, "sweep axis values not available: the file has no sweep");
            return to_numpy(d.sweep);
          },
          "Sweep axis as a numpy array. Raises `ValueError` for a file without a sweep (operating points, "
          "info files).")
      .def_prop_ro(
          "sweep_name",
          [](const PyPsfFile& f) -> std::optional<std::string> {
            // An empty sweep name is reported as None, so callers can test `is None` for files
            // without a sweep.
            const auto& d = f.dataset();
            if (d.sweep_name.empty()) return std::nullopt;
            return d.sweep_name;
          },
          "Name of the sweep variable (e.g. \"time\", \"freq\"), or None for a file without a sweep.")
      .def_prop_ro(
          "sweep_units", [](const PyPsfFile& f) { return f.dataset().sweep_units; },
          "Units of the sweep variable (e.g. \"s\"); empty when the file does not say.")
      .def(
          "units", [](const PyPsfFile& f, const std::string& name) { return find_signal(f, name).units; },
          nb::arg("name"), "Units of a signal (e.g. \"V\", \"A\"); empty when the file does not say.")
      .def(
          "members", [](const PyPsfFile& f) { return f.dataset().members; },
          "Files of a multi-sweep or family index (`.sweep`, `.montecarlo`), as the index names them; "
          "empty for an ordinary file.")
      .def(
          "waveform",
          [](const PyPsfFile& f, const std::string& name) {
            // The sweep axis is converted again on each call, alongside the signal's values. For a
            // file without a sweep it is empty.
            const psf::Signal& s = find_signal(f, name);
            return nb::make_tuple(to_numpy(f.dataset().sweep), signal_values(s));
          },
          nb::arg("name"),
          nb::sig("def waveform(self, name: str) -> tuple[numpy.typing.NDArray[numpy.float64], "
                  "numpy.typing.NDArray[numpy.float64] | numpy.typing.NDArray[numpy.complex128] | "
                  "numpy.typing.NDArray[numpy.int64] | list[str]]"),
          "Values of a signal over the sweep.  Returns `(sweep_axis, values)`.\n\n"
          "Works for binary PSF, PSFASCII and PSFXL files alike. Values are float64, complex128 for "
          "complex signals (AC, S-parameters, noise), int64 for integer signals and a list of str for "
          "text. A struct member is named `\"<signal>.<member>\"` (e.g. `\"M1.gm\"` in an operating-point "
          "file). A file without a sweep gives an empty sweep axis and one value per signal. A name the "
          "file does not hold raises `valko.SignalNotFoundError` (both a `KeyError` and a `ValueError`) "
          "listing close matches.")
      .def(
          "value",
          [](const PyPsfFile& f, const std::string& name) -> nb::object {
            // Exactly one value is required. A swept signal of 1001 points, for example, raises
            // `ValueError` pointing the caller to `waveform()`.
            const psf::Signal& s = find_signal(f, name);
            if (s.size() != 1)
              raise(PyExc_ValueError, "signal " + fmt::debug_quote(name) + " holds " +
                                          std::to_string(s.size()) +
                                          " values; use waveform() for a swept signal");
            switch (s.kind) {
              case psf::ValueKind::Complex: return nb::cast(std::complex<double>(s.re[0], s.im[0]));
              case psf::ValueKind::Integer: return nb::int_(s.ints[0]);
              case psf::ValueKind::Text: return nb::str(s.text[0].c_str(), s.text[0].size());
              default: return nb::float_(s.re[0]);
            }
          },
          nb::arg("name"), nb::sig("def value(self, name: str) -> float | complex | int | str"),
          "The single value of a signal in a file without a sweep (an operating point, an info file).")
      .def(
          "describe",
          [](const PyPsfFile& f) {
            // A PSFASCII file gets a single line giving signal and sweep point counts. Its names
            // are already decoded, so this costs no further parsing.
            std::string out;
            if (f.reader.is_ascii()) {
              const auto& a = f.reader.ascii();
              out = "PSFASCII " + f.path + " (" + std::to_string(f.names().size()) + " signals, " +
                    std::to_string(a.sweep_values.size()) + " sweep points)\n";
              return out;
            }
            const auto& b = f.reader.binary();
            // The binary summary reports raw counts of bytes, TOC sections, types, sweeps and
            // traces, then lists the header properties and each sweep's id and type id.
            out = "PSF " + f.path + " signature=0x" + hex(b.signature) + " (" +
                  std::to_string(b.data.size()) + " bytes) sections=" + std::to_string(b.toc.size()) +
                  " types=" + std::to_string(b.types.size()) + " sweep=" + std::to_string(b.sweeps.size()) +
                  " traces=" + std::to_string(b.traces.size()) + "\n";
            out += "  header properties:\n";
            for (const auto& p : b.header.props) out += "    " + p.name + " = " + p.value.debug() + "\n";
            if (!b.sweeps.empty()) {
              out += "  sweep:\n";
              for (const auto& s : b.sweeps)
                out += "    id=" + std::to_string(static_cast<std::int32_t>(s.id)) + " name=" + s.name +
                       " datatypeid=" + std::to_string(static_cast<std::int32_t>(s.type_id)) + "\n";
            }
            return out;
          },
          "Short human-readable summary.")
      .def("__repr__", [](const PyPsfFile& f) {
        // `names(true)` keeps `__repr__` from raising when a VALUE section cannot be decoded. It
        // shows the trace-name count instead.
        return "PsfFile(path=" + fmt::debug_quote(f.path) + ", signature=0x" + hex(f.signature()) +
               ", signals=" + std::to_string(f.names(true).size()) + ")";
      });
}

// A record counts as self-contained unless its codec is Inline or Unknown. The Blosc frame fields
// are only added when a primary frame was parsed.
nb::dict record_dict(const psf::PsfxlRecord& r) {
  nb::dict d;
  d["record_id"] = r.record_id;
  d["codec"] = psf::codec_label(r.codec, r.codec_byte);
  d["payload_start"] = r.payload_start;
  d["payload_end"] = r.payload_end;
  d["self_contained"] = r.codec != psf::Codec::Inline && r.codec != psf::Codec::Unknown;
  if (r.primary) {
    const auto& f = *r.primary;
    d["nbytes"] = f.nbytes;
    d["blocksize"] = f.blocksize;
    d["cbytes"] = f.cbytes;
    // Samples are 8-byte doubles, so for example an `nbytes` of 8000 gives 1000 samples.
    d["sample_count"] = f.nbytes / 8;
    // The frame offset is relative to its payload. Adding `payload_start` makes `stream_start` and
    // `stream_end` absolute offsets in the file.
    std::uint64_t start = r.payload_start + f.offset;
    d["stream_start"] = start;
    d["stream_end"] = start + f.stream.size();
  }
  return d;
}

void register_ngpsf_file(nb::module_& m) {
  nb::class_<PyNgpsfFile>(m, "NgpsfFile", kNgpsfDoc)
      .def(
          "__init__",
          [](PyNgpsfFile* self, const std::filesystem::path& p) {
            std::string path = p.string();
            // Parse errors are raised with the path, before the object is built in nanobind's
            // storage.
            psf::NgpsfFile file = unwrap(psf::NgpsfFile::open(path), path);
            new (self) PyNgpsfFile{std::move(file)};
          },
          nb::arg("path"))
      .def_prop_ro("path", [](const PyNgpsfFile& f) { return f.file.path; })
      .def_prop_ro("size",
                   [](const PyNgpsfFile& f) { return static_cast<std::uint64_t>(f.file.data.size()); })
      .def(
          "tags",
          [](const PyNgpsfFile& f) {
            nb::list out;
            // The tags are listed in stored order. Each entry pairs the byte offset of a tag with
            // its text.
            for (const auto& t : f.file.tags) out.append(nb::make_tuple(t.offset, t.text));
            return out;
          },
          nb::sig("def tags(self) -> list[tuple[int, str]]"), "All tags as `(offset, text)` pairs.")
      .def(
          "num_tags", [](const PyNgpsfFile& f) { return f.file.tags.size(); },
          "Total number of ASCII-tag boundaries detected in the file.")
      .def(
          "data_record_count",
          [](const PyNgpsfFile& f) {
            // A tag counts as a data record when its first part is made only of the digits 0-9. An
            // empty first part also counts, since the loop never clears `digits`.
            std::size_t n = 0;
            for (const auto& t : f.file.tags) {
              bool digits = true;
              for (char c : t.parts[0]) digits = digits && c >= '0' && c <= '9';
              n += digits;
            }
            return n;
          },
          "Count of \"data record\" tags (those whose name is a pure digit run, e.g. `3:0`, `3:1`, …).")
      .def(
          "slice",
          [](const PyNgpsfFile& f, std::size_t start, std::size_t end) {
            // `end` is exclusive and must not pass the data size. `start == end` gives an empty
            // list, and every byte becomes a separate Python int.
            if (start > end || end > f.file.data.size()) raise(PyExc_ValueError, "slice bounds out of range");
            nb::list out;
            for (std::size_t i = start; i < end; ++i) out.append(nb::int_(f.file.data[i]));
            return out;
          },
          nb::arg("start"), nb::arg("end"), nb::sig("def slice(self, start: int, end: int) -> list[int]"),
          "Read a slice of the underlying bytes between `start` and `end`. Handy for poking at payloads "
          "between "
          "consecutive tags from Python.")
      .def(
          "parse_data_records",
          [](const PyNgpsfFile& f) {
            nb::list out;
            // The records are parsed again on each call, and every parsed record is returned,
            // including ones whose codec cannot be decoded.
            for (const auto& r : f.file.parse_data_records()) out.append(record_dict(r));
            return out;
          },
          nb::sig("def parse_data_records(self) -> list[dict[str, typing.Any]]"),
          "Parse every data record (tag class 3) into a dict: record_id, codec, payload_start, payload_end, "
          "self_contained, and for records with a Blosc1 frame nbytes, blocksize, cbytes, sample_count, "
          "stream_start, stream_end.")
      .def(
          "decode_record",
          [](const PyNgpsfFile& f, std::uint64_t record_id) {
            // Each call parses all records again. The first record with a matching id is decoded,
            // and a decode failure is raised through `unwrap`.
            for (const auto& r : f.file.parse_data_records())
              if (r.record_id == record_id) return moved(unwrap(r.decode_values()));
            // This is reached only when no parsed record has the id, which raises `KeyError`.
            raise(PyExc_KeyError, "record 0x" + hex(record_id) + " not found");
          },
          nb::arg("record_id"),
          "Decode a single record's **value** stream to a numpy f64 array.\n\n"
          "Raises `KeyError` when no record has that id and `ValueError` when it cannot be decoded.")
      .def(
          "decode_waveform",
          [](const PyNgpsfFile& f, std::uint64_t record_id) {
            // Both arrays are moved into numpy capsules, so the time axis and values are not
            // copied again after decoding.
            auto tv = unwrap(f.file.decode_waveform(record_id));
            return std::make_pair(moved(std::move(tv.first)), moved(std::move(tv.second)));
          },
          nb::arg("record_id"),
          "Decode a record's paired `(time, values)` waveform.\n\n"
          "Back-referenced records borrow the time axis of an earlier standalone record; aliased records "
          "resolve to the earlier record they repeat.")
      .def(
          "decode_all",
          [](const PyNgpsfFile& f) {
            nb::list out;
            // Records that fail to decode are skipped silently, so the list can be shorter than
            // the number of data records.
            for (const auto& r : f.file.parse_data_records()) {
              auto v = r.decode_values();
              if (v.ok()) out.append(nb::make_tuple(r.record_id, moved(std::move(v).value())));
            }
            return out;
          },
          nb::sig("def decode_all(self) -> list[tuple[int, numpy.typing.NDArray[numpy.float64]]]"),
          "Decode every record's values into a list of `(record_id, numpy.ndarray[float64])` tuples.  Skips "
          "records that fail to decode (inline, unknown codec, or malformed).")
      .def(
          "plot_records_html",
          [](const PyNgpsfFile& f, const std::vector<std::uint64_t>& record_ids,
             const std::filesystem::path& html_path, const std::optional<std::vector<std::string>>& names,
             const std::optional<std::string>& title) {
            std::string out = html_path.string();
            auto records = f.file.parse_data_records();
            // Names given by the caller are used exactly as given. The metadata file is consulted
            // only when `names` is None.
            std::optional<std::vector<std::string>> panes = names;
            // Unnamed panes take their signal's name and units from the metadata file this
            // `.psfxl` file accompanies, when it is there.
            if (!panes) {
              // Without a metadata file beside the `.psfxl`, `panes` stays None and naming is left
              // to `plot_records_to_html`.
              if (auto meta = psf::viewer::metadata_beside(f.file)) {
                auto infos = psf::viewer::record_infos(f.file, &*meta);
                panes.emplace();
                for (auto id : record_ids) {
                  // The search is linear and repeated for each requested id, so duplicate ids get
                  // the same name. The first matching info wins.
                  auto it = std::find_if(infos.begin(), infos.end(), [id](const psf::viewer::RecordInfo& r) {
                    return r.record_id == id;
                  });
                  if (it == infos.end() || !it->name) {
                    panes->push_back("record_0x" + hex(id));
                  } else {
                    // A name with units becomes, for example, "vout [V]". Empty units leave just
                    // the name.
                    panes->push_back(*it->name + (it->units.empty() ? "" : " [" + it->units + "]"));
                  }
                }
              }
            }
            // Write errors raise with the output path, and on success the path is returned as a
            // string.
            unwrap(psf::plot_records_to_html(f.file, records, record_ids, panes, title, out), out);
            return out;
          },
          nb::arg("record_ids"), nb::arg("html_path"), nb::arg("names") = nb::none(),
          nb::arg("title") = nb::none(), kPlotDoc)
      .def(
          "serve",
          [](const PyNgpsfFile& f, std::uint16_t port,
             const std::optional<std::filesystem::path>& companion) {
            // The companion is read and parsed before the GIL is released, so its errors are
            // raised as ordinary Python exceptions.
            std::optional<psf::PsfFile> parsed;
            if (companion) {
              std::string cpath = companion->string();
              auto bytes = unwrap(psf::read_whole_file(cpath), cpath);
              parsed = unwrap(psf::PsfFile::from_bytes(cpath, std::move(bytes)));
            }
            // The file is opened again from its path, giving the server its own `NgpsfFile` to
            // take by move. The Python object keeps its copy intact.
            psf::NgpsfFile file = unwrap(psf::NgpsfFile::open(f.file.path), f.file.path);
            Status<> res = Unit{};
            bool signalled = false;
            {
              // The GIL is released for the whole serve loop so other Python threads keep running
              // while this call blocks.
              nb::gil_scoped_release unlocked;
              // Ctrl-C reaches Python only through PyErr_CheckSignals; ask it now and then.
              auto interrupted = [&signalled] {
                // `PyErr_CheckSignals` needs the GIL, so it is taken back just for the check. A
                // pending Ctrl-C sets `signalled`, which makes the server stop.
                nb::gil_scoped_acquire locked;
                signalled = PyErr_CheckSignals() != 0;
                return signalled;
              };
              res = psf::viewer::serve(std::move(file), std::move(parsed), port, interrupted);
            }
            // The interrupt is checked before `res`, so Ctrl-C surfaces as the pending
            // `KeyboardInterrupt` rather than as any error the stopped server returned.
            if (signalled) throw nb::python_error();
            if (!res.ok()) raise_error(res.error());
          },
          nb::arg("port") = 8765, nb::arg("companion") = nb::none(), kServeDoc)
      .def("__repr__", [](const PyNgpsfFile& f) {
        return "NgpsfFile(path=" + fmt::debug_quote(f.file.path) +
               ", size=" + std::to_string(f.file.data.size()) +
               ", tags=" + std::to_string(f.file.tags.size()) + ")";
      });
}

}  // namespace

void register_psf(nb::module_& m) {
  // Both classes are registered in one call, and this is the only function here visible outside
  // the anonymous namespace.
  register_psf_file(m);
  register_ngpsf_file(m);
}

}  // namespace valko::py
