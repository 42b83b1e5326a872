// Values the application manages for its whole run, found by their type.
#pragma once

#include <cstdlib>
#include <memory>
#include <typeindex>
#include <unordered_map>
#include <utility>

namespace shell {

class StateRegistry {
 public:
  // Builds a T in place. Registration happens before the event loop starts;
  // afterwards the registry is only read, so lookups need no lock.
  // A second value of the same type is refused (false): the first one stays.
  template <class T, class... Args>
  bool manage(Args&&... args) {
    auto [it, inserted] = values_.try_emplace(typeid(T));
    if (inserted) it->second = std::make_shared<T>(std::forward<Args>(args)...);
    return inserted;
  }

  template <class T>
  T* try_get() const {
    const auto it = values_.find(typeid(T));
    return it == values_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

  // For values the program registers before it starts: a missing one is a
  // broken program, not a condition to handle.
  template <class T>
  T& get() const {
    T* value = try_get<T>();
    if (value == nullptr) std::abort();
    return *value;
  }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace shell
