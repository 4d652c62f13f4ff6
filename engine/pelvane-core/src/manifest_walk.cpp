/*
 * Walks a folder tree depth first and yields one entry per call: folders, files and, under one
 * policy, whole packages that contain links. open_manifest_walk checks the root and puts its
 * sorted children in the first frame of a stack. From then on next calls step, which takes
 * children from the top frame and pushes a new frame for a folder it yields. Links that step meets
 * are tallied with a few sample paths and skipped, so those totals are complete only once the walk
 * has ended. Failures travel as DirectoryError values, which directory_error_code maps to codes.
 */
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "pelvane/core/codes.hpp"
#include "pelvane/core/manifest.hpp"

namespace pelvane::core {

// Callers pass errno as the failing call left it, since a later library call may overwrite it. The
// operation label records which step failed.
DirectoryError DirectoryError::from_io(std::string_view operation, int sys_errno) {
  DirectoryError error;
  error.kind = Kind::Io;
  error.operation = std::string(operation);
  error.io = IoError::from_errno(sys_errno);
  return error;
}

DirectoryError DirectoryError::of(Kind kind, std::uint64_t limit) {
  DirectoryError error;
  error.kind = kind;
  error.limit = limit;
  return error;
}

DirectoryError DirectoryError::from_file(FileError file) {
  DirectoryError error;
  error.kind = Kind::File;
  error.file = std::move(file);
  return error;
}

// Kind::File is the one case without a fixed code: it hands over to file_error_code for the nested
// error.
std::string directory_error_code(const DirectoryError& error) {
  using K = DirectoryError::Kind;
  switch (error.kind) {
    case K::Io: return codes::kDirectoryIo;
    case K::File: return file_error_code(error.file);
    case K::RootNotDirectory: return codes::kManifestRootNotDirectory;
    case K::SelectedSourceNotRegular: return codes::kManifestSelectedSourceNotRegular;
    case K::SymlinkSource: return codes::kManifestSymlinkSource;
    case K::SpecialSource: return codes::kManifestSpecialSource;
    case K::NonUtf8Path: return codes::kManifestNonUtf8Path;
    case K::DirectoryTooWide: return codes::kManifestDirectoryTooWide;
    case K::TooManyEntries: return codes::kManifestTooManyEntries;
    case K::TooDeep: return codes::kManifestTooDeep;
    case K::TotalBytesOverflow: return codes::kManifestTotalBytesOverflow;
    case K::CaseCollision: return codes::kManifestCaseCollision;
    case K::ExistingCaseCollision: return codes::kDirectoryExistingCaseCollision;
    case K::DestinationSymlink: return codes::kDirectoryDestinationSymlink;
    case K::DestinationOutsideRoot: return codes::kDirectoryDestinationOutsideRoot;
    case K::ConflictRequiresDecision: return codes::kDirectoryConflictRequiresDecision;
    case K::ConflictTypeMismatch: return codes::kDirectoryConflictTypeMismatch;
    case K::NoAvailableRename: return codes::kDirectoryNoAvailableRename;
    case K::InvalidOrder: return codes::kManifestInvalidOrder;
    case K::InvalidConcurrency: return codes::kDirectoryInvalidConcurrency;
    case K::WorkerStopped: return codes::kDirectoryWorkerStopped;
    case K::Cancelled: return codes::kTransferCancelled;
    case K::LinkTargetInvalid: return codes::kManifestLinkTargetInvalid;
    case K::SelectionTotalTooLarge: return codes::kSelectionTotalTooLarge;
  }
  return codes::kDirectoryIo;
}

// Reads a single level and sorts it by name, because readdir promises no order and the walk should
// list the same tree the same way each time. The first bad or surplus name fails the whole call,
// so no partial list is returned.
Result<std::vector<DirectoryChild>, DirectoryError> read_manifest_directory(const std::filesystem::path& folder) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return fail(DirectoryError::from_io("read_manifest_directory", errno));
  std::vector<DirectoryChild> children;
  while (true) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end, so
    // errno must be cleared before each call to tell the two apart.
    errno = 0;
    struct dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return fail(DirectoryError::from_io("read_manifest_entry", errno));
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Checked before the push, so exactly kMaxDirectoryChildren names pass and the next one fails.
    // The dot entries are not counted.
    if (children.size() >= kMaxDirectoryChildren) {
      return fail(DirectoryError::of(DirectoryError::Kind::DirectoryTooWide, kMaxDirectoryChildren));
    }
    if (!is_valid_utf8(name)) return fail(DirectoryError::of(DirectoryError::Kind::NonUtf8Path));
    children.push_back({std::string(name), folder / std::string(name)});
  }
  std::stable_sort(children.begin(), children.end(),
                   [](const DirectoryChild& a, const DirectoryChild& b) { return a.name < b.name; });
  return children;
}

