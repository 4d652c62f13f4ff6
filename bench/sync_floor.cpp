// The floor under a receive of many small files on this disk: a plain program that does, per
// file and one file after another, the durable steps the engine does for it, and nothing else:
// write the part file (its write-back started), sync it, rename it into place, sync its folder,
// and one WAL commit (synchronous = FULL) that records the file. Prints files per second.
//   pelvane-bench-sync-floor SOURCE_FOLDER DESTINATION_FOLDER
// Every regular file below SOURCE_FOLDER is read into memory first; the folders are made (each
// followed by a sync of its parent) before the clock starts, as the engine makes them before
// the payload.

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::perror(what.c_str());
  std::exit(1);
}

void exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s\n", error ? error : "?");
    std::exit(1);
  }
}

struct Source {
  std::string relative;
  std::string bytes;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: pelvane-bench-sync-floor SOURCE_FOLDER DESTINATION_FOLDER\n");
    return 2;
  }
  const fs::path source = argv[1];
  const fs::path destination = argv[2];
  std::vector<Source> files;
  std::vector<fs::path> folders;
  for (const auto& found : fs::recursive_directory_iterator(source)) {
    const auto relative = fs::relative(found.path(), source);
    if (found.is_directory()) {
      folders.push_back(relative);
    } else if (found.is_regular_file()) {
      std::ifstream in(found.path(), std::ios::binary);
      files.push_back({relative.string(), std::string(std::istreambuf_iterator<char>(in), {})});
    }
  }
  fs::create_directories(destination);
  for (const auto& folder : folders) {
    fs::create_directories(destination / folder);
    const int parent = ::open((destination / folder).parent_path().c_str(), O_RDONLY | O_DIRECTORY);
    if (parent < 0 || ::fsync(parent) != 0) die("folder sync");
    ::close(parent);
  }
  sqlite3* db = nullptr;
  if (sqlite3_open((destination / "floor.sqlite3").c_str(), &db) != SQLITE_OK) die("sqlite open");
  exec(db, "PRAGMA journal_mode = WAL");
  exec(db, "PRAGMA synchronous = FULL");
  exec(db, "CREATE TABLE files (path TEXT PRIMARY KEY, state TEXT NOT NULL)");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO files VALUES (?1, 'transferring')", -1, &insert, nullptr);
  exec(db, "BEGIN");
  for (const auto& file : files) {
    sqlite3_bind_text(insert, 1, file.relative.c_str(), -1, SQLITE_STATIC);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  exec(db, "COMMIT");
  sqlite3_finalize(insert);
  sqlite3_stmt* complete = nullptr;
  sqlite3_prepare_v2(db, "UPDATE files SET state = 'completed' WHERE path = ?1", -1, &complete, nullptr);

  const auto started = std::chrono::steady_clock::now();
  for (const auto& file : files) {
    const fs::path final_path = destination / file.relative;
    const fs::path part_path = final_path.parent_path() / ("." + final_path.filename().string() + ".part");
    const int fd = ::open(part_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) die("create part file");
    if (::pwrite(fd, file.bytes.data(), file.bytes.size(), 0) != static_cast<ssize_t>(file.bytes.size())) die("write");
    (void)::sync_file_range(fd, 0, static_cast<off_t>(file.bytes.size()), SYNC_FILE_RANGE_WRITE);
    if (::fsync(fd) != 0) die("fsync");
    ::close(fd);
    if (::rename(part_path.c_str(), final_path.c_str()) != 0) die("rename");
    const int folder = ::open(final_path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0 || ::fsync(folder) != 0) die("folder sync");
    ::close(folder);
    exec(db, "BEGIN IMMEDIATE");
    sqlite3_bind_text(complete, 1, file.relative.c_str(), -1, SQLITE_STATIC);
    if (sqlite3_step(complete) != SQLITE_DONE) die("update");
    sqlite3_reset(complete);
    exec(db, "COMMIT");
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  sqlite3_finalize(complete);
  sqlite3_close(db);
  std::printf("%zu files in %.3f s: %.0f files/s\n", files.size(), seconds, files.size() / seconds);
  return 0;
}
