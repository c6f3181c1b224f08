// What every kind of PSF file decodes to: named signals with their values over one sweep
// (or a single point), the header, and the members of a multi-sweep or family index.
// Binary PSF, PSFASCII and PSFXL each fill one of these, so callers read any of them one way.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "psf/property.hpp"

namespace valko::psf {

struct PsfReader;
struct PsfFile;
struct NgpsfFile;
struct DataTypeRef;
struct TraceGroup;

enum class ValueKind : std::uint8_t { Real, Complex, Integer, Text };

struct Signal {
  // Trace name; a struct member is "<trace>.<member>" (nested members joined the same way).
  std::string name;
  std::string units;  // the "units" property of the trace or its type; empty when there is none
  ValueKind kind = ValueKind::Real;
  std::vector<double> re;          // Real; real parts of Complex
  std::vector<double> im;          // Complex only
  std::vector<std::int64_t> ints;  // Integer only
  std::vector<std::string> text;   // Text only
  std::size_t size() const;
};

struct Dataset {
  PropertyBlock header;
  // The first sweep variable; all empty for a file without a sweep (operating points,
  // info files), whose signals then hold one value each.
  std::string sweep_name, sweep_units;
  std::vector<double> sweep;
  std::vector<Signal> signals;  // trace order, groups expanded, struct members flattened
  // Files of a multi-sweep or family index (a `.sweep` / `.montecarlo` file), as written
  // in the file, in order; empty for an ordinary file.
  std::vector<std::string> members;

  // The first signal of that name. Looked up through an index that grows with `signals`
  // (files hold tens of thousands of struct members, looked up one by one).
  const Signal* find(std::string_view name) const;
  // Up to `n` signal names closest to `name` (edit distance, case-insensitive), best first.
  std::vector<std::string_view> close_matches(std::string_view name, std::size_t n = 5) const;

 private:
  mutable std::unordered_map<std::string, std::size_t> index_;
  mutable std::size_t indexed_ = 0;  // signals[0, indexed_) are in index_
};

// Decodes the values of a parsed file of any kind. A PSFXL metadata file (signature 0x400
// or 0x300) reads its samples from the `.psfxl` companion beside it.
Result<Dataset> read_dataset(const PsfReader& reader);

// "<file>.psfxl" beside a binary file, and whether that file exists (a PSFXL run).
std::string psfxl_companion_path(const PsfFile& file);
bool has_psfxl_companion(const PsfFile& file);
// The metadata file a `.psfxl` companion accompanies: its path without ".psfxl"; none when
// the path does not end so.
std::optional<std::string> psfxl_metadata_path(std::string_view companion);
// A file whose samples are in a `.psfxl` companion: it has one beside it, or it is a
// 0x300/0x400 file without values of its own.
bool is_psfxl_metadata(const PsfFile& file);

// The "units" property of a trace, else of its type; empty when neither has one.
std::string units_of(const PsfFile& file, const DataTypeRef& ref);

// A trace of a PSFXL metadata file with the id its record carries in the companion: its
// own, or for the only member of a group, the group's. `group` is the group it is a member
// of, null for a trace of its own.
struct PsfxlTrace {
  const DataTypeRef* ref = nullptr;
  std::uint32_t id = 0;
  const TraceGroup* group = nullptr;
};
// Every trace of `metadata`, groups expanded, in file order.
std::vector<PsfxlTrace> psfxl_traces(const PsfFile& metadata);

// One function per kind; read_dataset picks the right one.
Result<Dataset> dataset_from_binary(const PsfFile& file);
Result<Dataset> dataset_from_ascii(const struct PsfAscii& file);
// The same, taking the values over instead of copying them: `file` keeps everything but
// its columns.
Result<Dataset> dataset_from_ascii(struct PsfAscii&& file);
Result<Dataset> dataset_from_psfxl(const PsfFile& metadata, const NgpsfFile& companion);

}  // namespace valko::psf
