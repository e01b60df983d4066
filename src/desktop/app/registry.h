#pragma once
// The program's shared objects, one per type, registered once by the set-up and looked up by type by commands,
// tasks and the web console. Nothing registered is ever replaced.

#include <memory>
#include <mutex>
#include <typeindex>
#include <utility>
#include <vector>

namespace orvek::desktop {

class Registry {
 public:
  // False when an object of that type is registered already (the first one stays).
  template <class T>
  bool manage(std::shared_ptr<T> object) {
    std::lock_guard lock(mutex_);
    for (const Entry& e : entries_)
      if (e.type == typeid(T)) return false;
    entries_.push_back({typeid(T), std::shared_ptr<void>(std::move(object))});
    return true;
  }

  // The object of that type, or null.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    for (const Entry& e : entries_)
      if (e.type == typeid(T)) return std::static_pointer_cast<T>(e.object);
    return nullptr;
  }

  // The types in the order they were registered.
  std::vector<std::type_index> types() const {
    std::lock_guard lock(mutex_);
    std::vector<std::type_index> out;
    for (const Entry& e : entries_) out.push_back(e.type);
    return out;
  }

  // Releases the objects, the last registered first.
  void clear() {
    std::vector<Entry> gone;
    {
      std::lock_guard lock(mutex_);
      gone.swap(entries_);
    }
    while (!gone.empty()) gone.pop_back();
  }

 private:
  struct Entry {
    std::type_index type;
    std::shared_ptr<void> object;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace orvek::desktop
