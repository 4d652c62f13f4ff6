// The generator refuses faulty tables with a message that names the file and the key.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/wait.h>

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// status is the exit code, or -1 when the process did not exit normally, for instance when a
// signal ended it. output holds stdout and stderr together.
struct Outcome {
    int status;
    std::string output;
};

// Gives each test a private copy of the JSON tables, lets it damage that copy and runs the real
// generator on it. The source tables are only read.
class Generator : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep test processes that run at the same time out of
        // each other's directory.
        dir_ = fs::temp_directory_path() / ("pelvane-l10n-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier run left behind, and lets RefusesFaultyTables call SetUp again
        // for a fresh copy.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        for (const auto& entry : fs::recursive_directory_iterator(PELVANE_L10N_DIR)) {
            const auto relative = fs::relative(entry.path(), PELVANE_L10N_DIR);
            // The first path component decides: tests/expected_formatted.json is test data, not a
            // table, and stays out of the generator's input.
            if (entry.path().extension() == ".json" && relative.begin()->string() != "tests") {
                fs::create_directories((dir_ / "src" / relative).parent_path());
                fs::copy_file(entry.path(), dir_ / "src" / relative);
            }
        }
    }
    void TearDown() override { fs::remove_all(dir_); }

    json load(const std::string& file) {
        std::ifstream in(dir_ / "src" / file);
        return json::parse(in);
    }
    void save(const std::string& file, const json& doc) {
        // A table may have no directory yet, as when its first plain.json is written.
        fs::create_directories((dir_ / "src" / file).parent_path());
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the generator starts.
        std::ofstream(dir_ / "src" / file) << doc.dump(2);
    }
    // The file must already exist, since load cannot parse a missing one. Cases that damage a
    // plain.json therefore call write_full_plain first.
    void edit(const std::string& file, const std::function<void(json&)>& change) {
        json doc = load(file);
        change(doc);
        save(file, doc);
    }
    Outcome run(bool strict = false) {
        // The arguments are the source directory, the output directory, the service host and the
        // strict flag as "1" or "0". Redirecting stderr lets the tests search error messages in
        // the same output.
        const std::string command = std::string(PELVANE_L10N_GENERATOR) + " " + (dir_ / "src").string() + " " +
                                    (dir_ / "out").string() + " pelvane.invalid " + (strict ? "1" : "0") + " 2>&1";
        FILE* pipe = ::popen(command.c_str(), "r");
        std::string output;
        char buf[512];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
        // pclose waits for the process and returns an encoded wait status, which has to be decoded
        // before it can be compared with an exit code.
        const int status = ::pclose(pipe);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
    }
    // A full German plain table made of the English texts.
    void write_full_plain(const std::string& table) { save(table + "/plain.json", load("en/plain.json")); }

    // Holds src, the copied tables, and out, where the generator writes.
    fs::path dir_;
};

TEST_F(Generator, BuildsTheTablesAsTheyAre) {
    const Outcome r = run();
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(fs::exists(dir_ / "out/src/app_localizations_zh.cpp"));
    EXPECT_TRUE(fs::exists(dir_ / "out/include/pelvane/ui/l10n/app_strings.hpp"));
}

