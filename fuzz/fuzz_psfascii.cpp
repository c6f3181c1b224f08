// PSFASCII tokenizer and parser, plus the waveform accessor.
#include <cstdint>
#include <string_view>

#include "psf/reader.hpp"
#include "psf/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (valko::psf::utf8_check(text)) return 0;  // the reader only hands valid UTF-8 over
  auto r = valko::psf::PsfAscii::from_str("fuzz", text);
  if (r.ok()) {
    for (auto name : r.value().signal_names()) (void)r.value().waveform(name);
  } else {
    (void)r.error().display();
  }
  return 0;
}
