/*
 * Builds, searches and edits the key-sorted member vector behind a JSON object. Construction from
 * a list or vector funnels into from_range, which establishes strictly ascending keys; find, set
 * and erase then rely on that order for binary search and leave it intact. Value's own lookup
 * delegates to the object it holds.
 */
#include "base/json/value.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <iterator>

#include "base/sorting.h"

namespace orvek::json {

namespace {

template <typename Members>
auto lower(Members& m, std::string_view key) {
  return std::lower_bound(m.begin(), m.end(), key,
                          [](const Member& a, std::string_view k) { return std::string_view(a.key) < k; });
}

}  // namespace

Object::Object(std::initializer_list<Member> members) : Object(from_members(std::vector<Member>(members))) {}

Object Object::from_members(std::vector<Member> members) {
  return from_range(members.data(), members.data() + members.size());
}

template <typename It>
Object Object::from_range(It first, It last) {
  const std::size_t n = static_cast<std::size_t>(last - first);
  Object o;
  o.members_.reserve(n);
  // Text written by our own writers of generic values is already in order.
  bool ordered = true;
  // The strict comparison also sends equal neighbouring keys to the sorting path, where duplicates
  // are dropped.
  for (std::size_t i = 1; i < n && ordered; ++i) ordered = first[i - 1].key < first[i].key;
  if (ordered) {
    o.members_.assign(std::make_move_iterator(first), std::make_move_iterator(last));
    return o;
  }
  // Sort positions rather than members, so each member moves once. Stable: among equal keys the last one
  // written ends its run and is the one kept.
  std::uint32_t small[32];
  std::vector<std::uint32_t> large;
  std::uint32_t* order = small;
  if (n > std::size(small)) {
    large.resize(n);
    order = large.data();
  }
  for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
  stable_sort_small(order, order + n,
                    [first](std::uint32_t a, std::uint32_t b) { return first[a].key < first[b].key; });
  // Keys b, a, b give the order 1, 0, 2: position 0 is skipped because position 2 has the same
  // key, leaving a and the later b. Both keys compared are still unmoved, since a member is moved
  // only after its check.
  for (std::size_t i = 0; i < n; ++i) {
    if (i + 1 < n && first[order[i + 1]].key == first[order[i]].key) continue;
    o.members_.push_back(std::move(first[order[i]]));
  }
  return o;
}

// The template body is visible only in this source file, so another iterator type needs its own
// instantiation here.
template Object Object::from_range(Member*, Member*);
template Object Object::from_range(std::deque<Member>::iterator, std::deque<Member>::iterator);

const Value* Object::find(std::string_view key) const {
  auto it = lower(members_, key);
  return it != members_.end() && it->key == key ? &it->value : nullptr;
}

Value* Object::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Object*>(this)->find(key));
}

// The returned reference lasts only until an insertion or erasure shifts or reallocates the
// members.
Value& Object::set(std::string key, Value value) {
  auto it = lower(members_, key);
  if (it != members_.end() && it->key == key) {
    it->value = std::move(value);
    return it->value;
  }
  return members_.insert(it, Member{std::move(key), std::move(value)})->value;
}

bool Object::erase(std::string_view key) {
  auto it = lower(members_, key);
  if (it == members_.end() || it->key != key) return false;
  members_.erase(it);
  return true;
}

bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

// Integers beyond 2^53 may round: 9007199254740993 becomes 9007199254740992. Non-numbers yield
// 0.0, indistinguishable from a real zero.
double Value::to_f64() const {
  switch (kind()) {
    case Kind::u64: return static_cast<double>(as_u64());
    case Kind::i64: return static_cast<double>(as_i64());
    case Kind::f64: return as_f64();
    default: return 0.0;
  }
}

const Value* Value::find(std::string_view key) const {
  return is_object() ? as_object().find(key) : nullptr;
}

}  // namespace orvek::json
