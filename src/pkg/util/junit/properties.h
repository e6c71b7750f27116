// The attributes of a report element, or the properties of a suite, in flat storage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/xml.h"

namespace zorv::util::junit {

// Names and values sorted by name, a repeated name keeping its last value, as assigning them
// one by one to a map keeps them. They live in one allocation, a small entry per pair and then
// the text, so an element with millions of attributes costs a small multiple of its own size,
// where a map costs a node and two strings per attribute, and a test case's handful costs one
// allocation.
class Properties {
 public:
  using value_type = std::pair<std::string_view, std::string_view>;

  Properties() = default;
  Properties(const Properties&) = default;
  Properties& operator=(const Properties&) = default;
  // A moved-from Properties is empty.
  Properties(Properties&& o) noexcept
      : data_(std::move(o.data_)), count_(std::exchange(o.count_, 0)) {}
  Properties& operator=(Properties&& o) noexcept {
    data_ = std::move(o.data_);
    count_ = std::exchange(o.count_, 0);
    o.data_.clear();
    return *this;
  }
  // From a map (the TRX reader builds one).
  Properties(const std::map<std::string, std::string>& m);  // NOLINT(google-explicit-constructor)
  // The local names and values of an element's attributes, in one pass.
  static Properties FromAttrs(std::span<const base::xml::Attr> attrs);

  // Sets one name, replacing its earlier value.
  void Set(std::string_view name, std::string_view value);
  void clear();

  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  // The value of `name`, or nothing.
  std::optional<std::string_view> Find(std::string_view name) const;
  // The value of `name`; throws std::out_of_range when there is none, as a map's at() does.
  std::string_view at(std::string_view name) const;

  class const_iterator {
   public:
    using value_type = Properties::value_type;
    using difference_type = std::ptrdiff_t;
    const_iterator() = default;
    value_type operator*() const { return owner_->Pair(i_); }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++i_;
      return old;
    }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }

   private:
    friend class Properties;
    const_iterator(const Properties* owner, size_t i) : owner_(owner), i_(i) {}
    const Properties* owner_ = nullptr;
    size_t i_ = 0;
  };
  using iterator = const_iterator;
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, count_}; }

  bool operator==(const Properties& o) const;
  friend bool operator==(const Properties& p, const std::map<std::string, std::string>& m);

 private:
  struct Entry {
    size_t offset;  // of the name, from the start of the text; the value follows it
    uint32_t name_len;
    uint32_t value_len;
  };
  static constexpr size_t kEntry = sizeof(Entry);
  value_type Pair(size_t i) const;
  Entry EntryAt(size_t i) const;
  void PutEntry(size_t i, const Entry& e);
  const char* Text() const { return data_.data() + count_ * kEntry; }
  std::string_view NameOf(const Entry& e) const { return {Text() + e.offset, e.name_len}; }
  // The pairs of a map or of attributes, in that order, in place of what was held.
  template <typename Pairs>
  void Assign(const Pairs& pairs, size_t count);
  // Sorts the entries and drops all but the last of a name.
  void Normalize();
  size_t LowerBound(std::string_view name) const;

  // `count_` entries (copied in and out, as the text gives them no alignment of their own),
  // then the names and values.
  std::string data_;
  size_t count_ = 0;
};

}  // namespace zorv::util::junit
