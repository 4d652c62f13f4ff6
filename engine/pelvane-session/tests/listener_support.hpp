#pragma once
// What the listener tests share.

#include <cstddef>

#include "pelvane/testing/descriptors.hpp"

namespace pelvane::ffi::listener_test {

inline std::size_t open_descriptors() { return test_support::open_descriptor_numbers().size(); }

}  // namespace pelvane::ffi::listener_test
