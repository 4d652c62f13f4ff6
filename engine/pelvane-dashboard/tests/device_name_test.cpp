// The display-name record: the name rules, reading and storing "device-name.v1", and stores that
// fail without leaving their temporary file behind.

#include <sys/stat.h>
#include <unistd.h>


#include <gtest/gtest.h>

#include "pelvane/dashboard/device_name.hpp"
#include "pelvane/engine_testing/test_files.hpp"
#include "pelvane/testing/temp_dir.hpp"

namespace pelvane::ffi {
namespace {

using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// Checks the display-name rules on their own, then the same rules as applied by load_device_name
// and store_device_name to a record on disk. A load without a record stores the checked default,
// and later loads only read what is there. A name refused on its way in gives invalid_device_name,
// while a record that cannot be read or written gives device_name_storage, even when the stored
// name itself breaks the rules.
std::string repeat(std::string_view unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

TEST(DeviceName, Rules) {
  struct Case {
    const char* name;
    std::string input;
    const char* accepted;  // nullptr: refused
  };
  // Length is measured in two ways. Twenty accented letters are 40 code points and 60 bytes yet
  // pass, so combining marks do not count as characters of their own. Twenty flags are also 40
  // code points but 160 bytes, and fail, so encoded size has a limit too.
  const Case cases[] = {
      {"plain", "Kitchen Mac", "Kitchen Mac"},
      {"blanks trimmed", "  Desk  ", "Desk"},
      {"no-break spaces trimmed", "\u00a0Desk\u00a0", "Desk"},
      {"tab at the end refused before trimming", "Desk\t", nullptr},
      {"NEL refused", "Desk\u0085", nullptr},
      {"right-to-left override refused", "a\u202eb", nullptr},
      {"left-to-right mark refused", "\u200eab", nullptr},
      {"empty", "", nullptr},
      {"only white space", " \u3000 ", nullptr},
      {"32 letters", std::string(32, 'a'), "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
      {"33 letters", std::string(33, 'a'), nullptr},
      {"20 letters with combining accents", repeat("e\u0301", 20), nullptr},  // accepted: checked below
      {"40 two-byte characters", repeat("\u00e9", 40), nullptr},
      {"20 flags of 8 bytes", repeat("\U0001F1EB\U0001F1F7", 20), nullptr},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    auto checked = check_device_name(row.input);
    // This row has to be handled before the accepted test, where its nullptr would read as a
    // refusal. The expected value is the input itself: the accents must come back uncomposed, byte
    // for byte.
    if (std::string_view(row.name) == "20 letters with combining accents") {
      ASSERT_TRUE(checked.ok());
      EXPECT_EQ(*checked, row.input);
      continue;
    }
    if (row.accepted) {
      ASSERT_TRUE(checked.ok());
      EXPECT_EQ(*checked, row.accepted);
    } else {
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error().code, codes::invalid_device_name);
    }
  }
}

TEST(DeviceName, LoadStoresTheDefaultAndReadsRecords) {
  TempDir dir;
  const auto record = dir / "device-name.v1";
  auto refused = load_device_name(dir.path(), "\tbad");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, codes::invalid_device_name);
  // The default is checked before anything is written, so a bad one leaves no record for a later
  // load to find.
  EXPECT_FALSE(std::filesystem::exists(record));

  auto loaded = load_device_name(dir.path(), "  Laptop ");
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded, "Laptop");
  // The name is trimmed before it is stored, so the file holds the same text the call returned.
  EXPECT_EQ(read_file(record), "TRANSFER-DEVICE-NAME-V1\nLaptop\n");

  struct Case {
    const char* name;
    std::string bytes;
    const char* expected;  // nullptr: dashboard.device_name_storage
  };
  // The header must match up to the line feed, so a carriage return makes it a wrong header. The
  // final line feed may be missing, but nothing may follow it.
  const Case cases[] = {
      {"blanks around the stored name", "TRANSFER-DEVICE-NAME-V1\n  Den  \n", "Den"},
      {"no final line feed", "TRANSFER-DEVICE-NAME-V1\nDen", "Den"},
      {"header only", "TRANSFER-DEVICE-NAME-V1\n", nullptr},
      {"header ended by CRLF", "TRANSFER-DEVICE-NAME-V1\r\nDen\n", nullptr},
      {"a second line", "TRANSFER-DEVICE-NAME-V1\nDen\nMore\n", nullptr},
      {"wrong header", "TRANSFER-DEVICE-NAME-V2\nDen\n", nullptr},
      {"invalid UTF-8", "TRANSFER-DEVICE-NAME-V1\nD\xffn\n", nullptr},
      {"stored name breaks the rules", "TRANSFER-DEVICE-NAME-V1\n" + std::string(40, 'a') + "\n", nullptr},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    write_file(record, row.bytes);
    // The default is valid on purpose: a damaged record has to fail rather than be hidden or
    // overwritten by it.
    auto result = load_device_name(dir.path(), "Default");
    if (row.expected) {
      ASSERT_TRUE(result.ok());
      EXPECT_EQ(*result, row.expected);
      // For the "  Den  " row this means that trimming affects the returned name only, and the
      // blanks stay in the file.
      EXPECT_EQ(read_file(record), row.bytes);  // read, never rewritten
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().code, codes::device_name_storage);
    }
  }
}

TEST(DeviceName, StoreReplacesTheRecordAndAFailedStoreCleansUp) {
  TempDir dir;
  // Neither folder exists in the new temporary directory, so the store has to create the whole
  // path.
  ASSERT_EQ(*store_device_name(dir / "nested" / "data", "First"), "First");
  EXPECT_EQ(read_file(dir / "nested" / "data" / "device-name.v1"), "TRANSFER-DEVICE-NAME-V1\nFirst\n");
  ASSERT_EQ(*store_device_name(dir.path(), " Second "), "Second");
  EXPECT_EQ(read_file(dir / "device-name.v1"), "TRANSFER-DEVICE-NAME-V1\nSecond\n");

  // The rename fails (the record's name is taken by a folder): the old state stays, the
  // temporary file goes, and the next store in this process works once the way is clear.
  TempDir blocked;
  // A regular file cannot be renamed over a folder, so the store fails at its last step, when the
  // temporary file already exists.
  std::filesystem::create_directories(blocked / "device-name.v1" / "inside");
  auto failed = store_device_name(blocked.path(), "Third");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code, codes::device_name_storage);
  // The name is built from the process id, for example device-name.v1.4711.tmp for process 4711.
  // Every store in this process to the same directory uses that name, so a leftover would be met
  // by the next one.
  const auto temporary = blocked / ("device-name.v1." + std::to_string(::getpid()) + ".tmp");
  EXPECT_FALSE(std::filesystem::exists(temporary));
  std::filesystem::remove_all(blocked / "device-name.v1");
  ASSERT_TRUE(store_device_name(blocked.path(), "Third").ok());
  EXPECT_EQ(read_file(blocked / "device-name.v1"), "TRANSFER-DEVICE-NAME-V1\nThird\n");

  // Refused names write nothing.
  EXPECT_EQ(store_device_name(dir.path(), "a\u202eb").error().code, codes::invalid_device_name);
  // The check comes before the file is touched, so the record from the earlier store is intact.
  EXPECT_EQ(read_file(dir / "device-name.v1"), "TRANSFER-DEVICE-NAME-V1\nSecond\n");
}

}  // namespace
}  // namespace pelvane::ffi