namespace {

// Compares the text after the last dot, with ASCII letters lowered: "Demo.APP" gives "app" and
// matches. ".app" is refused because its dot is at position 0, and "Demo." leaves an empty
// extension that matches nothing.
bool is_package_name(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::string_view kKinds[] = {"xcarchive", "app", "framework", "xcframework", "bundle",
                                                "appex", "plugin", "xpc", "dsym"};
  return std::find(std::begin(kKinds), std::end(kKinds), ext) != std::end(kKinds);
}

// True when the package holds a symbolic link anywhere below it.
Result<bool, DirectoryError> package_has_link(const std::filesystem::path& package, std::size_t depth) {
  // Each folder carries its depth counted from the root of the walk, so the depth limit means the
  // same here as in step.
  std::vector<std::pair<std::filesystem::path, std::size_t>> stack{{package, depth}};
  std::size_t count = 0;
  while (!stack.empty()) {
    auto [folder, folder_depth] = stack.back();
    stack.pop_back();
    auto children = read_manifest_directory(folder);
    if (!children) return fail(children.error());
    for (const auto& child : *children) {
      // Starts from zero for each package, apart from State::emitted, and includes links.
      if (++count > kMaxManifestEntries) {
        return fail(DirectoryError::of(DirectoryError::Kind::TooManyEntries, kMaxManifestEntries));
      }
      struct stat st {};
      if (::lstat(child.path.c_str(), &st) != 0) return fail(DirectoryError::from_io("inspect_package_entry", errno));
      if (S_ISDIR(st.st_mode)) {
        if (folder_depth > kMaxManifestDepth - 1) {
          return fail(DirectoryError::of(DirectoryError::Kind::TooDeep, kMaxManifestDepth));
        }
        stack.emplace_back(child.path, folder_depth + 1);
      } else if (S_ISLNK(st.st_mode)) {
        // The first link settles the answer, so entries not yet visited, special files among them,
        // are not inspected.
        return true;
      } else if (!S_ISREG(st.st_mode)) {
        return fail(DirectoryError::of(DirectoryError::Kind::SpecialSource));
      }
    }
  }
  return false;
}

}  // namespace

struct ManifestWalk::State {
  // One open folder of the walk. next is the index of the first child not yet taken, and
  // relative_path is empty for the root.
  struct Frame {
    std::string relative_path;
    std::vector<DirectoryChild> children;
    std::size_t next = 0;
    std::size_t depth = 0;
    // Set once an enclosing package was scanned and found free of links, so that packages nested
    // in it are not scanned again.
    bool inside_package = false;
  };
  std::vector<Frame> stack;
  std::vector<std::string> package_samples;
  // Goes on rising after package_samples stops at kMaxSummarySamples paths; loose_count does the
  // same for loose_samples.
  std::uint32_t package_count = 0;
  std::vector<std::string> loose_samples;
  std::uint32_t loose_count = 0;
  std::uint64_t emitted = 0;
  LinkPolicy policy = LinkPolicy::Ask;
  bool finished = false;

  Result<std::optional<Entry>, DirectoryError> step();
  Result<void, DirectoryError> count_entry() {
    if (++emitted > kMaxManifestEntries) {
      return fail(DirectoryError::of(DirectoryError::Kind::TooManyEntries, kMaxManifestEntries));
    }
    return {};
  }
};

ManifestWalk::ManifestWalk(std::unique_ptr<State> state) : m_state(std::move(state)) {}
// Defined after State because unique_ptr needs the complete type to destroy it. A moved-from walk
// holds a null state, so it may only be assigned to or destroyed.
ManifestWalk::ManifestWalk(ManifestWalk&&) noexcept = default;
ManifestWalk& ManifestWalk::operator=(ManifestWalk&&) noexcept = default;
ManifestWalk::~ManifestWalk() = default;
const std::vector<std::string>& ManifestWalk::package_samples() const { return m_state->package_samples; }
std::uint32_t ManifestWalk::package_count() const { return m_state->package_count; }
const std::vector<std::string>& ManifestWalk::loose_samples() const { return m_state->loose_samples; }
std::uint32_t ManifestWalk::loose_count() const { return m_state->loose_count; }

