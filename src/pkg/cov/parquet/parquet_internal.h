// The encoders under the Parquet writer, open to its tests: the run-length / bit-packed hybrid
// and the Thrift compact protocol of the page headers and the footer.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::cov::parquet::internal {

// The bits needed for values up to `max_value`, never less than 1 (some readers take a width of
// 0 as "no data" rather than "all zeros").
int BitWidth(uint32_t max_value);

// Appends `values` in the hybrid encoding at `bit_width`, without a length or width prefix.
// Every bit-packed run but the last holds a multiple of 8 values, so no reader has to guess
// where padding ends; only the stream's final group is padded with zeros.
void EncodeHybrid(std::span<const uint32_t> values, int bit_width, std::string& out);

// Appends `values` in the DELTA_BINARY_PACKED encoding (blocks of 128 deltas in 4 miniblocks),
// the values taken as INT32 and the deltas wrapping in two's complement as readers decode them.
// Line numbers mostly climb by one, so most miniblocks pack at width 0.
void EncodeDelta(std::span<const uint32_t> values, std::string& out);

// Appends booleans bit-packed, first value in the lowest bit.
void PackBools(std::span<const uint32_t> values, std::string& out);

void AppendVarint(uint64_t value, std::string& out);

// The Thrift compact protocol, as far as the footer needs it. Fields of each struct are written
// in the order the caller gives; ids may go up or down.
class CompactWriter {
 public:
  enum Type : uint8_t {
    kTrue = 1,
    kFalse = 2,
    kByte = 3,
    kI16 = 4,
    kI32 = 5,
    kI64 = 6,
    kBinary = 8,
    kList = 9,
    kStruct = 12,
  };

  explicit CompactWriter(std::string& out) : out_(out) {}

  void BeginStruct() { last_.push_back(0); }
  void EndStruct();  // the stop byte

  void FieldBool(int16_t id, bool value);
  void FieldI8(int16_t id, int8_t value);
  void FieldI16(int16_t id, int16_t value);
  void FieldI32(int16_t id, int32_t value);
  void FieldI64(int16_t id, int64_t value);
  void FieldBinary(int16_t id, std::string_view value);
  // A struct-valued field: its fields follow, then EndStruct.
  void FieldStruct(int16_t id);
  // A list-valued field: `size` elements of `element` type follow.
  void FieldList(int16_t id, Type element, size_t size);

  // List elements.
  void I32(int32_t value);
  void Binary(std::string_view value);
  // Bytes already encoded (a struct element made by another writer).
  void Raw(std::string_view bytes) { out_.append(bytes); }

 private:
  void FieldHeader(int16_t id, Type type);
  std::string& out_;
  std::vector<int16_t> last_;
};

}  // namespace zorv::cov::parquet::internal
