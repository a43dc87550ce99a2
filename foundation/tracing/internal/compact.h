// A writer of the compact binary encoding that the tracing agent reads: zigzag
// varints, field headers with id deltas, and lists.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace foundation::tracing::internal {

enum class CompactType : uint8_t {
  kBoolTrue = 1,
  kBoolFalse = 2,
  kByte = 3,
  kI16 = 4,
  kI32 = 5,
  kI64 = 6,
  kDouble = 7,
  kBinary = 8,
  kList = 9,
  kSet = 10,
  kMap = 11,
  kStruct = 12,
};

class CompactWriter {
 public:
  // A call message: "oneway" calls carry message type 4.
  void MessageBegin(std::string_view name, uint8_t message_type, int32_t seq_id);

  void StructBegin();
  void StructEnd();  // writes the stop byte and restores the outer field id
  void FieldBegin(CompactType type, int16_t id);
  void ListBegin(CompactType element_type, uint32_t size);

  void Bool(int16_t id, bool value);  // a whole bool field: the value lives in the header
  void I32(int32_t v) { Varint(ZigZag(v)); }
  void I64(int64_t v) { Varint(ZigZag(v)); }
  void Double(double v);
  void String(std::string_view s);
  // Appends a value encoded by another writer, such as a list element.
  void Raw(std::string_view bytes) { out_.append(bytes); }

  const std::string& bytes() const { return out_; }
  size_t size() const { return out_.size(); }
  void Clear() {
    out_.clear();
    last_field_.clear();
    last_id_ = 0;
  }

 private:
  static uint64_t ZigZag(int64_t v) { return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63); }
  void Varint(uint64_t v);
  void FieldHeader(uint8_t type, int16_t id);

  std::string out_;
  std::vector<int16_t> last_field_;
  int16_t last_id_ = 0;
};

}  // namespace foundation::tracing::internal
