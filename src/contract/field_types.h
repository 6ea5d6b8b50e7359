#pragma once
// The building blocks of the report records.
//
// Every text, nested record and list of the report may be absent (a `null` from the check
// server makes even a field that the program always fills absent), so they are all optional.
// Elements of lists of texts, numbers and records may be absent too (`null` in the list).
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "contract/json_document.h"

namespace Halvorn::Contracts {

// A text that may be absent; absent is not the same as empty.
using Text = std::optional<std::string>;

// An ordered list that may be absent, whose elements may be absent.
template <class T>
using List = std::optional<std::vector<std::optional<T>>>;

// A raw JSON value passed through unchanged, and a list of them.
using RawJson = JsonValue;
using RawList = std::optional<std::vector<RawJson>>;

// A string-to-string map that keeps the order in which keys were first inserted; a value may be
// absent (written as null).
class StringMap {
 public:
  using Entry = std::pair<std::string, Text>;

  // Replaces the value of a known key in place; appends a new key.
  void Set(std::string key, Text value) {
    for (auto& e : entries_) {
      if (e.first == key) {
        e.second = std::move(value);
        return;
      }
    }
    entries_.emplace_back(std::move(key), std::move(value));
  }
  // nullptr when the key is not in the map.
  const Text* Find(std::string_view key) const {
    for (const auto& e : entries_)
      if (e.first == key) return &e.second;
    return nullptr;
  }
  bool Contains(std::string_view key) const { return Find(key) != nullptr; }

  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const std::vector<Entry>& Entries() const { return entries_; }
  // For readers that have already made the keys unique.
  std::vector<Entry>& MutableEntries() { return entries_; }

  bool operator==(const StringMap&) const = default;

 private:
  std::vector<Entry> entries_;
};

// Iterates only the present elements of a list that may be absent and may hold absent elements:
//   for (const SiteCheck& s : Present(report.Client->Sites)) ...
template <class T>
class PresentRange {
 public:
  using Vec = std::vector<std::optional<T>>;
  class iterator {
   public:
    using It = typename Vec::const_iterator;
    iterator(It it, It end) : it_(it), end_(end) { Skip(); }
    const T& operator*() const { return **it_; }
    const T* operator->() const { return &**it_; }
    iterator& operator++() {
      ++it_;
      Skip();
      return *this;
    }
    bool operator==(const iterator& o) const { return it_ == o.it_; }
    bool operator!=(const iterator& o) const { return it_ != o.it_; }

   private:
    void Skip() {
      while (it_ != end_ && !it_->has_value()) ++it_;
    }
    It it_, end_;
  };

  explicit PresentRange(const Vec* v) : v_(v) {}
  iterator begin() const { return v_ ? iterator(v_->begin(), v_->end()) : iterator({}, {}); }
  iterator end() const { return v_ ? iterator(v_->end(), v_->end()) : iterator({}, {}); }
  bool empty() const { return begin() == end(); }
  std::size_t size() const {
    std::size_t n = 0;
    for (auto it = begin(); it != end(); ++it) ++n;
    return n;
  }

 private:
  const Vec* v_;
};

template <class T>
PresentRange<T> Present(const List<T>& list) {
  return PresentRange<T>(list ? &*list : nullptr);
}
template <class T>
PresentRange<T> Present(const std::vector<std::optional<T>>& list) {
  return PresentRange<T>(&list);
}

// The present elements, copied.
template <class T>
std::vector<T> PresentValues(const List<T>& list) {
  std::vector<T> out;
  for (const T& v : Present(list)) out.push_back(v);
  return out;
}

}  // namespace Halvorn::Contracts
