#pragma once
// The UI writes a call's arguments straight into a buffer the engine allocated: 8 bytes at
// first, grown through the engine's resize to twice its size or to what is needed. The codec
// writes into it like into any other writer; release() is the dispatcher's, which frees it.

#include <pelvane/ui/bridge/records.hpp>

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace pelvane::ui::bridge {

class ArgumentWriter {
public:
    using AllocFn = std::uint8_t* (*)(std::int32_t);
    using ResizeFn = std::uint8_t* (*)(std::uint8_t*, std::int32_t, std::int32_t);

    ArgumentWriter(AllocFn alloc, ResizeFn resize);
    ArgumentWriter(const ArgumentWriter&) = delete;
    ArgumentWriter& operator=(const ArgumentWriter&) = delete;

    void put(const void* data, std::size_t length);
    template <class T>
    void put_fixed(T value) {
        static_assert(std::is_trivially_copyable_v<T>);
        put(&value, sizeof value);
    }
    bool failed() const { return m_failed; }  // memory ran out, or more than 2 GiB
    std::uint8_t* data() const { return m_data; }
    std::int32_t capacity() const { return m_capacity; }
    std::int32_t size() const { return m_size; }

private:
    AllocFn m_alloc;
    ResizeFn m_resize;
    std::uint8_t* m_data = nullptr;
    std::int32_t m_capacity = 0;
    std::int32_t m_size = 0;
    bool m_failed = false;
};
static_assert(records::ByteWriter<ArgumentWriter>);

}  // namespace pelvane::ui::bridge