Result<ManifestWalk, DirectoryError> open_manifest_walk(const std::filesystem::path& folder, LinkPolicy policy) {
  struct stat st {};
  // lstat does not follow links, so a root that is itself a link to a folder is refused as
  // RootNotDirectory.
  if (::lstat(folder.c_str(), &st) != 0) return fail(DirectoryError::from_io("inspect_manifest_root", errno));
  if (!S_ISDIR(st.st_mode)) return fail(DirectoryError::of(DirectoryError::Kind::RootNotDirectory));
  auto children = read_manifest_directory(folder);
  if (!children) return fail(children.error());
  auto state = std::make_unique<ManifestWalk::State>();
  state->policy = policy;
  // The root has depth 0, is not yielded as an entry, and its own name is not tested as a package.
  state->stack.push_back({"", std::move(children).value(), 0, 0, false});
  return ManifestWalk(std::move(state));
}

// An empty optional means the end. An error is returned once and also finishes the walk, so later
// calls give the empty optional; a caller must remember the error and not take that for success.
Result<std::optional<ManifestWalk::Entry>, DirectoryError> ManifestWalk::next() {
  if (m_state->finished) return std::optional<Entry>{};
  auto result = m_state->step();
  if (!result || !result->has_value()) m_state->finished = true;
  return result;
}

Result<std::optional<ManifestWalk::Entry>, DirectoryError> ManifestWalk::State::step() {
  using K = DirectoryError::Kind;
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next >= frame.children.size()) {
      stack.pop_back();
      continue;
    }
    DirectoryChild child = std::move(frame.children[frame.next++]);
    std::string relative = frame.relative_path.empty() ? child.name : frame.relative_path + "/" + child.name;
    auto valid = validate_relative_path(relative);
    if (!valid) return fail(DirectoryError::from_file(FileError::unsafe(valid.error())));
    struct stat st {};
    if (::lstat(child.path.c_str(), &st) != 0) return fail(DirectoryError::from_io("inspect_manifest_entry", errno));
    if (S_ISDIR(st.st_mode)) {
      std::size_t depth = frame.depth + 1;
      if (depth > kMaxManifestDepth) return fail(DirectoryError::of(K::TooDeep, kMaxManifestDepth));
      bool inside_package = frame.inside_package;
      if (!inside_package && is_package_name(child.name)) {
        // Scanned before anything of the package is yielded, so one with links is either returned
        // whole or left out whole.
        auto has_link = package_has_link(child.path, depth);
        if (!has_link) return fail(has_link.error());
        if (*has_link) {
          package_count = saturating_add(package_count, 1);
          if (package_samples.size() < kMaxSummarySamples) package_samples.push_back(relative);
          // Under the other policies the package is left out, but it has already been counted and
          // sampled, so the caller can report it.
          if (policy != LinkPolicy::Package) continue;
          if (auto counted = count_entry(); !counted) return fail(counted.error());
          return std::optional<Entry>{Entry{Entry::Kind::Package, child.path, relative, 0}};
        }
        inside_package = true;
      }
      if (auto counted = count_entry(); !counted) return fail(counted.error());
      auto children = read_manifest_directory(child.path);
      if (!children) return fail(children.error());
      // push_back may reallocate the stack and leave frame dangling. The depth and package flag
      // were therefore copied out earlier, and frame is not used after this.
      stack.push_back({relative, std::move(children).value(), 0, depth, inside_package});
      return std::optional<Entry>{Entry{Entry::Kind::Folder, child.path, relative, 0}};
    }
    // Links met here are skipped whatever the policy is; policy is consulted for packages only.
    if (S_ISLNK(st.st_mode)) {
      loose_count = saturating_add(loose_count, 1);
      if (loose_samples.size() < kMaxSummarySamples) loose_samples.push_back(relative);
      continue;
    }
    if (auto counted = count_entry(); !counted) return fail(counted.error());
    if (!S_ISREG(st.st_mode)) return fail(DirectoryError::of(K::SpecialSource));
    return std::optional<Entry>{
        Entry{Entry::Kind::File, child.path, relative, static_cast<std::uint64_t>(st.st_size)}};
  }
  return std::optional<Entry>{};
}

// Adds in 64 bits so that the carry stays visible: 0xFFFFFFFF + 1 gives 0x100000000, which is
// above the limit, so the result stays 0xFFFFFFFF instead of wrapping to 0.
std::uint32_t saturating_add(std::uint32_t a, std::uint64_t b) {
  std::uint64_t sum = static_cast<std::uint64_t>(a) + b;
  return sum > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(sum);
}

}  // namespace pelvane::core
