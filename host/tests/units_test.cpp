// The host's pieces without a window: device facts, the support-folder rule, the route
// signature, the wake detector, grapheme cuts, window placement, shortcuts, drops and the
// host's string tables.

#include <arpa/inet.h>
#include <sys/socket.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include <fstream>

#include <gtest/gtest.h>
#include <pelvane/platform/paths.hpp>
#include <pelvane/testing/temp_dir.hpp>

#include "bundle.hpp"
#include "desktop_integration.hpp"
#include "device_info.hpp"
#include "host_strings.hpp"
#include "main_host_window.hpp"
#include "network_watch.hpp"
#include "notifications.hpp"

namespace pelvane::host {
namespace {

using test_support::TempDir;

// Runs small host rules on inputs the tests supply themselves, such as a kernel release, an
// environment, a network snapshot or a clock offset, so the outcome does not depend on the
// machine. Most tests are tables: a loop takes each row, names it in the failure trace and
// compares the result with the expected value. The string tests at the end differ, as they change
// the process-wide host locale and an environment variable. The last of them puts the locale back
// to English and removes the variable.
void writeFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(DeviceInfo, OsVersionTakesTheLeadingNumbers) {
  struct Case {
    const char* release;
    const char* expected;
  };
  // Up to three numbers are taken and missing ones become 0. Reading stops at the first part that
  // is not a number, so the 1 in "6.x.1" and the 3 in "5.10-foo3" do not count, and a fourth
  // number is dropped.
  const Case cases[] = {
      {"6.1.0-18-amd64", "Linux 6.1.0"},   {"5.10-foo3", "Linux 5.10.0"},   {"6.18.44", "Linux 6.18.44"},
      {"4.19.128.7-x", "Linux 4.19.128"},  {"5", "Linux 5.0.0"},            {"", "Linux 0.0.0"},
      {"rc1", "Linux 0.0.0"},              {"6.", "Linux 6.0.0"},           {"6.x.1", "Linux 6.0.0"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.release);
    EXPECT_EQ(DeviceInfo::osVersionFromRelease(row.release).toStdString(), row.expected);
  }
}

TEST(DeviceInfo, ModelIsTheTrimmedFirstLineCutAt256Bytes) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string content;
    std::string expected;
  };
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  // The limit counts bytes but never splits a character. 254 + 3 is 257, so the whole euro sign
  // goes and 254 bytes remain; 253 + 3 is exactly 256, so it stays and just the "b" is cut.
  const Case cases[] = {
      {"plain", "  ThinkPad X1  \nsecond\n", "ThinkPad X1"},
      {"blank", " \n", ""},
      {"long", std::string(300, 'a'), std::string(256, 'a')},
      {"cut inside a character", std::string(254, 'a') + euro, std::string(254, 'a')},
      {"character ends at 256", std::string(253, 'a') + euro + "b", std::string(253, 'a') + euro},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // Opening the file for writing truncates it, so nothing of the previous row's content remains.
    writeFile(dir / "product", row.content);
    EXPECT_EQ(DeviceInfo::modelFromFile(dir.file("product").c_str()).toStdString(), row.expected);
  }
  // A missing file gives the same empty text as a blank one, not an error.
  EXPECT_EQ(DeviceInfo::modelFromFile(dir.file("missing").c_str()).toStdString(), "");
  EXPECT_EQ(DeviceInfo::archFromMachine("aarch64").toStdString(), "arm64");
  EXPECT_EQ(DeviceInfo::archFromMachine("x86_64").toStdString(), "x86_64");
  // A machine name without a mapping of its own, like riscv64, falls back to x86_64.
  EXPECT_EQ(DeviceInfo::archFromMachine("riscv64").toStdString(), "x86_64");
}

TEST(Paths, SupportFolderRule) {
  using platform::PathEnvironment;
  struct Case {
    const char* name;
    PathEnvironment environment;
    const char* expected;  // nullptr: none
  };
  // The fields are the override, the XDG data folder and the home folder, tried in that order. The
  // override is used exactly as given, while the other two get the application's folder appended.
  // A relative XDG value is skipped, as it would depend on the working directory.
  const Case cases[] = {
      {"override", {"/s", "/x", "/h"}, "/s"},
      {"xdg absolute", {{}, "/x", "/h"}, "/x/Pelvane"},
      {"xdg relative ignored", {{}, "x", "/h"}, "/h/.local/share/Pelvane"},
      {"empty values count as unset", {"", "", "/h"}, "/h/.local/share/Pelvane"},
      {"nothing known", {{}, {}, {}}, nullptr},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const auto support = platform::support_directory(row.environment);
    // Asserted before use, so a wrongly empty result ends the test instead of being dereferenced.
    ASSERT_EQ(support.has_value(), row.expected != nullptr);
    if (!support) continue;
    EXPECT_EQ(support->string(), row.expected);
    // The hand-off file lies below the same support folder, so both functions must follow the same
    // rule.
    EXPECT_EQ(platform::update_handoff_path(row.environment)->string(),
              std::string(row.expected) + "/updates/apply/handoff");
  }
}

