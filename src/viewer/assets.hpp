// The pages of this folder as the build embedded them (embed.cmake): page.html with
// page.js inlined, and export.html. Edit those files; these are their bytes.
#pragma once
#include <string_view>

namespace valko::psf::viewer::assets {

// The viewer page; "@PLOTLY_SRC@" stands for the address of Plotly.js.
extern const std::string_view kViewerPage;
// The Plotly export's page, with the markers "@TITLE@", "@PLOTLY_SCRIPT@", "@HEIGHT@",
// "@TRACES@" and "@AXES@".
extern const std::string_view kExportPage;

}  // namespace valko::psf::viewer::assets
