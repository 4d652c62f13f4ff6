# Every third-party library the tree uses, found once.
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(LibArchive REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(nlohmann_json 3 REQUIRED)
find_package(PkgConfig REQUIRED)

# Standalone asio, header-only.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(pelvane_asio INTERFACE)
target_include_directories(pelvane_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(pelvane_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(pelvane_asio INTERFACE Threads::Threads OpenSSL::SSL OpenSSL::Crypto)
# GCC 12 misreports the allocator of asio's coroutine frames as a mismatched new/delete.
target_compile_options(pelvane_asio INTERFACE $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)

# BLAKE3: Debian's copy of the official C implementation, with its x86-64 assembly.
# blake3_dispatch.c is C, not C++: keep this a C target.
file(GLOB BLAKE3_DIRS LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
if(NOT BLAKE3_DIRS)
  message(FATAL_ERROR "BLAKE3 C sources not found; run scripts/setup (librust-blake3-dev)")
endif()
list(SORT BLAKE3_DIRS)
list(GET BLAKE3_DIRS -1 BLAKE3_C_DIR)
add_library(pelvane_blake3 STATIC
  ${BLAKE3_C_DIR}/blake3.c ${BLAKE3_C_DIR}/blake3_dispatch.c ${BLAKE3_C_DIR}/blake3_portable.c)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  target_sources(pelvane_blake3 PRIVATE
    ${BLAKE3_C_DIR}/blake3_sse2_x86-64_unix.S ${BLAKE3_C_DIR}/blake3_sse41_x86-64_unix.S
    ${BLAKE3_C_DIR}/blake3_avx2_x86-64_unix.S ${BLAKE3_C_DIR}/blake3_avx512_x86-64_unix.S)
else()
  target_compile_definitions(pelvane_blake3 PRIVATE
    BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
endif()
target_include_directories(pelvane_blake3 SYSTEM PUBLIC ${BLAKE3_C_DIR})
set_target_properties(pelvane_blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON C_VISIBILITY_PRESET hidden)

if(PELVANE_BUILD_TESTS OR PELVANE_BUILD_BENCH)
  find_package(GTest REQUIRED)
  find_package(Protobuf REQUIRED)
endif()
if(PELVANE_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
