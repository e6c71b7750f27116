#include "pkg/util/junit/properties.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace zorv::util::junit {
namespace {
constexpr size_t kInsertionSort = 32;

// A name or value past 4 GiB cannot come from one report element this program reads whole; the
// lengths are cut rather than wrapped should one ever do.
std::string_view Capped(std::string_view text) {
  return text.substr(0, std::numeric_limits<uint32_t>::max());
}

}  // namespace

template <typename Pairs>
void Properties::Assign(const Pairs& pairs, size_t count) {
  size_t bytes = 0;
  for (const auto& [name, value] : pairs) {
    bytes += Capped(name).size() + Capped(value).size();
  }
  data_.clear();
  count_ = count;
  data_.reserve(count * kEntry + bytes);
  data_.resize(count * kEntry);
  size_t i = 0;
  for (const auto& [name_in, value_in] : pairs) {
    const std::string_view name = Capped(name_in), value = Capped(value_in);
    PutEntry(i++, Entry{data_.size() - count * kEntry, static_cast<uint32_t>(name.size()),
                        static_cast<uint32_t>(value.size())});
    data_.append(name);
    data_.append(value);
  }
}

Properties::Properties(const std::map<std::string, std::string>& m) {
  Assign(m, m.size());  // already sorted and unique
}

Properties Properties::FromAttrs(std::span<const base::xml::Attr> attrs) {
  struct LocalPairs {
    std::span<const base::xml::Attr> attrs;
    struct It {
      const base::xml::Attr* a;
      std::pair<std::string_view, std::string_view> operator*() const {
        return {a->name.Local, a->value};
      }
      It& operator++() {
        ++a;
        return *this;
      }
      bool operator!=(const It& o) const { return a != o.a; }
    };
    It begin() const { return {attrs.data()}; }
    It end() const { return {attrs.data() + attrs.size()}; }
  };
  Properties p;
  p.Assign(LocalPairs{attrs}, attrs.size());
  p.Normalize();
  return p;
}

Properties::Entry Properties::EntryAt(size_t i) const {
  Entry e;
  std::memcpy(&e, data_.data() + i * kEntry, kEntry);
  return e;
}

void Properties::PutEntry(size_t i, const Entry& e) {
  std::memcpy(data_.data() + i * kEntry, &e, kEntry);
}

void Properties::Normalize() {
  const auto less = [this](const Entry& a, const Entry& b) { return NameOf(a) < NameOf(b); };
  if (count_ <= kInsertionSort) {
    // An element has a handful of attributes, often in order already: sorted in place, where
    // stable_sort would take and free a buffer for every test case of a report.
    for (size_t i = 1; i < count_; ++i) {
      const Entry e = EntryAt(i);
      size_t j = i;
      for (; j > 0 && less(e, EntryAt(j - 1)); --j) PutEntry(j, EntryAt(j - 1));
      PutEntry(j, e);
    }
  } else {
    std::vector<Entry> sorted(count_);
    for (size_t i = 0; i < count_; ++i) sorted[i] = EntryAt(i);
    std::stable_sort(sorted.begin(), sorted.end(), less);
    for (size_t i = 0; i < count_; ++i) PutEntry(i, sorted[i]);
  }
  // Of each run of one name, the last (the latest in document order) stays. The text stays where
  // it is, so the entries dropped leave room between the last entry kept and the text.
  size_t out = 0;
  for (size_t i = 0; i < count_; ++i) {
    if (i + 1 < count_ && NameOf(EntryAt(i)) == NameOf(EntryAt(i + 1))) continue;
    PutEntry(out++, EntryAt(i));
  }
  if (out < count_) {
    data_.erase(out * kEntry, (count_ - out) * kEntry);
    count_ = out;
  }
}

size_t Properties::LowerBound(std::string_view name) const {
  size_t lo = 0, hi = count_;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (NameOf(EntryAt(mid)) < name) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

void Properties::Set(std::string_view name, std::string_view value) {
  name = Capped(name);
  value = Capped(value);
  const size_t at = LowerBound(name);
  const bool replace = at < count_ && NameOf(EntryAt(at)) == name;
  // The old text stays behind on a replacement; Set is for a handful of pairs.
  const Entry added{data_.size() - count_ * kEntry, static_cast<uint32_t>(name.size()),
                    static_cast<uint32_t>(value.size())};
  data_.append(name);
  data_.append(value);
  if (replace) {
    PutEntry(at, added);
    return;
  }
  data_.insert(at * kEntry, kEntry, '\0');
  ++count_;
  PutEntry(at, added);
}

void Properties::clear() {
  data_.clear();
  count_ = 0;
}

Properties::value_type Properties::Pair(size_t i) const {
  const Entry e = EntryAt(i);
  return {NameOf(e), std::string_view(Text() + e.offset + e.name_len, e.value_len)};
}

std::optional<std::string_view> Properties::Find(std::string_view name) const {
  const size_t at = LowerBound(name);
  if (at == count_ || NameOf(EntryAt(at)) != name) return std::nullopt;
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
