#include "psf/dataset.hpp"

#include <algorithm>
#include <filesystem>
#include <type_traits>
#include <utility>

#include "base/text.hpp"
#include "psf/psfascii.hpp"
#include "psf/psfxl.hpp"
#include "psf/reader.hpp"

namespace valko::psf {

std::size_t Signal::size() const {
  switch (kind) {
    case ValueKind::Integer: return ints.size();
    case ValueKind::Text: return text.size();
    default: return re.size();
  }
}

const Signal* Dataset::find(std::string_view name) const {
  for (const auto& s : signals)
    if (s.name == name) return &s;
  return nullptr;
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

Result<Dataset> read_dataset(const PsfReader& reader) {
  if (reader.is_ascii()) return dataset_from_ascii(reader.ascii());
  const PsfFile& file = reader.binary();
  if (file.signature == kSignaturePsfxl) {
    std::filesystem::path companion(file.path);
    companion.replace_filename(companion.filename().string() + ".psfxl");
    VALKO_TRY(xl, NgpsfFile::open(companion.string()));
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

Result<Dataset> dataset_from_binary(const PsfFile&) {
  return err(psf_error::format("values of binary PSF files are not decoded yet"));
}

Result<Dataset> dataset_from_psfxl(const PsfFile&, const NgpsfFile&) {
  return err(psf_error::format("PSFXL runs are not decoded by name yet"));
}

}  // namespace valko::psf
