/*
 * Growth and swapping for the byte buffer in which links read bodies and queue frames.
 */
#include "common/ipc_link.h"

#include <algorithm>

namespace nv {

void cf_byte_buffer_t::resize(size_t size, bool keep_contents) {
  if (size > capacity_) {
    // With capacity 100, a request for 120 allocates 150 and one for 400 allocates 400.
    const size_t capacity = std::max(size, capacity_ + capacity_ / 2);
    std::unique_ptr<uint8_t[]> data(new uint8_t[capacity]);
    if (keep_contents && size_ > 0) std::memcpy(data.get(), data_.get(), size_);
    data_ = std::move(data);
    capacity_ = capacity;
  }
  size_ = size;
}

void cf_byte_buffer_t::swap(cf_byte_buffer_t& other) noexcept {
  std::swap(capacity_, other.capacity_);
  std::swap(size_, other.size_);
  std::swap(data_, other.data_);
}

}  // namespace nv
