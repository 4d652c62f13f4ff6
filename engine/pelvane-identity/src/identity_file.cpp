// Reading, creating and storing "device.identity".

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>

#include <openssl/crypto.h>

#include "file_reader.hpp"
#include "pelvane/identity/device_identity.hpp"
#include "pelvane/identity/private_file.hpp"

namespace pelvane::identity {

namespace {

// Both the label and the error code must match, because only a failed open shows that there is no
// file and that a new key may be made.
bool is_not_found(const IdentityError& error) {
  return error.kind == IdentityErrorKind::storage && error.operation == labels::open_identity &&
         error.system_error == std::errc::no_such_file_or_directory;
}

}  // namespace

IdentityResult<DeviceIdentity> read_identity_file(const std::filesystem::path& path) {
  // O_NONBLOCK: a FIFO planted at the path reads as empty instead of hanging start-up.
  detail::FdGuard fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return fail(IdentityError::storage_errno(labels::open_identity, errno));

  // One fstat serves both the mode and the size checks, mode first.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(IdentityError::storage_errno(labels::stat_identity_permissions, errno));
  // Mode 0600 passes; 0640 leaves 040 after the mask and is refused before any key byte is read.
  if ((st.st_mode & 0077) != 0) return fail(IdentityError::insecure_permissions(path.string()));
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kIdentityFileMaxBytes) {
    return fail(IdentityError::invalid_file(reasons::identity_too_large));
  }

  // Returns up to 513 bytes, so a file that has grown since fstat shows up as oversized instead of
  // being cut to 512.
  auto content = detail::read_bounded(fd.get(), kIdentityFileMaxBytes);
  if (!content) return fail(IdentityError::storage_errno(labels::read_identity, errno));
  // Wipe the key bytes however this function ends.
  struct Wipe {
    Bytes& bytes;
    ~Wipe() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  } wipe{*content};
  // The file grew after the size check.
  if (content->size() > kIdentityFileMaxBytes) {
    return fail(IdentityError::invalid_file(reasons::identity_too_large));
  }

  const ByteView header = as_bytes(kIdentityHeader);
  if (content->size() < header.size() ||
      !std::equal(header.begin(), header.end(), content->begin())) {
    return fail(IdentityError::invalid_file(reasons::identity_header_unknown));
  }
  // The header alone is 21 bytes: a file of just that length lacks its key, a shorter one fails
  // the header test above.
  if (content->size() == header.size()) {
    return fail(IdentityError::invalid_file(reasons::private_key_missing));
  }
  // The identity keeps its own copy of the document, so wiping content on return does not affect
  // it.
  return identity_from_pkcs8(ByteView(*content).subspan(header.size()));
}

IdentityResult<DeviceIdentity> load_or_create_identity(const std::filesystem::path& path) {
  auto existing = read_identity_file(path);
  // Damaged, unreadable or too widely readable files return here too; making a new key for them
  // would change the device id.
  if (existing || !is_not_found(existing.error())) return existing;

  auto created = generate_identity_key();
  if (!created) return created;
  ByteView document = created->pkcs8_document();
  Bytes content(kIdentityHeader.begin(), kIdentityHeader.end());
  content.insert(content.end(), document.begin(), document.end());
  auto written = write_private_file(path, content, /*replace=*/false);
  // Wipe before looking at the result, so a failed write leaves no key bytes in this buffer
  // either.
  OPENSSL_cleanse(content.data(), content.size());
  if (!written) return fail(std::move(written).error());
  // Return what was stored, not the key in memory, so a first start passes the same permission,
  // size and format checks as later ones.
  return read_identity_file(path);
}

}  // namespace pelvane::identity
