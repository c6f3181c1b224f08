/*
 * Builds a standalone HTML page that plots waveform records with Plotly, one stacked pane per
 * record over a shared time axis. plot_records_to_html checks each requested id, decodes its time
 * and value arrays into a Pane, and fetches an optional local Plotly build through
 * local_plotly_js. It then hands these to plotly_page, which fills the embedded export template
 * with the title, script, height, traces and axis layout, and writes the result to the file.
 * Without the environment variable the page loads Plotly from the CDN address; with it, the file
 * must be the expected release and is inlined.
 */
#include "viewer/plotly.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/fd.hpp"
#include "base/format.hpp"
#include "base/text.hpp"
#include "base/json.hpp"
#include "viewer/assets.hpp"

namespace valko::psf {

namespace {

// Strings inside the page's script are written so that no name can end the script element.
void str(std::string& out, std::string_view s) { json::append_string(out, s, /*script_safe=*/true); }

// Stacks the panes between 0.96 and 0.08 of the plot height with 0.018 gaps: h is each pane's
// height and p the step between tops. For n = 2, h = 0.431 and p = 0.449, so the panes span
// [0.5290, 0.9600] and [0.0800, 0.5110].
void axis_entries(std::string& out, std::size_t n, const std::vector<Pane>& panes) {
  double h = (static_cast<double>(n - 1) * -0.018 + 0.88) / static_cast<double>(n);
  double p = 0.018 + h;
  for (std::size_t i = 0; i < n; ++i) {
    std::string suffix = i == 0 ? "" : std::to_string(i + 1);
    // Only the bottom pane shows x tick labels and the time title; the others match the first x
    // axis, so zooming one pane zooms all.
    bool last = i + 1 == n;
    if (i) out.push_back(',');
    out += "\"xaxis" + suffix + "\":{\"anchor\":\"y" + suffix + "\",\"domain\":[0,1],\"showticklabels\":";
    out += last ? "true" : "false";
    out +=
        ",\"showspikes\":true,\"spikemode\":\"across\",\"spikesnap\":\"cursor\",\"spikecolor\":\"#e0e040\","
        "\"spikethickness\":1,\"spikedash\":\"solid\",\"gridcolor\":\"#2a2a2a\",\"linecolor\":\"#808080\","
        "\"tickcolor\":\"#808080\",\"color\":\"#cccccc\",\"title\":";
    out += last ? "{\"text\":\"time [s]\",\"font\":{\"color\":\"#cccccc\"}}" : "\"\"";
    if (i) out += ",\"matches\":\"x\"";
    out += "},";
    double top = 0.96 - static_cast<double>(i) * p;
    double bottom = top - h;
    out += "\"yaxis" + suffix + "\":{\"anchor\":\"x" + suffix + "\",\"domain\":[" + fmt::fixed(bottom, 4) +
           "," + fmt::fixed(top, 4) + "],\"title\":{\"text\":";
    str(out, panes[i].name);
    out +=
        ",\"font\":{\"color\":\"#cccccc\",\"size\":11},\"standoff\":4},\"gridcolor\":\"#2a2a2a\","
        "\"linecolor\":\"#808080\",\"tickcolor\":\"#808080\",\"color\":\"#cccccc\",\"zeroline\":false,"
        "\"automargin\":true}";
  }
}

void traces(std::string& out, const std::vector<Pane>& panes) {
  out.push_back('[');
  for (std::size_t i = 0; i < panes.size(); ++i) {
    std::string suffix = i == 0 ? "" : std::to_string(i + 1);
    if (i) out.push_back(',');
    out += "{\"type\":\"scattergl\",\"mode\":\"lines\",\"name\":";
    str(out, panes[i].name);
    out += ",\"xaxis\":\"x" + suffix + "\",\"yaxis\":\"y" + suffix +
           "\",\"line\":{\"width\":1.1},\"hovertemplate\":";
    str(out, "%{y:.6g}<extra></extra>");
    out += ",\"x\":[";
    json::append_f64_list(out, panes[i].time.data(), panes[i].time.size());
    out += "],\"y\":[";
    json::append_f64_list(out, panes[i].values.data(), panes[i].values.size());
    out += "]}";
  }
  out.push_back(']');
}

}  // namespace

Result<std::string> read_plotly_js(const std::string& path) {
  std::string label = std::string(kPlotlyEnvVar) + ": " + path;
  auto bytes = read_whole_file(path);
  if (!bytes.ok()) return err(psf_error::format(label + ": " + bytes.error().message));
  std::string js(bytes.value().begin(), bytes.value().end());
  // The release banner opens the minified build: "/**\n* plotly.js v2.35.2\n...".
  std::string_view head(js.data(), std::min<std::size_t>(js.size(), 256));
  auto at = head.find("plotly.js v2.35.2");
  bool exact = at != std::string_view::npos && at + 17 < head.size() &&
               !(head[at + 17] >= '0' && head[at + 17] <= '9') && head[at + 17] != '.';
  if (!exact) return err(psf_error::format(label + " is not plotly.js v2.35.2"));
  // The build is placed inside a script element, where any "</script", in any letter case, would
  // end it early.
  if (fmt::contains_ascii_ci(js, "</script"))
    return err(psf_error::format(label + " cannot be inlined: it contains \"</script\""));
  return js;
}

Result<std::optional<std::string>> local_plotly_js() {
  const char* p = std::getenv(kPlotlyEnvVar);
  // An unset or empty variable means no local build and the page links the CDN copy; a set
  // variable whose file fails to read or check is an error, not a fallback.
  if (!p || !*p) return std::optional<std::string>{};
  VALKO_TRY(js, read_plotly_js(p));
  return std::optional<std::string>(std::move(js));
}

std::string plotly_page(const std::vector<Pane>& panes, std::optional<std::string_view> title,
                        const std::optional<std::string>& plotly_js) {
  std::size_t n = panes.size();
  std::string_view t = title ? *title : std::string_view("PSFXL waveforms");
  std::size_t samples = 0;
  for (const auto& p : panes) samples += p.time.size() + p.values.size();
  // At least 300 pixels plus 120: one or two panes give 420, three give 510.
  std::size_t height = std::max<std::size_t>(130 * n, 300) + 120;

  std::string out;
  out.reserve(samples * 18 + 4096 + n * 1200 + (plotly_js ? plotly_js->size() : 0));
  // export.html is filled in one pass, so a title that holds a marker stays text.
  std::string_view rest = viewer::assets::kExportPage;
  auto take = [&rest](std::string_view mark) {
    if (!rest.starts_with(mark)) return false;
    rest.remove_prefix(mark.size());
    return true;
  };
  // Copies text up to the next '@', then tries each marker at that spot; once find returns npos
  // the remainder has been copied and the loop ends.
  while (true) {
    auto at = rest.find('@');
    out += rest.substr(0, at);
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at);
    if (take("@TITLE@")) {
      out += t;  // inserted unchanged: callers may put markup in their titles
    } else if (take("@PLOTLY_SCRIPT@")) {
      if (plotly_js) {
        out += "<script>";
        out += *plotly_js;
        out += "</script>";
      } else {
        out += "<script src=\"";
        out += kPlotlyCdnUrl;
        out += "\"></script>";
      }
    } else if (take("@HEIGHT@")) {
      out += std::to_string(height);
    } else if (take("@TRACES@")) {
      traces(out, panes);
    } else if (take("@AXES@")) {
      axis_entries(out, n, panes);
    } else {
      out.push_back('@');  // an '@' of the page itself
      rest.remove_prefix(1);
    }
  }
  return out;
}

