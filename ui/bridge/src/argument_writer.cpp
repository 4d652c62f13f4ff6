/*
 * Appends raw bytes to an engine-allocated buffer; the first failure sticks and turns later puts
 * into no-ops.
 */
#include <pelvane/ui/bridge/argument_writer.hpp>

#include <cstring>
#include <limits>

namespace pelvane::ui::bridge {

ArgumentWriter::ArgumentWriter(AllocFn alloc, ResizeFn resize) : m_alloc(alloc), m_resize(resize) {
    m_data = m_alloc(8);
    if (m_data == nullptr)
        m_failed = true;
    else
        m_capacity = 8;
}

void ArgumentWriter::put(const void* data, std::size_t length) {
    if (m_failed || length == 0) return;
    constexpr auto max = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
    // Compared by subtraction, so the sum cannot overflow before it is tested.
    if (length > max - static_cast<std::size_t>(m_size)) {
        m_failed = true;
        return;
    }
    const auto needed = static_cast<std::size_t>(m_size) + length;
    if (needed > static_cast<std::size_t>(m_capacity)) {
        std::size_t grown = static_cast<std::size_t>(m_capacity) * 2;
        // With capacity 8 and size 6, adding 4 bytes grows to 16, while adding 20 needs 26 and
        // grows to exactly that.
        if (grown < needed) grown = needed;
        if (grown > max) grown = max;
        std::uint8_t* bigger = m_resize(m_data, m_capacity, static_cast<std::int32_t>(grown));
        // On failure the old buffer, capacity and size stay as they were.
        if (bigger == nullptr) {
            m_failed = true;
            return;
        }
        m_data = bigger;
        m_capacity = static_cast<std::int32_t>(grown);
    }
    std::memcpy(m_data + m_size, data, length);
    m_size += static_cast<std::int32_t>(length);
}

}  // namespace pelvane::ui::bridge
