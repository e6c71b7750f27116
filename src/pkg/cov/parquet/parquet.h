// A small Parquet file writer for flat tables of required columns: UTF-8 strings with a
// dictionary, unsigned 32-bit integers written as packed deltas or with the run-length / bit-packed
// hybrid, and booleans, every page Snappy-compressed. Values are appended column by column; a row
// group is encoded as its pages fill, held until FlushRowGroup writes it, and Close writes the
// footer. Other readers must agree with this output byte for byte, so it stays self-contained.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zorv::cov::parquet {

enum class ColumnKind {
  utf8_dictionary,  // BYTE_ARRAY, STRING, dictionary page + RLE_DICTIONARY data pages
  uint32_delta,     // INT32, INTEGER(32, unsigned), DELTA_BINARY_PACKED
  uint32_rle,       // INT32, INTEGER(32, unsigned), RLE hybrid prefixed by its bit width
  boolean,          // BOOLEAN, PLAIN (bit-packed)
};

struct ColumnSpec {
  std::string name;
  ColumnKind kind;
};

struct Options {
  // Values per data page; every column cuts its pages at the same rows.
  size_t page_rows = 64 * 1024;
  std::string created_by = "zorv";
  // Threads that encode and compress full pages while values are appended; 0 does it on the
  // appending thread. The bytes written are the same either way.
  size_t encoders = 0;
  // Runs before each data page is encoded, on the thread that encodes it (tests make it throw).
  // What an encoding throws fails the next flush as "parquet-encode: <what>".
  std::function<void()> before_encode{};
};

class Writer {
 public:
  // A writer of one file with `columns`, in that order, onto `out`. The leading magic is
  // written by the first flush or by Close, so nothing reaches `out` before rows do.
  Writer(std::ostream& out, std::vector<ColumnSpec> columns, Options options = {});
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Append one value to column `column`; the kind must match its spec. A caller that knows the
  // text equals the column's previous one says so with `same_as_last`, which spares the lookup.
  void AppendString(size_t column, std::string_view value, bool same_as_last = false);
  void AppendUint32(size_t column, uint32_t value);
  void AppendBool(size_t column, bool value);

  // The same in bulk: `count` copies of one value, or the values of a span.
  void AppendStrings(size_t column, std::string_view value, size_t count);
  void AppendRepeated(size_t column, uint32_t value, size_t count);
  void AppendUint32s(size_t column, std::span<const uint32_t> values);
  void AppendUint32s(size_t column, std::span<const uint8_t> values);

  // Writes the rows appended since the last flush as one row group (nothing when there are
  // none). Fails when the columns hold different numbers of values or the output fails.
  base::Result<void> FlushRowGroup();

  // Flushes, then writes the footer. After Close the writer takes nothing more.
  base::Result<void> Close();

  // Rows written in row groups so far.
  int64_t rows_written() const { return rows_written_; }

 private:
  struct Column;
  struct Encoders;
  base::Result<void> Emit(std::string_view bytes);
  uint32_t Index(Column& c, std::string_view value, bool same_as_last);
  template <class T>
  void AppendSpan(size_t column, std::span<const T> values);
  void EndPage(Column& c);
  void Failed(std::exception_ptr e);

  std::ostream& out_;
  Options options_;
  std::vector<std::unique_ptr<Column>> columns_;
  std::unique_ptr<Encoders> encoders_;  // when options.encoders > 0
  std::string footer_row_groups_;       // encoded RowGroup structs, in order
  int row_groups_ = 0;
  int64_t rows_written_ = 0;
  int64_t offset_ = 0;  // bytes written to out_
  bool closed_ = false;
  std::optional<base::Error> failed_;  // the first page that could not be encoded
};

}  // namespace zorv::cov::parquet
