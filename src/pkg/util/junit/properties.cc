#include "pkg/util/junit/properties.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace zorv::util::junit {
namespace {
constexpr size_t kInsertionSort = 32;
}  // namespace

Properties::Properties(const std::map<std::string, std::string>& m) {
  for (const auto& [k, v] : m) Append(k, v);  // already sorted and unique
}

Properties Properties::FromAttrs(std::span<const base::xml::Attr> attrs) {
  Properties p;
  size_t bytes = 0;
  for (const base::xml::Attr& a : attrs) bytes += a.name.Local.size() + a.value.size();
  p.text_.reserve(bytes);
  p.entries_.reserve(attrs.size());
  for (const base::xml::Attr& a : attrs) p.Append(a.name.Local, a.value);
  p.Normalize();
  return p;
}

void Properties::Append(std::string_view name, std::string_view value) {
  // A name or value past 4 GiB cannot come from one report element this program reads whole;
  // the lengths are cut rather than wrapped should one ever do.
  constexpr size_t kMax = std::numeric_limits<uint32_t>::max();
  name = name.substr(0, kMax);
  value = value.substr(0, kMax);
  entries_.push_back(
      {text_.size(), static_cast<uint32_t>(name.size()), static_cast<uint32_t>(value.size())});
  text_.append(name);
  text_.append(value);
}

void Properties::Normalize() {
  const auto less = [this](const Entry& a, const Entry& b) { return NameOf(a) < NameOf(b); };
  if (entries_.size() <= kInsertionSort) {
    // An element has a handful of attributes, often in order already: sorted in place, where
    // stable_sort would take and free a buffer for every test case of a report.
    for (size_t i = 1; i < entries_.size(); ++i) {
      const Entry e = entries_[i];
      size_t j = i;
      for (; j > 0 && less(e, entries_[j - 1]); --j) entries_[j] = entries_[j - 1];
      entries_[j] = e;
    }
  } else {
    std::stable_sort(entries_.begin(), entries_.end(), less);
  }
  // Of each run of one name, the last (the latest in document order) stays.
  size_t out = 0;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (i + 1 < entries_.size() && NameOf(entries_[i]) == NameOf(entries_[i + 1])) continue;
    entries_[out++] = entries_[i];
  }
  entries_.resize(out);
}

size_t Properties::LowerBound(std::string_view name) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), name,
                             [this](const Entry& e, std::string_view n) { return NameOf(e) < n; });
  return static_cast<size_t>(it - entries_.begin());
}

void Properties::Set(std::string_view name, std::string_view value) {
  const size_t at = LowerBound(name);
  Append(name, value);
  const Entry added = entries_.back();
  entries_.pop_back();
  if (at < entries_.size() && NameOf(entries_[at]) == name) {
    entries_[at] = added;  // the old text stays behind; Set is for a handful of pairs
  } else {
    entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(at), added);
  }
}

void Properties::clear() {
  text_.clear();
  entries_.clear();
}

Properties::value_type Properties::Pair(size_t i) const {
  const Entry& e = entries_[i];
  return {NameOf(e), std::string_view(text_.data() + e.offset + e.name_len, e.value_len)};
}

std::optional<std::string_view> Properties::Find(std::string_view name) const {
  const size_t at = LowerBound(name);
  if (at == entries_.size() || NameOf(entries_[at]) != name) return std::nullopt;
  return Pair(at).second;
}

std::string_view Properties::at(std::string_view name) const {
  if (auto v = Find(name)) return *v;
  throw std::out_of_range("Properties::at");
}

bool Properties::operator==(const Properties& o) const {
  return std::equal(begin(), end(), o.begin(), o.end());
}

bool operator==(const Properties& p, const std::map<std::string, std::string>& m) {
  return std::equal(p.begin(), p.end(), m.begin(), m.end(),
                    [](const Properties::value_type& a, const auto& b) {
                      return a.first == b.first && a.second == b.second;
                    });
}

}  // namespace zorv::util::junit
