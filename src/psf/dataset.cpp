#include "psf/dataset.hpp"

#include <algorithm>
#include <filesystem>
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

Result<Dataset> dataset_from_ascii(const PsfAscii& file) {
  Dataset out;
  out.header = file.header;
  if (!file.sweeps.empty()) {
    out.sweep_name = file.sweeps.front().name;
    out.sweep = file.sweep_values;
  }
  // Trace order first, then values the file holds without declaring them as traces.
  std::vector<std::string_view> order = file.signal_names();
  for (const auto& [name, vals] : file.values)
    if (std::find(order.begin(), order.end(), name) == order.end()) order.emplace_back(name);
  for (auto name : order) {
    auto it = file.values.find(name);
    if (it == file.values.end() || out.find(name)) continue;
    Signal s;
    s.name = std::string(name);
    const auto& vals = it->second;
    if (!vals.empty() && vals.front().v.index() == 0) s.kind = ValueKind::Text;
    if (!vals.empty() && vals.front().v.index() == 2) s.kind = ValueKind::Complex;
    for (const auto& v : vals) {
      switch (v.v.index()) {
        case 0: s.text.push_back(std::get<0>(v.v)); break;
        case 1: s.re.push_back(std::get<1>(v.v)); break;
        default:
          s.re.push_back(std::get<2>(v.v).re);
          s.im.push_back(std::get<2>(v.v).im);
          break;
      }
    }
    if (s.size() != vals.size()) return err(psf_error::format("signal " + s.name + " mixes value kinds"));
    out.signals.push_back(std::move(s));
  }
  return out;
}

Result<Dataset> dataset_from_binary(const PsfFile&) {
  return err(psf_error::format("values of binary PSF files are not decoded yet"));
}

Result<Dataset> dataset_from_psfxl(const PsfFile&, const NgpsfFile&) {
  return err(psf_error::format("PSFXL runs are not decoded by name yet"));
}

}  // namespace valko::psf
