/*
 * Encodes values into one growing byte string, with nothing patched afterwards, so calls must come
 * in wire order. Field headers store the distance from the previous field id, which makes last_id_
 * the state that the methods share; StructBegin and StructEnd save and restore it and must be
 * paired.
 */
#include "foundation/tracing/internal/compact.h"

#include <cstring>

namespace foundation::tracing::internal {

// Seven bits per byte, lowest first, with the high bit set on all but the last: 300 becomes 0xAC
// 0x02.
void CompactWriter::Varint(uint64_t v) {
  while (v >= 0x80) {
    out_.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out_.push_back(static_cast<char>(v));
}

void CompactWriter::MessageBegin(std::string_view name, uint8_t message_type, int32_t seq_id) {
  out_.push_back(static_cast<char>(0x82));                     // protocol id
  out_.push_back(static_cast<char>(1 | (message_type << 5)));  // version 1 and the type
  Varint(static_cast<uint32_t>(seq_id));
  String(name);
}

void CompactWriter::StructBegin() {
  // Ids count from 0 again inside the new struct, so the outer id waits on the stack.
  last_field_.push_back(last_id_);
  last_id_ = 0;
}

void CompactWriter::StructEnd() {
  out_.push_back(0);
  last_id_ = last_field_.back();
  last_field_.pop_back();
}

void CompactWriter::FieldHeader(uint8_t type, int16_t id) {
  // Steps of 1 to 15 share a byte with the type: a binary field 3 after field 1 is 0x28. Other
  // steps write the type, then the full id.
  int delta = id - last_id_;
  if (delta > 0 && delta <= 15) {
    out_.push_back(static_cast<char>((delta << 4) | type));
  } else {
    out_.push_back(static_cast<char>(type));
    I32(id);
  }
  last_id_ = id;
}

void CompactWriter::FieldBegin(CompactType type, int16_t id) { FieldHeader(static_cast<uint8_t>(type), id); }

void CompactWriter::Bool(int16_t id, bool value) {
  FieldHeader(static_cast<uint8_t>(value ? CompactType::kBoolTrue : CompactType::kBoolFalse), id);
}

void CompactWriter::ListBegin(CompactType element_type, uint32_t size) {
  // A size nibble of 15 marks the long form, so 15 elements already need the separate varint.
  if (size < 15) {
    out_.push_back(static_cast<char>((size << 4) | static_cast<uint8_t>(element_type)));
  } else {
    out_.push_back(static_cast<char>(0xF0 | static_cast<uint8_t>(element_type)));
    Varint(size);
  }
}

void CompactWriter::Double(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  for (int i = 0; i < 8; ++i) out_.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));  // little-endian
}

void CompactWriter::String(std::string_view s) {
  Varint(s.size());
  out_.append(s);
}

}  // namespace foundation::tracing::internal
