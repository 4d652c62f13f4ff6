#pragma once
// Bundles, packages, keys and a virtual clock for the installer's tests.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "install/process.hpp"
#include "lib/signing.hpp"
#include "pelvane/testing/temp_dir.hpp"

namespace pelvane::updater::testing {

using pelvane::test_support::TempDir;
namespace fs = std::filesystem;

inline constexpr const char* kIdentifier = "com.example.pelvane";

std::string read_file(const fs::path& path);
void write_file(const fs::path& path, std::string_view content, mode_t mode = 0644);

// The messages of the work folder's apply.log, without their time stamps.
std::vector<std::string> log_messages(const fs::path& work);

// A fresh Ed25519 key as a PKCS#8 version 2 document ([1] { BIT STRING } form).
std::string new_key_document();
SigningKey new_key();

// A bundle folder: bundle-info, bin/<executable> (a shell script with this body), lib/ with a
// library and a link to it, share/ with data. Not sealed.
void make_bundle(const fs::path& bundle, std::uint64_t build, const std::string& script_body,
                 const std::string& identifier = kIdentifier, const std::string& executable = "pelvane");
// make_bundle, then sealed with the key.
void make_sealed_bundle(const fs::path& bundle, std::uint64_t build, const SigningKey& key,
                        const std::string& script_body = "exit 0");

// One entry of a test package, written as given (nothing is checked).
struct ZipEntry {
  enum Type { File, Folder, Link } type = File;
  std::string path;
  std::string content;  // file content, or the link target
  mode_t mode = 0644;   // permission bits, set-id bits included
};
void write_zip(const fs::path& zip, const std::vector<ZipEntry>& entries);
// The folder and everything below it, under its own name at the archive's top level.
void zip_folder(const fs::path& zip, const fs::path& folder);

// Type, permission bits, size, content digest and link target of everything under root, one line
// per entry in path order, for byte-for-byte comparisons.
std::string tree_listing(const fs::path& root);

// Time that passes only when slept on; hooks run once their time has come.
class FakeClock final : public install::Clock {
 public:
  std::chrono::steady_clock::time_point now() override { return m_now; }
  void sleep(std::chrono::milliseconds duration) override;
  void at(std::chrono::milliseconds elapsed, std::function<void()> hook);
  std::chrono::milliseconds elapsed() const;

 private:
  std::chrono::steady_clock::time_point m_start{};
  std::chrono::steady_clock::time_point m_now{};
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::function<void()>>> m_hooks;
};

// A child process that runs until stop() (or destruction) kills and reaps it.
class RunningProcess {
 public:
  RunningProcess();
  ~RunningProcess();
  pid_t pid() const { return m_pid; }
  void stop();

 private:
  pid_t m_pid = -1;
};

}  // namespace pelvane::updater::testing
