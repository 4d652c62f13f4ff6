/*
 * Opens an engine library from disk and turns it into a table of function pointers. Each entry
 * point is looked up by its C name, then the engine's hash is read and compared, and the table is
 * returned once both steps pass. A refusal comes back as an error text, and a library that was
 * already open is closed first.
 */
#include <dlfcn.h>

#include "pelvane/bridge_runtime/runtime.hpp"

namespace pelvane::bridge_runtime {
namespace {

// F is deduced from the slot, so the cast yields the pointer type of that EntryPoints member. The
// compiler cannot check this type against the symbol. On failure the slot keeps its value.
template <class F>
bool bind_symbol(void* library, const char* name, F& slot, std::string& error) {
  ::dlerror();
  // The dlerror call above clears an older error, so a text read after a failed lookup belongs to
  // this name.
  void* symbol = ::dlsym(library, name);
  if (symbol == nullptr) {
    const char* reason = ::dlerror();
    error = std::string("entry point ") + name + " missing: " + (reason ? reason : "null symbol");
    return false;
  }
  slot = reinterpret_cast<F>(symbol);
  return true;
}

}  // namespace

Result<EntryPoints, std::string> open_engine_library(const std::string& path, std::int32_t expected_hash,
                                                     std::int32_t* engine_hash_out) {
  // Given a name without a slash, dlopen searches the library paths and could pick another file.
  if (path.empty() || path.front() != '/') return fail("engine library path must be absolute: " + path);
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = ::dlerror();
    return fail("cannot load the engine library: " + std::string(reason ? reason : path));
  }
  EntryPoints e;
  // Holds the text of the first failed lookup, because the && chain stops there.
  std::string error;
  // The content hash first: a library that is not the engine fails here.
  const bool bound = bind_symbol(library, "pelvane_content_hash", e.content_hash, error) &&
                     bind_symbol(library, "pelvane_register_post_function", e.register_post_function, error) &&
                     bind_symbol(library, "pelvane_dispatch", e.dispatch, error) &&
                     bind_symbol(library, "pelvane_dispatch_sync", e.dispatch_sync, error) &&
                     bind_symbol(library, "pelvane_buffer_alloc", e.buffer_alloc, error) &&
                     bind_symbol(library, "pelvane_buffer_resize", e.buffer_resize, error) &&
                     bind_symbol(library, "pelvane_buffer_free", e.buffer_free, error) &&
                     bind_symbol(library, "pelvane_init_runtime_table", e.init_runtime_table, error) &&
                     bind_symbol(library, "pelvane_new_shutdown_callback", e.new_shutdown_callback, error) &&
                     bind_symbol(library, "pelvane_deliver_callback_result", e.deliver_callback_result, error) &&
                     bind_symbol(library, "pelvane_handle_new", e.handle_new, error) &&
                     bind_symbol(library, "pelvane_handle_object", e.handle_object, error) &&
                     bind_symbol(library, "pelvane_handle_release", e.handle_release, error);
  if (!bound) {
    ::dlclose(library);
    return fail(error + " (in " + path + ")");
  }
  const std::int32_t engine_hash = e.content_hash();
  // Written before the comparison, so the caller gets the value on a mismatch too.
  if (engine_hash_out != nullptr) *engine_hash_out = engine_hash;
  if (engine_hash != expected_hash) {
    // Nothing was registered with it yet: closing it leaves no engine code running.
    ::dlclose(library);
    return fail("bridge content hash mismatch: this side " + std::to_string(expected_hash) + ", engine " +
                std::to_string(engine_hash) +
                "; the generated code of the two sides is out of sync, rebuild both from one bridge definition "
                "(equal values are only a sanity check)");
  }
  // Accepted: the library stays loaded, nothing unbinds the engine.
  return e;
}

}  // namespace pelvane::bridge_runtime
