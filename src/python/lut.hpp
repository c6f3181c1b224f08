// The Python-side LutConfig (kept as the user wrote it; the device type is checked only
// when the configuration is used) and its conversion into the core configuration.
#pragma once
#include "lut/mod.hpp"

namespace valko::py {

struct PyLutConfig {
  std::string device_type;  // unchecked text
  lut::LutConfig cfg;       // every other field, already validated
};

// The core configuration; ValueError "device_type must be 'nmos' or 'pmos', got '...'".
lut::LutConfig to_lut_config(const PyLutConfig& c);

}  // namespace valko::py
