// The floor under a receive of many small files on this disk: a plain program that does the
// durable steps the engine does for each file, and nothing else: write the part file (its
// write-back started), sync it, rename it into place, sync its folder, and a WAL commit
// (synchronous = FULL) that records the file. Prints files per second.
//   pelvane-bench-sync-floor SOURCE_FOLDER DESTINATION_FOLDER [--group N]
// By default (N = 1) it takes one file after another. With --group N it takes N files at a time
// in source order: writes each part file, syncs each, renames each, syncs each folder the group
// touched once, then records the whole group in one WAL transaction; the last group may be
// shorter. That is the floor of a receiver that batches its syncs and commits.
// Every regular file below SOURCE_FOLDER is read into memory first; the folders are made (each
// followed by a sync of its parent) before the clock starts, as the engine makes them before
// the payload.

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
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

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "pelvane-bench-sync-floor: %s\n"
               "usage: pelvane-bench-sync-floor SOURCE_FOLDER DESTINATION_FOLDER [--group N]\n"
               "  --group N  sync, rename and commit N files at a time (N >= 1, default 1)\n",
               why);
  std::exit(2);
}

// A group keeps its part files open from the write to the sync: it must fit under the
// descriptor limit beside the database's own.
std::size_t most_open_files() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1u << 20;
  return limit.rlim_cur > 64 ? static_cast<std::size_t>(limit.rlim_cur - 64) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<fs::path> folders_given;
  std::size_t group = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--group") {
      if (++i == argc) usage("--group needs a number");
      const std::string_view value = argv[i];
      const auto [end, failed] = std::from_chars(value.data(), value.data() + value.size(), group);
      if (failed != std::errc{} || end != value.data() + value.size() || group < 1)
        usage("--group needs a whole number of at least 1");
      if (group > most_open_files()) usage("--group is larger than the open files allowed here (ulimit -n)");
    } else if (arg.starts_with("-")) {
      usage(("unknown option " + std::string(arg)).c_str());
    } else {
      folders_given.emplace_back(arg);
    }
  }
  if (folders_given.size() != 2) usage("needs a source and a destination folder");
  const fs::path source = folders_given[0];
  const fs::path destination = folders_given[1];
  std::error_code unreadable;
  if (!fs::is_directory(source, unreadable)) usage(("no folder " + source.string()).c_str());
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

  struct Pending {
    const Source* file;
    fs::path part_path;
    fs::path final_path;
    int fd;
  };
  std::vector<Pending> pending;
  std::vector<fs::path> touched;
  const auto started = std::chrono::steady_clock::now();
  for (std::size_t first = 0; first < files.size(); first += group) {
    const std::size_t last = std::min(files.size(), first + group);
    pending.clear();
    touched.clear();
    for (std::size_t i = first; i < last; ++i) {
      const Source& file = files[i];
      fs::path final_path = destination / file.relative;
      fs::path part_path = final_path.parent_path() / ("." + final_path.filename().string() + ".part");
      const int fd = ::open(part_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0) die("create part file");
      if (::pwrite(fd, file.bytes.data(), file.bytes.size(), 0) != static_cast<ssize_t>(file.bytes.size())) die("write");
      (void)::sync_file_range(fd, 0, static_cast<off_t>(file.bytes.size()), SYNC_FILE_RANGE_WRITE);
      pending.push_back({&file, std::move(part_path), std::move(final_path), fd});
    }
    for (const auto& each : pending) {
      if (::fsync(each.fd) != 0) die("fsync");
      ::close(each.fd);
    }
    for (const auto& each : pending) {
      if (::rename(each.part_path.c_str(), each.final_path.c_str()) != 0) die("rename");
      if (std::find(touched.begin(), touched.end(), each.final_path.parent_path()) == touched.end())
        touched.push_back(each.final_path.parent_path());
    }
    for (const auto& folder_path : touched) {
      const int folder = ::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (folder < 0 || ::fsync(folder) != 0) die("folder sync");
      ::close(folder);
    }
    exec(db, "BEGIN IMMEDIATE");
    for (const auto& each : pending) {
      sqlite3_bind_text(complete, 1, each.file->relative.c_str(), -1, SQLITE_STATIC);
      if (sqlite3_step(complete) != SQLITE_DONE) die("update");
      sqlite3_reset(complete);
    }
    exec(db, "COMMIT");
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  sqlite3_finalize(complete);
  sqlite3_close(db);
  std::printf("%zu files in %.3f s: %.0f files/s\n", files.size(), seconds, files.size() / seconds);
  return 0;
}
