// PSFASCII tokenizer and parser, the fast reader of swept points, and the decoded form.
#include <cstdint>
#include <string_view>

#include "psf/dataset.hpp"
#include "psf/reader.hpp"
#include "psf/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (valko::psf::utf8_check(text)) return 0;  // the reader only hands valid UTF-8 over
  auto r = valko::psf::PsfAscii::from_str("fuzz", text);
  if (!r.ok()) {
    (void)r.error().display();
    return 0;
  }
  auto copied = valko::psf::dataset_from_ascii(r.value());
  auto moved = valko::psf::dataset_from_ascii(std::move(r.value()));
  if (copied.ok() != moved.ok()) __builtin_trap();
  if (copied.ok()) {
    const auto& a = copied.value();
    const auto& b = moved.value();
    if (a.signals.size() != b.signals.size()) __builtin_trap();
    for (std::size_t i = 0; i < a.signals.size(); ++i) {
      const auto& s = a.signals[i];
      // Every signal holds values of its one kind only, one per sweep point when swept.
      if (s.size() != b.signals[i].size() || s.kind != b.signals[i].kind) __builtin_trap();
      if (!a.sweep_name.empty() && s.size() != a.sweep.size()) __builtin_trap();
      if (s.kind == valko::psf::ValueKind::Complex && s.re.size() != s.im.size()) __builtin_trap();
      (void)a.find(s.name);
    }
    (void)a.close_matches("x");
  }
  return 0;
}
