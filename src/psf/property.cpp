/*
 * Reads named properties from the binary data through a Cursor: each is a type word, a name
 * string, then a string, int32 or double value chosen by that word. A block is a run of such
 * properties that ends at the first word that is not a property type, or at the end of the data;
 * lookups scan the block in file order.
 */
#include "psf/property.hpp"

#include "psf/reader.hpp"
#include "base/format.hpp"
#include "base/text.hpp"

namespace valko::psf {

std::string PropertyValue::debug() const {
  switch (v.index()) {
    case 0: return "String(" + fmt::debug_quote(std::get<0>(v)) + ")";
    case 1: return "Int32(" + std::to_string(std::get<1>(v)) + ")";
    // Index 2, the double, is the only alternative left.
    default: return "Double(" + fmt::debug_f64(std::get<2>(v)) + ")";
  }
}

Result<Property> Property::deserialize(Cursor& c) {
  VALKO_TRY(type, c.read_u32());
  VALKO_TRY(name, c.read_string());
  switch (type) {
    case kPropString: {
      VALKO_TRY(s, c.read_string());
      return Property{std::move(name), PropertyValue{std::move(s)}};
    }
    case kPropInt: {
      VALKO_TRY(i, c.read_i32());
      return Property{std::move(name), PropertyValue{i}};
    }
    case kPropDouble: {
      VALKO_TRY(d, c.read_f64());
      return Property{std::move(name), PropertyValue{d}};
    }
    // Inside a block this is never reached, because the block peeks at the type word before
    // calling here.
    default: return err(psf_error::unknown_property_type(type));
  }
}

const std::string* PropertyBlock::find_string(std::string_view name) const {
  for (const auto& p : props)
    if (p.name == name && p.value.is_string()) return &std::get<0>(p.value.v);
  return nullptr;
}

std::optional<std::int32_t> PropertyBlock::find_int32(std::string_view name) const {
  for (const auto& p : props)
    if (p.name == name && p.value.is_int32()) return std::get<1>(p.value.v);
  return std::nullopt;
}

Result<PropertyBlock> PropertyBlock::deserialize(Cursor& c) {
  PropertyBlock block;
  for (;;) {
    auto w = c.peek_u32();
    // peek_u32 does not consume the word, so the word that ends the block (such as a chunk id)
    // stays for the caller. When no property follows, the block is empty and this is not an error.
    if (!w || (*w != kPropString && *w != kPropInt && *w != kPropDouble)) break;
    VALKO_TRY(p, Property::deserialize(c));
    block.props.push_back(std::move(p));
  }
  return block;
}

}  // namespace valko::psf
