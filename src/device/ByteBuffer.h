// ByteBuffer: one block of bytes that is not zero-filled when made, for contents read straight into place.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

// A file read from the phone is read into its final place; a std::string of that size would be
// filled with zeros first, one more pass over every byte (several MiB for a large file). The
// block belongs to the buffer; its bytes are the first size() of it.
class ByteBuffer {
public:
    ByteBuffer() = default;
    // Room for capacity bytes, all of them counted and none of them set yet.
    explicit ByteBuffer(size_t capacity) : m_bytes(new char[capacity]), m_size(capacity), m_capacity(capacity) {}

    char* data() { return m_bytes.get(); }
    const char* data() const { return m_bytes.get(); }
    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    std::string_view View() const { return {m_bytes.get(), m_size}; }

    // Keeps the first size bytes (never more than there are).
    void Shrink(size_t size) { m_size = std::min(size, m_size); }
    // Zeros the whole block, so what was read does not linger in freed memory.
    void Wipe() {
        if (m_capacity > 0) std::memset(m_bytes.get(), 0, m_capacity);
    }

private:
    std::unique_ptr<char[]> m_bytes;
    size_t m_size = 0;
    size_t m_capacity = 0;
};
