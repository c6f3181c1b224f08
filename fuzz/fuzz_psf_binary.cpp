// Binary PSF / PSFXL metadata reader, entered through the format detection that
// PsfFile() uses (inputs that look like PSFASCII reach the text parser instead), and the
// VALUE section decoder on every binary file that parses.
#include <cstdint>
#include <vector>

#include "psf/reader.hpp"
#include "psf/values.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A name that ends like a family index, so the member listing runs as well.
  auto r = valko::psf::PsfReader::from_bytes("fuzz.sweep", std::vector<std::uint8_t>(data, data + size));
  if (!r.ok()) {
    (void)r.error().display();
    return 0;
  }
  const auto& reader = r.value();
  if (reader.is_ascii()) return 0;
  const auto& file = reader.binary();
  (void)file.signal_names();
  auto values = valko::psf::dataset_from_binary(file);
  if (values.ok()) {
    for (const auto& s : values.value().signals) (void)values.value().find(s.name);
  } else {
    (void)values.error().display();
  }
  return 0;
}
