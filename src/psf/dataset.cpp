#include "psf/dataset.hpp"

#include <algorithm>
#include <filesystem>
#include <type_traits>
#include <utility>

#include "base/text.hpp"
#include "psf/psfascii.hpp"
#include "psf/psfxl.hpp"
#include "psf/reader.hpp"
#include "psf/values.hpp"

namespace valko::psf {

std::size_t Signal::size() const {
  switch (kind) {
    case ValueKind::Integer: return ints.size();
    case ValueKind::Text: return text.size();
    default: return re.size();
  }
}

const Signal* Dataset::find(std::string_view name) const {
  if (indexed_ > signals.size()) {  // signals were taken away: start again
    index_.clear();
    indexed_ = 0;
  }
  for (; indexed_ < signals.size(); ++indexed_) index_.try_emplace(signals[indexed_].name, indexed_);
  auto it = index_.find(std::string(name));
  return it == index_.end() ? nullptr : &signals[it->second];
}

namespace {

// Levenshtein distance over ASCII-lower-cased bytes; names are short, so the quadratic
// table costs nothing next to reading the file.
std::size_t distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diag = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t up = row[j];
      bool same = fmt::ascii_lower(a[i - 1]) == fmt::ascii_lower(b[j - 1]);
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (same ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

}  // namespace

std::vector<std::string_view> Dataset::close_matches(std::string_view name, std::size_t n) const {
  std::vector<std::pair<std::size_t, std::string_view>> scored;
  // A name further away than about half its length is noise, not a suggestion.
  const std::size_t limit = std::max<std::size_t>(1, name.size() / 2);
  for (const auto& s : signals) {
    std::size_t d = distance(name, s.name);
    bool contains = name.size() >= 2 && fmt::contains_ascii_ci(s.name, name);
    if (d <= limit || contains) scored.emplace_back(contains ? std::min(d, limit) : d, s.name);
  }
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < scored.size() && i < n; ++i) out.push_back(scored[i].second);
  return out;
}

std::string psfxl_companion_path(const PsfFile& file) {
  std::filesystem::path companion(file.path);
  companion.replace_filename(companion.filename().string() + ".psfxl");
  return companion.string();
}

std::optional<std::string> psfxl_metadata_path(std::string_view companion) {
  constexpr std::string_view kSuffix = ".psfxl";
  if (companion.size() <= kSuffix.size() || !companion.ends_with(kSuffix)) return std::nullopt;
  return std::string(companion.substr(0, companion.size() - kSuffix.size()));
}

bool has_psfxl_companion(const PsfFile& file) {
  std::error_code ec;
  return std::filesystem::is_regular_file(psfxl_companion_path(file), ec);
}

bool is_psfxl_metadata(const PsfFile& file) {
  if (has_psfxl_companion(file)) return true;
  return (file.signature == kSignaturePsfxl || file.signature == kSignatureSwept) && !has_value_section(file);
}

Result<Dataset> read_dataset(const PsfReader& reader) {
  if (reader.is_ascii()) return dataset_from_ascii(reader.ascii());
  const PsfFile& file = reader.binary();
  // A PSFXL metadata file (0x300, or 0x400 as written today) holds no values of its own;
  // 0x300 and 0x400 also serve ordinary files with values, so the companion decides.
  if (is_psfxl_metadata(file)) {
    VALKO_TRY(xl, NgpsfFile::open(psfxl_companion_path(file)));
    return dataset_from_psfxl(file, xl);
  }
  return dataset_from_binary(file);
}

namespace {

template <class File>
Result<Dataset> ascii_dataset(File&& file) {
  Dataset out;
  out.header = file.header;
  if (!file.sweeps.empty()) {
    const AsciiSignalRef& sweep = file.sweeps.front();
    out.sweep_name = sweep.name;
    out.sweep = file.sweep_values;
    // The sweep's own "units" property, else its type's.
    auto units = [](const PropertyBlock& b) -> const std::string* {
      for (const auto& p : b.props)
        if (p.name == "units" && p.value.is_string()) return &std::get<0>(p.value.v);
      return nullptr;
    };
    const std::string* u = units(sweep.properties);
    for (const auto& t : file.types)
      if (!u && t.name == sweep.type_name) u = units(t.properties);
    if (u) out.sweep_units = *u;
  }
  out.signals.reserve(file.columns.size());
  for (const auto& c : file.columns) {
    const Signal& s = c.signal;
    if (c.mixed) return err(psf_error::format("signal " + s.name + " mixes value kinds"));
    // Every signal of a swept file has one value per sweep point; anything else (a trace
    // named twice, an ARRAY value) cannot be laid over the sweep.
    if (!file.sweeps.empty() && s.size() != out.sweep.size())
      return err(psf_error::format("signal " + fmt::debug_quote(s.name) + " holds " +
                                   std::to_string(s.size()) + " values for " +
                                   std::to_string(out.sweep.size()) + " sweep points"));
  }
  if constexpr (std::is_const_v<std::remove_reference_t<File>>) {
    for (const auto& c : file.columns) out.signals.push_back(c.signal);
  } else {
    for (auto& c : file.columns) out.signals.push_back(std::move(c.signal));
    file.columns.clear();
  }
  return out;
}

}  // namespace

Result<Dataset> dataset_from_ascii(const PsfAscii& file) { return ascii_dataset(file); }
Result<Dataset> dataset_from_ascii(PsfAscii&& file) { return ascii_dataset(std::move(file)); }

namespace {

std::string string_property(const PropertyBlock& b, std::string_view name) {
  for (const auto& p : b.props)
    if (p.name == name && p.value.is_string()) return std::get<0>(p.value.v);
  return {};
}

// The record of a trace: the one whose tag stands at the offset the metadata gives (the
// offset names the 0 byte in front of the tag), else the one whose id is the trace id
// (for the only member of a group, the group's id).
const PsfxlRecord* record_of(const DataTypeRef& ref, std::uint32_t id,
                             const std::vector<PsfxlRecord>& records) {
  for (const auto& r : records) {
    if (ref.psfxl ? r.tag->offset == ref.psfxl->offset + 1 : r.record_id == id) return &r;
  }
  return nullptr;
}

}  // namespace

std::string units_of(const PsfFile& file, const DataTypeRef& ref) {
  std::string u = string_property(ref.properties, "units");
  if (!u.empty()) return u;
  for (const auto& t : file.types)
    if (t.id == ref.type_id) return string_property(t.properties, "units");
  return {};
}

std::vector<PsfxlTrace> psfxl_traces(const PsfFile& metadata) {
  std::vector<PsfxlTrace> out;
  for (const auto& n : metadata.traces) {
    if (!n.is_group()) {
      out.push_back({&n.trace(), n.trace().id, nullptr});
      continue;
    }
    const auto& g = n.group();
    for (const auto& m : g.members) out.push_back({&m, g.members.size() == 1 ? g.id : m.id, &g});
  }
  return out;
}

Result<Dataset> dataset_from_psfxl(const PsfFile& metadata, const NgpsfFile& companion) {
  Dataset out;
  out.header = metadata.header;
  if (!metadata.sweeps.empty()) {
    out.sweep_name = metadata.sweeps.front().name;
    out.sweep_units = units_of(metadata, metadata.sweeps.front());
  }
  const auto records = companion.parse_data_records();
  bool have_sweep = false;
  for (const PsfxlTrace& t : psfxl_traces(metadata)) {
    const DataTypeRef* ref = t.ref;
    const std::uint32_t id = t.id;
    const PsfxlRecord* rec = record_of(*ref, id, records);
    if (!rec) {
      std::string where =
          ref->psfxl ? "at offset " + std::to_string(ref->psfxl->offset) : "with id " + std::to_string(id);
      return err(psf_error::format("signal " + ref->name + ": no record " + where + " in " + companion.path));
    }
    VALKO_TRY(tv, companion.decode_record(records, static_cast<std::size_t>(rec - records.data())));
    auto& [time, values] = tv;
    if (ref->psfxl && values.size() != ref->psfxl->count)
      return err(psf_error::format("signal " + ref->name + ": the metadata declares " +
                                   std::to_string(ref->psfxl->count) + " samples, its record holds " +
                                   std::to_string(values.size())));
    // One sweep serves every signal; a signal on a time axis of its own cannot be
    // returned against it.
    if (!have_sweep) {
      out.sweep.assign(time.begin(), time.end());
      have_sweep = true;
    } else if (!std::equal(time.begin(), time.end(), out.sweep.begin(), out.sweep.end())) {
      return err(psf_error::format("signal " + ref->name + " has a sweep of its own (" +
                                   std::to_string(time.size()) + " points, the first signal's has " +
                                   std::to_string(out.sweep.size()) + "); such runs are not read by name"));
    }
    Signal s;
    s.name = ref->name;
    s.units = units_of(metadata, *ref);
    s.re.assign(values.begin(), values.end());
    out.signals.push_back(std::move(s));
  }
  return out;
}

}  // namespace valko::psf
