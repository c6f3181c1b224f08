// Binary PSF / PSFXL metadata reader, entered through the format detection that
// PsfFile() uses (inputs that look like PSFASCII reach the text parser instead).
#include <cstdint>
#include <vector>

#include "psf/reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = valko::psf::PsfReader::from_bytes("fuzz", std::vector<std::uint8_t>(data, data + size));
  if (r.ok()) {
    const auto& reader = r.value();
    auto names = reader.is_ascii() ? reader.ascii().signal_names() : reader.binary().signal_names();
    (void)names;
  } else {
    (void)r.error().display();
  }
  return 0;
}
