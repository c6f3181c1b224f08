// Binary PSF / PSFXL metadata reader, through the same detection PsfFile() uses (so
// PSFASCII-looking inputs reach the text parser too).
#include <cstdint>
#include <vector>

#include "psf/reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> bytes(data, data + size);
  auto r = valko::psf::PsfFile::from_bytes("fuzz", std::move(bytes));
  if (r.ok()) {
    auto names = r.value().signal_names();
    (void)names;
  } else {
    (void)r.error().display();
  }
  return 0;
}
