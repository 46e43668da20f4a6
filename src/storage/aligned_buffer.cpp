#include "aligned_buffer.h"

#include <cstring>
#include <new>

namespace quilvorn::storage {

AlignedBuffer::AlignedBuffer(std::size_t sizeBytes, std::size_t alignment) : m_size(sizeBytes) {
    if (sizeBytes == 0) {
        return;
    }
    void* p = nullptr;
    // posix_memalign wants a rounded size for some allocators; keep the span at sizeBytes.
    const std::size_t rounded = (sizeBytes + alignment - 1) / alignment * alignment;
    if (::posix_memalign(&p, alignment, rounded) != 0) {
        throw std::bad_alloc();
    }
    std::memset(p, 0, rounded);
    m_data.reset(static_cast<std::byte*>(p));
}

} // namespace quilvorn::storage