PathAddress address(const char* interface, const char* text) {
  PathAddress out;
  out.interface = interface;
  // inet_pton returns 1 only for text valid in the given family. IPv4 is tried first; the rest
  // must be IPv6, or the test reports the text.
  if (::inet_pton(AF_INET, text, out.bytes) == 1) {
    out.family = AF_INET;
  } else {
    EXPECT_EQ(::inet_pton(AF_INET6, text, out.bytes), 1) << text;
    out.family = AF_INET6;
  }
  return out;
}

TEST(NetworkWatch, RouteSignatureCountsOnlyWhatIdentifiesThePath) {
  NetworkPath base;
  base.satisfied = true;
  // Listed out of order on purpose: the signature has to sort them. The loopback address below
  // belongs to an interface that is not listed here, so it must not appear.
  base.interfaces = {"veth1", "eth0"};
  base.addresses = {address("eth0", "10.0.0.2"), address("veth1", "fe80::1"), address("lo", "127.0.0.1")};
  const std::string signature = routeSignature(base);
  EXPECT_EQ(signature, R"(satisfied|["eth0", "veth1"]|["eth0|10.0.0.2", "veth1|fe80::1"])");

  struct Case {
    const char* name;
    std::function<void(NetworkPath&)> change;
    bool differs;
  };
  // IPv6 counts when it is link-local and is ignored when global or unique-local. The wlan0
  // address changes nothing while wlan0 is not among the interfaces, but adding the interface
  // itself does.
  const Case cases[] = {
      {"a global IPv6 address", [](NetworkPath& p) { p.addresses.push_back(address("eth0", "2001:db8::5")); }, false},
      {"a unique-local IPv6 address", [](NetworkPath& p) { p.addresses.push_back(address("eth0", "fd00::5")); }, false},
      {"an address on an unavailable interface", [](NetworkPath& p) { p.addresses.push_back(address("wlan0", "10.1.1.1")); }, false},
      {"listing order", [](NetworkPath& p) { std::reverse(p.addresses.begin(), p.addresses.end()); }, false},
      {"a new IPv4 address", [](NetworkPath& p) { p.addresses.push_back(address("eth0", "10.0.0.3")); }, true},
      {"a new link-local address", [](NetworkPath& p) { p.addresses.push_back(address("eth0", "fe80::9")); }, true},
      {"status alone", [](NetworkPath& p) { p.satisfied = false; }, true},
      {"an interface more", [](NetworkPath& p) { p.interfaces.push_back("wlan0"); }, true},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // Each row changes a fresh copy, so it differs from the base in one respect.
    NetworkPath changed = base;
    row.change(changed);
    EXPECT_EQ(routeSignature(changed) != signature, row.differs);
  }
  EXPECT_EQ(routeSignature(NetworkPath{}), "unsatisfied|[]|[]");
}