Status<> plot_records_to_html(const NgpsfFile& ngpsf, const std::vector<PsfxlRecord>& records,
                              const std::vector<std::uint64_t>& record_ids,
                              const std::optional<std::vector<std::string>>& names,
                              const std::optional<std::string>& title, const std::string& html_path) {
  if (record_ids.empty()) return err(psf_error::format("no records to plot"));
  std::vector<Pane> panes;
  panes.reserve(record_ids.size());
  for (std::size_t i = 0; i < record_ids.size(); ++i) {
    std::uint64_t id = record_ids[i];
    // Each id must appear among the records before it is decoded; the first missing one fails the
    // call and no file is written.
    bool found =
        std::any_of(records.begin(), records.end(), [&](const PsfxlRecord& r) { return r.record_id == id; });
    if (!found) return err(psf_error::format("record 0x" + fmt::hex(id) + " not found"));
    VALKO_TRY(tv, ngpsf.decode_waveform(id));
    Pane p;
    // Names pair with ids by position; ids past the end of the list, or every id when there is no
    // list, are labelled record_0x plus the hex id.
    p.name = names && names->size() > i ? (*names)[i] : "record_0x" + fmt::hex(id);
    p.time = std::move(tv.first);
    p.values = std::move(tv.second);
    panes.push_back(std::move(p));
  }
  VALKO_TRY(js, local_plotly_js());
  std::optional<std::string_view> t;
  if (title) t = *title;
  std::string page = plotly_page(panes, t, js);

  UniqueFd f(::open(html_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!f) return err(psf_error::io(errno));
  int werr = write_all(f.get(), page.data(), page.size());
  // The close result is kept only when the write succeeded, so the first error is the one
  // reported.
  if (int c = f.close(); werr == 0) werr = c;
  if (werr) return err(psf_error::io(werr));
  return Unit{};
}

}  // namespace valko::psf
