// A run of bytes written through a pointer: room is made for a whole piece
// at once and the piece written in place, so that a caller that writes many
// small pieces (the relay, a line at a time) pays one test of room for each
// rather than a call per copy. Its memory is kept from one use to the next.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

namespace os {

class ByteBlock {
 public:
  // Room for `n` more bytes at the end, to be written.
  char* extend(std::size_t n) {
    if (size_ + n > capacity_) grow(size_ + n);
    char* const at = data_.get() + size_;
    size_ += n;
    return at;
  }
  void append(std::string_view bytes) {
    if (!bytes.empty()) std::memcpy(extend(bytes.size()), bytes.data(), bytes.size());
  }
  // Gives back the last `n` bytes.
  void drop(std::size_t n) { size_ -= n; }
  void clear() { size_ = 0; }
  // Lets the memory go if it has grown beyond `kept_capacity`: a flood's
  // block is not kept for the quiet that follows it.
  void trim(std::size_t kept_capacity) {
    if (capacity_ <= kept_capacity) return;
    data_.reset();
    size_ = capacity_ = 0;
  }
  std::size_t size() const { return size_; }
  std::string_view view() const { return {data_.get(), size_}; }

 private:
  void grow(std::size_t needed) {
    const std::size_t capacity = std::max({needed, 2 * capacity_, std::size_t{4096}});
    auto data = std::make_unique_for_overwrite<char[]>(capacity);
    if (size_ > 0) std::memcpy(data.get(), data_.get(), size_);
    data_ = std::move(data);
    capacity_ = capacity;
  }

  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace os
