// The viewer's single page, kept as page.html and page.js beside this file. Every signal
// name and path reaches the document through textContent or a title attribute, never
// as markup, and Plotly titles get the few entities Plotly's own text renderer knows.
#include <string>
#include <string_view>

#include "viewer/assets.hpp"
#include "viewer/viewer.hpp"

namespace valko::psf::viewer {

std::string page_html(std::string_view plotly_src) {
  std::string page(assets::kViewerPage);
  constexpr std::string_view mark = "@PLOTLY_SRC@";
  auto at = page.find(mark);
  if (at != std::string::npos) page.replace(at, mark.size(), plotly_src);
  return page;
}

}  // namespace valko::psf::viewer
