/*
 * Builds IdentityError values and turns them into a stable code and a readable detail line. Each
 * factory fills only the fields its kind uses, and detail() later picks the field to print by that
 * same kind, so the two must change together.
 */
#include "pelvane/identity/errors.hpp"

#include <array>

namespace pelvane::identity {

std::string_view identity_error_code(IdentityErrorKind kind) {
  // Indexed by the enumerator's value, so the order must match IdentityErrorKind: 0 is storage, 10
  // is trust_store_full. A value outside the table, such as 11, falls back to the storage code.
  static constexpr std::array<std::string_view, 11> table = {
      codes::storage,       codes::invalid_file, codes::insecure_permissions, codes::crypto,
      codes::tls,           codes::invalid_proof, codes::key_changed,         codes::blocked,
      codes::rejected,      codes::invalid_trust_store, codes::trust_store_full,
  };
  auto index = static_cast<std::size_t>(kind);
  return index < table.size() ? table[index] : codes::storage;
}

std::string_view IdentityError::code() const { return identity_error_code(kind); }

std::string IdentityError::detail() const {
  switch (kind) {
    case IdentityErrorKind::storage: {
      std::string out(operation);
      // A missing identity file gives the label, a colon and the system's message; a zero error
      // code leaves the label alone.
      if (system_error) out += ": " + system_error.message();
      return out;
    }
    case IdentityErrorKind::crypto:
    case IdentityErrorKind::tls:
      return std::string(operation);
    default:
      // Kinds without payload also land here and return an empty string.
      return text;
  }
}

IdentityError IdentityError::storage(std::string_view operation, std::error_code error) {
  IdentityError e;
  e.kind = IdentityErrorKind::storage;
  // Only a view is stored, so the label must outlive the error; the constants in labels do.
  e.operation = operation;
  e.system_error = error;
  return e;
}

IdentityError IdentityError::storage_errno(std::string_view operation, int error_number) {
  // The generic category holds POSIX errno values, which lets callers compare the result with
  // std::errc.
  return storage(operation, std::error_code(error_number, std::generic_category()));
}

IdentityError IdentityError::invalid_file(std::string_view reason) {
  IdentityError e;
  e.kind = IdentityErrorKind::invalid_file;
  e.text = reason;
  return e;
}

IdentityError IdentityError::insecure_permissions(std::string path) {
  IdentityError e;
  e.kind = IdentityErrorKind::insecure_permissions;
  e.text = std::move(path);
  return e;
}

IdentityError IdentityError::crypto(std::string_view operation) {
  IdentityError e;
  e.kind = IdentityErrorKind::crypto;
  e.operation = operation;
  return e;
}

IdentityError IdentityError::tls(std::string_view operation) {
  IdentityError e;
  e.kind = IdentityErrorKind::tls;
  e.operation = operation;
  return e;
}

IdentityError IdentityError::invalid_proof(std::string_view reason) {
  IdentityError e;
  e.kind = IdentityErrorKind::invalid_proof;
  e.text = reason;
  return e;
}

IdentityError IdentityError::invalid_trust_store(std::string_view reason) {
  IdentityError e;
  e.kind = IdentityErrorKind::invalid_trust_store;
  e.text = reason;
  return e;
}

IdentityError IdentityError::of_kind(IdentityErrorKind kind) {
  IdentityError e;
  e.kind = kind;
  return e;
}

}  // namespace pelvane::identity