TEST(NetworkWatch, OneResumedPerWake) {
  struct Step {
    enum Kind { sleep, wake, check } kind;
    std::int64_t offset;
    bool resumed;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // Whichever notices a wake first, signal or clock, reports it, and the other stays silent. In
  // "small drift" the jump is measured from the starting offset 0, not from the last check: 2,000
  // is still tolerated and 2,001 is not, though it is just 1 above the step before. A wake signal
  // counts without any jump.
  const Case cases[] = {
      {"announced sleep, wake signal first", {{Step::sleep, 0, false}, {Step::wake, 60'000, true}, {Step::check, 60'000, false}}},
      {"announced sleep, clock first", {{Step::sleep, 0, false}, {Step::check, 60'000, true}, {Step::wake, 60'000, false}}},
      {"unannounced suspend", {{Step::check, 60'000, true}, {Step::check, 60'100, false}}},
      {"small drift", {{Step::check, 1'500, false}, {Step::check, 2'000, false}, {Step::check, 2'001, true}}},
      {"short sleep under the jump", {{Step::sleep, 0, false}, {Step::wake, 500, true}}},
      {"two wakes", {{Step::sleep, 0, false}, {Step::wake, 10'000, true}, {Step::sleep, 10'000, false},
                     {Step::wake, 20'000, true}}},
      {"wake signal without sleep", {{Step::wake, 0, true}, {Step::wake, 0, true}}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // Every row starts with its own detector at offset 0, so no state carries over.
    WakeDetector detector(0);
    int index = 0;
    for (const Step& step : row.steps) {
      SCOPED_TRACE(index++);
      // prepareForSleep takes true when the system is about to sleep and false when it has woken;
      // check looks at the clock offset alone.
      const bool resumed = step.kind == Step::check ? detector.check(step.offset)
                                                    : detector.prepareForSleep(step.kind == Step::sleep, step.offset);
      EXPECT_EQ(resumed, step.resumed);
    }
  }
}

TEST(Graphemes, CutsCountUserPerceivedCharacters) {
  // Three emoji joined by two zero-width joiners: 8 UTF-16 units, but one character to the reader.
  // The accented letter below is an "e" with a combining mark, 2 units.
  const QString family = QString::fromUtf8("\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7");
  const QString accented = QString::fromUtf8("e\xCC\x81");
  QString mixed;
  for (int i = 0; i < 130; ++i) mixed += (i % 2 ? family : accented);
  // 65 of each make 650 UTF-16 units, so counting units or code points would give a different
  // number.
  EXPECT_EQ(graphemeCount(mixed), 130);
  EXPECT_EQ(graphemeCount(firstGraphemes(mixed, 120)), 120);
  // The cut must be a true prefix, here 60 pairs or 600 units, without a joined emoji being broken
  // apart.
  EXPECT_TRUE(mixed.startsWith(firstGraphemes(mixed, 120)));
  EXPECT_EQ(firstGraphemes(QStringLiteral("short"), 120), QStringLiteral("short"));
  EXPECT_EQ(graphemeCount(QString()), 0);
}

TEST(MainWindow, CentredButNeverLeftOrAbove) {
  struct Case {
    const char* name;
    QRect available;
    int width, height;
    QPoint expected;
  };
  // The first row gives (1280 - 1100) / 2 = 90 and (800 - 760) / 2 = 20. Rounding comes after the
  // area's origin is added: -1280 + 439.5 is -840.5 and becomes -841, whereas rounding 439.5 first
  // would give -840. A window larger than the area is held at its top left corner.
  const Case cases[] = {
      {"fits", {0, 0, 1280, 800}, 1100, 760, {90, 20}},
      {"offset area", {100, 30, 1000, 700}, 500, 300, {350, 230}},
      {"half rounds away from zero", {0, 0, 1001, 801}, 500, 400, {251, 201}},
      {"too large", {10, 20, 800, 600}, 1100, 760, {10, 20}},
      {"negative origin", {-1280, 0, 1280, 800}, 401, 401, {-841, 200}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(centredPosition(row.available, row.width, row.height), row.expected);
  }
}

TEST(MainWindow, TrayShortcutFollowsTheHotkey) {
  struct Case {
    const char* name;
    std::optional<HotkeyChord> chord;
    const char* expected;
  };
  // The flags after the key are meta, control, alt and shift. A lowercase key comes out in upper
  // case, and no chord gives an empty shortcut.
  const Case cases[] = {
      {"F5 with meta", HotkeyChord{"F5", true, false, false, false}, "Meta+F5"},
      {"K with control and shift", HotkeyChord{"K", false, true, false, true}, "Ctrl+Shift+K"},
      {"A with everything", HotkeyChord{"a", true, true, true, true}, "Meta+Ctrl+Alt+Shift+A"},
      {"F12", HotkeyChord{"F12", false, true, false, false}, "Ctrl+F12"},
      {"removed", std::nullopt, ""},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // The portable form is not translated, so the comparison holds in any system language.
    EXPECT_EQ(trayShortcut(row.chord).toString(QKeySequence::PortableText).toStdString(), row.expected);
  }
}

TEST(Drops, FileUrlsOnlyOneToAThousand) {
  QList<QUrl> thousand;
  for (int i = 0; i < 1000; ++i) thousand.append(QUrl::fromLocalFile(QStringLiteral("/tmp/f%1").arg(i)));
  const auto paths = droppedPaths(thousand);
  ASSERT_TRUE(paths);
  EXPECT_EQ(paths->size(), 1000);
  EXPECT_EQ(paths->at(999), QStringLiteral("/tmp/f999"));
  // With 1,001 entries the whole drop is refused; it is not cut to the first thousand.
  thousand.append(QUrl::fromLocalFile(QStringLiteral("/tmp/more")));
  EXPECT_FALSE(droppedPaths(thousand));
  EXPECT_FALSE(droppedPaths({}));
  // A single URL that is not a local file refuses the entire drop, including the valid path beside
  // it.
  EXPECT_FALSE(droppedPaths({QUrl::fromLocalFile(QStringLiteral("/a")), QUrl(QStringLiteral("https://example.org/x"))}));
  // Paths are normalised: "." disappears and "b/.." cancels out.
  EXPECT_EQ(droppedPaths({QUrl(QStringLiteral("file:///a/./b/../c"))})->at(0), QStringLiteral("/a/c"));
}

// One table per UI locale, each with every key of the English one and nothing else; a locale
// is answered by its own table, plain Chinese by the simplified one, any Portuguese by the
// Brazilian one, anything else in English.
TEST(HostStrings, EveryUiLocaleHasAWholeTable) {
  auto read = [](const QString& name) {
    QFile file(QStringLiteral(":/pelvane-host/strings/%1.json").arg(name));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
    return QJsonDocument::fromJson(file.readAll()).object();
  };
  const QJsonObject english = read(QStringLiteral("en"));
  // Pins the reference first. If the English table failed to load and were empty, the comparisons
  // below would prove little.
  ASSERT_EQ(english.size(), 17);
  const QStringList tables = QDir(QStringLiteral(":/pelvane-host/strings")).entryList(QDir::Files);
  EXPECT_EQ(tables.size(), 13);
  for (const QString& file : tables) {
    SCOPED_TRACE(file.toStdString());
    // Cuts the 5 characters of ".json" so that read can add them again.
    const QJsonObject table = read(file.chopped(5));
    // QJsonObject returns its keys sorted, so the order inside the files does not matter.
    EXPECT_EQ(table.keys(), english.keys());
    for (const QString& key : table.keys()) EXPECT_FALSE(table.value(key).toString().trimmed().isEmpty()) << key.toStdString();
  }

  struct Row {
    const char* locale;
    const char* table;
    const char* show;
  };
  const Row rows[] = {
      {"de", "de", "Pelvane anzeigen"},        {"ar", "ar", "إظهار Pelvane"},
      {"zh", "zh_Hans", "显示 沛岚"},           {"zh_Hans", "zh_Hans", "显示 沛岚"},
      {"zh_Hant", "zh_Hant", "顯示 沛嵐"},      {"pt_BR", "pt_BR", "Mostrar o Pelvane"},
      {"en_XA", "en_XA", "[Šĥöŵ Pelvane——]"}, {"sv", "en", "Show Pelvane"},
      {"en", "en", "Show Pelvane"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.locale);
    setHostLocale(QString::fromUtf8(row.locale));
    // The host reports the table it chose, not the locale it was asked for: "zh" becomes "zh_Hans"
    // and "sv" becomes "en".
    EXPECT_EQ(hostLocale(), QString::fromUtf8(row.table));
    EXPECT_EQ(hostString(QStringLiteral("tray.show")), QString::fromUtf8(row.show));
    // An unknown key is returned as it is, so a missing text shows up as its key and not as a
    // blank.
    EXPECT_EQ(hostString(QStringLiteral("no.such.key")), QStringLiteral("no.such.key"));
  }
}

// The UI's rule: the language stored in Settings, else the system's.
TEST(HostStrings, TheStoredChoiceWinsOverTheSystem) {
  TempDir dir;
  // Qt takes the system's UI languages from this variable first, which makes the test independent
  // of the machine's own language.
  qputenv("LANGUAGE", "fr_FR");
  EXPECT_EQ(resolveHostLocale(dir.path()), QStringLiteral("fr"));
  // Without a support folder there is no stored choice to read, so the system language decides.
  EXPECT_EQ(resolveHostLocale(std::nullopt), QStringLiteral("fr"));
  // The preference is stored with a hyphen, while the table names use an underscore; resolving has
  // to translate between them.
  writeFile(dir.path() / "locale_preference", "pt-BR");
  EXPECT_EQ(resolveHostLocale(dir.path()), QStringLiteral("pt_BR"));
  writeFile(dir.path() / "locale_preference", "sv");  // not a language Settings offers
  EXPECT_EQ(resolveHostLocale(dir.path()), QStringLiteral("fr"));
  // The environment and the host locale belong to the whole process, so both are reset for tests
  // that run afterwards.
  qunsetenv("LANGUAGE");
  setHostLocale(QStringLiteral("en"));
}

}  // namespace
}  // namespace pelvane::host
