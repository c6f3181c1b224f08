// Plotly HTML export of PSFXL records: one self-contained page with one strip-chart pane
// per record, all panes on one linked time axis. Also where the pages of this subsystem
// get Plotly.js from: the public CDN, or a local copy named by VALKO_PLOTLY_JS.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "psf/error.hpp"
#include "psf/psfxl.hpp"

namespace valko::psf {

inline constexpr std::string_view kPlotlyCdnUrl = "https://cdn.plot.ly/plotly-2.35.2.min.js";
inline constexpr const char* kPlotlyEnvVar = "VALKO_PLOTLY_JS";

// The text of a local plotly.min.js, checked to be release 2.35.2 (the file's banner)
// and to be safe to inline into a <script> element.
Result<std::string> read_plotly_js(const std::string& path);
// read_plotly_js of the file VALKO_PLOTLY_JS names; nothing when it is unset or empty.
Result<std::optional<std::string>> local_plotly_js();

struct Pane {
  std::string name;
  F64Vec time, values;
};

// The page for the panes, Plotly.js loaded from the CDN, or inlined when `plotly_js` holds it.
std::string plotly_page(const std::vector<Pane>& panes, std::optional<std::string_view> title,
                        const std::optional<std::string>& plotly_js);

// Decodes every requested record (in order, the first failure ends the call with nothing
// written) and writes the page to html_path in one write.
Status<> plot_records_to_html(const NgpsfFile& ngpsf, const std::vector<PsfxlRecord>& records,
                              const std::vector<std::uint64_t>& record_ids,
                              const std::optional<std::vector<std::string>>& names,
                              const std::optional<std::string>& title, const std::string& html_path);

}  // namespace valko::psf
