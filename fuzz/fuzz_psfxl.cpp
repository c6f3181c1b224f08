// PSFXL companion files: tag walker, record classification, every record decoder and the
// waveform resolution (aliases, back references).
#include <cstdint>
#include <vector>

#include "psf/psfxl.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto f = valko::psf::NgpsfFile::from_bytes("fuzz", std::vector<std::uint8_t>(data, data + size));
  if (!f.ok()) return 0;
  const auto& file = f.value();
  auto recs = file.parse_data_records();
  for (const auto& r : recs) {
    (void)r.sample_count();
    (void)r.decode_time();
    (void)r.decode_values();
    (void)file.decode_waveform(r.record_id);
  }
  return 0;
}
