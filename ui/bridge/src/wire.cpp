/*
 * Writes call arguments into a growing buffer and reads records back out of a byte range, checking
 * bounds on the way. Both sides remember a failure and turn later calls into no-ops, so a caller
 * can run a whole sequence and check once at the end. The record functions are expanded from one
 * field list, which keeps writing and reading in the same field order.
 */
#include <pelvane/ui/bridge/wire.hpp>

#include "pelvane/base/utf8.hpp"

#include <limits>

namespace pelvane::ui::bridge::wire {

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
    // Subtracting from the limit instead of adding to the size keeps the check itself from
    // overflowing.
    if (length > max - static_cast<std::size_t>(m_size)) {
        m_failed = true;
        return;
    }
    const auto needed = static_cast<std::size_t>(m_size) + length;
    if (needed > static_cast<std::size_t>(m_capacity)) {
        // Doubling keeps repeated small writes cheap. From capacity 8 with 6 bytes used, adding 5
        // needs 11 and grows to 16, while adding 20 needs 26 and grows to exactly 26.
        std::size_t grown = static_cast<std::size_t>(m_capacity) * 2;
        if (grown < needed) grown = needed;
        if (grown > max) grown = max;
        std::uint8_t* bigger = m_resize(m_data, m_capacity, static_cast<std::int32_t>(grown));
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

void writeValue(ArgumentWriter& w, const std::string& v) {
    // A size too big for this 32-bit prefix also exceeds the limit in put, so the writer ends up
    // failed.
    w.putFixed(static_cast<std::int32_t>(v.size()));
    w.put(v.data(), v.size());
}

const std::uint8_t* WireReader::take(std::size_t length) {
    if (m_failed) return nullptr;
    if (length > remaining()) {
        fail("data ended: " + std::to_string(length) + " bytes needed at offset " + std::to_string(m_position) + ", " +
             std::to_string(remaining()) + " left");
        return nullptr;
    }
    const std::uint8_t* p = m_data + m_position;
    m_position += length;
    return p;
}

std::size_t WireReader::takeLength(std::size_t minItemSize) {
    const std::size_t at = m_position;
    const auto length = takeFixed<std::int32_t>();
    if (m_failed) return 0;
    if (length < 0) {
        fail("negative length " + std::to_string(length) + " at offset " + std::to_string(at));
        return 0;
    }
    const auto count = static_cast<std::size_t>(length);
    // Dividing avoids an overflowing product: with 10 bytes left and items of at least 4, a count
    // of 3 is refused before anyone reserves room for it.
    if (minItemSize != 0 && count > remaining() / minItemSize) {
        fail("length " + std::to_string(count) + " at offset " + std::to_string(at) + " runs past the end");
        return 0;
    }
    return count;
}

void WireReader::fail(std::string message) {
    // The first failure is the cause, so later ones do not replace its message.
    if (m_failed) return;
    m_failed = true;
    m_failure = std::move(message);
}

void readValue(WireReader& r, std::string& v) {
    const std::size_t length = r.takeLength(1);
    const std::uint8_t* p = r.take(length);
    // Covers a bad length too: takeLength has then failed the reader, and take returns null.
    if (p == nullptr) return;
    if (!is_valid_utf8(ByteView(p, length))) {
        r.fail("text is not valid UTF-8");
        return;
    }
    v.assign(reinterpret_cast<const char*>(p), length);
}

#define PELVANE_UI_WRITE_FIELD(kind, name) writeValue(w, v.name);
#define PELVANE_UI_READ_FIELD(kind, name) \
    readValue(r, v.name);                 \
    if (r.failed()) return;
#define PELVANE_UI_WRITE_RECORD(Name, fields) \
    void writeValue(ArgumentWriter& w, const Name& v) { fields }
#define PELVANE_UI_READ_RECORD(Name, fields) \
    void readValue(WireReader& r, Name& v) { fields }
PELVANE_BRIDGE_RECORDS(PELVANE_UI_WRITE_RECORD, PELVANE_UI_WRITE_FIELD)
PELVANE_BRIDGE_RECORDS(PELVANE_UI_READ_RECORD, PELVANE_UI_READ_FIELD)

}  // namespace pelvane::ui::bridge::wire