TEST_F(Generator, RefusesFaultyTables) {
    // change damages the fresh copy in one way; message is a part of the output that must appear,
    // not the whole of it.
    struct Case {
        std::string name;
        std::function<void()> change;
        std::string message;
    };
    // The lambdas capture the fixture by reference and run only in the loop below. Where a
    // plain.json is damaged, a full one made of the English texts is written first, so that the
    // intended fault is the only one in that file.
    const Case cases[] = {
        {"missing formatted key", [&] { edit("de/formatted.json", [](json& d) { d.erase("transferFiles"); }); },
         "de/formatted.json: missing key 'transferFiles'"},
        {"unknown key", [&] { edit("fr/formatted.json", [](json& d) { d["noSuchKey"] = "x"; }); },
         "fr/formatted.json: unknown key 'noSuchKey'"},
        {"pt_BR override it may not make", [&] { edit("pt_BR/formatted.json", [](json& d) { d["offerFrom"] = "De {senderName}"; }); },
         "'offerFrom' is not one of the keys pt_BR may override"},
        {"zh_Hant override of an inherited key",
         [&] { edit("zh_Hant/formatted.json", [](json& d) { d["durationSeconds"] = "{seconds}秒"; }); },
         "'durationSeconds' must not be overridden"},
        {"plain key in formatted.json", [&] { edit("ja/formatted.json", [](json& d) { d["cancel"] = "x"; }); },
         "ja/formatted.json: 'cancel' belongs in plain.json"},
        {"formatted key in plain.json",
         [&] { write_full_plain("de"); edit("de/plain.json", [](json& d) { d["transferFiles"] = "x"; }); },
         "de/plain.json: 'transferFiles' belongs in formatted.json"},
        {"missing plain key", [&] { write_full_plain("ko"); edit("ko/plain.json", [](json& d) { d.erase("settings"); }); },
         "ko/plain.json: missing key 'settings'"},
        {"empty text", [&] { write_full_plain("ru"); edit("ru/plain.json", [](json& d) { d["settings"] = ""; }); },
         "'settings' needs a non-empty text"},
        {"invisible character", [&] { write_full_plain("es"); edit("es/plain.json", [](json& d) { d["settings"] = "Ajustes\u200b"; }); },
         "invisible or control character U+200B"},
        {"host literal missing",
         [&] { write_full_plain("id"); edit("id/plain.json", [](json& d) { d["updateStoreOpenFailed"] = "Buka toko aplikasi."; }); },
         "'updateStoreOpenFailed' must name the service host"},
        {"no other case",
         [&] { edit("ar/formatted.json", [](json& d) { d["transferFiles"] = "{count, plural, one {ملف واحد}}"; }); },
         "plural selection without an 'other' case"},
        {"unknown argument", [&] { edit("ko/formatted.json", [](json& d) { d["offerFrom"] = "보낸 기기: {sender}"; }); },
         "unknown argument 'sender'"},
        {"unused argument", [&] { edit("ru/formatted.json", [](json& d) { d["offerFrom"] = "От:"; }); },
         "argument 'senderName' is never used"},
        {"unbalanced braces", [&] { edit("es/formatted.json", [](json& d) { d["offerFrom"] = "De {senderName"; }); },
         "bad template"},
        {"plural by a text", [&] { edit("de/formatted.json", [](json& d) { d["offerFrom"] = "{senderName, plural, other {x}}"; }); },
         "plural selection by 'senderName', which is not an integer"},
        {"unknown case", [&] { edit("fr/formatted.json", [](json& d) { d["transferFiles"] = "{count, plural, some {a} other {b}}"; }); },
         "unknown plural case 'some'"},
        {"key given twice",
         [&] {
             // Written as raw text, because a JSON object in memory cannot hold the same key
             // twice.
             fs::create_directories(dir_ / "src/zh_Hans");
             std::ofstream(dir_ / "src/zh_Hans/plain.json") << "{\"settings\": \"a\", \"settings\": \"b\"}";
         },
         "key 'settings' given twice"},
    };
    for (const auto& c : cases) {
        // Restores the copy before each case. Otherwise the faults would pile up and the generator
        // could report an earlier one.
        SetUp();
        c.change();
        const Outcome r = run();
        // Exactly 1 means an orderly refusal; a crash would give -1 from run().
        EXPECT_EQ(r.status, 1) << c.name << ": " << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << c.name << ": " << r.output;
    }
}

TEST_F(Generator, AMissingPlainTableIsAnErrorOnlyWhenStrict) {
    // remove does not mind an absent file, so the test works whether or not the Arabic texts are
    // there.
    fs::remove(dir_ / "src/ar/plain.json");
    Outcome r = run();
    EXPECT_EQ(r.status, 0) << r.output;
    // The lenient run succeeds but still has to say which table lacks its texts.
    EXPECT_NE(r.output.find("ar/plain.json is not there yet"), std::string::npos) << r.output;
    // Same tables as before; only the strict flag differs, so it alone turns the notice into an
    // error.
    r = run(true);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("ar/plain.json: missing"), std::string::npos) << r.output;
}

}  // namespace
