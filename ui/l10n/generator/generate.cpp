// Turns the message tables under ui/l10n/ into constant C++ tables.
//
//   pelvane-l10n-generate SOURCE_DIR OUTPUT_DIR SERVICE_HOST STRICT(0|1)
//
// Any fault in a table fails the run with a message naming the file and the key, so a bad
// translation stops the build instead of reaching a screen.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

namespace {

// The host the English table writes into its two web-address texts; replaced by the
// configured service host.
constexpr std::string_view host_literal = "pelvane.invalid";
const std::set<std::string> host_keys = {"privacyPolicyOpenFailed", "updateStoreOpenFailed"};
const std::vector<std::string> case_names = {"zero", "one", "two", "few", "many", "other"};

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& where, const std::string& what) {
    throw Failure(where + ": " + what);
}

// ---- templates -----------------------------------------------------------------------

struct Node;
using Seq = std::vector<Node>;
struct Node {
    enum Kind { literal, argument, plural } kind = literal;
    std::string text;
    std::size_t arg = 0;
    std::vector<std::optional<Seq>> cases;  // six entries for plural nodes
};

struct Signature {
    std::vector<std::string> names;
    std::vector<bool> integer;
    std::size_t index_of(const std::string& n) const {
        auto it = std::find(names.begin(), names.end(), n);
        return it == names.end() ? names.size() : static_cast<std::size_t>(it - names.begin());
    }
};

class TemplateParser {
public:
    TemplateParser(std::string src, const Signature& sig, std::string where)
        : s_(std::move(src)), sig_(sig), where_(std::move(where)) {}

    Seq parse() {
        Seq out = sequence(false);
        if (pos_ != s_.size()) error("unmatched '}'");
        return out;
    }
    const std::vector<bool>& used() const { return used_; }

private:
    [[noreturn]] void error(const std::string& what) {
        fail(where_, "bad template at offset " + std::to_string(pos_) + ": " + what);
    }
    bool at(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
    void skip_blanks() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\t')) ++pos_;
    }
    std::string name() {
        std::size_t start = pos_;
        while (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_')) ++pos_;
        if (start == pos_) error("expected a name");
        return s_.substr(start, pos_ - start);
    }
    void mark(std::size_t i) {
        used_.resize(sig_.names.size(), false);
        used_[i] = true;
    }

    Seq sequence(bool nested) {
        Seq out;
        std::string lit;
        auto flush = [&] {
            if (!lit.empty()) out.push_back(Node{Node::literal, lit, 0, {}});
            lit.clear();
        };
        while (pos_ < s_.size()) {
            char c = s_[pos_];
            if (c == '\'' && pos_ + 2 < s_.size() && (s_[pos_ + 1] == '{' || s_[pos_ + 1] == '}') && s_[pos_ + 2] == '\'') {
                lit += s_[pos_ + 1];
                pos_ += 3;
            } else if (c == '{') {
                flush();
                ++pos_;
                out.push_back(placeholder());
            } else if (c == '}') {
                if (!nested) error("unmatched '}'");
                break;
            } else {
                lit += c;
                ++pos_;
            }
        }
        flush();
        return out;
    }

    Node placeholder() {
        skip_blanks();
        std::string arg = name();
        std::size_t index = sig_.index_of(arg);
        if (index == sig_.names.size()) error("unknown argument '" + arg + "'");
        mark(index);
        skip_blanks();
        if (at('}')) {
            ++pos_;
            return Node{Node::argument, {}, index, {}};
        }
        if (!at(',')) error("expected '}' or ', plural,' after '" + arg + "'");
        ++pos_;
        skip_blanks();
        if (name() != "plural") error("only 'plural' selections are supported");
        skip_blanks();
        if (!at(',')) error("expected ',' after 'plural'");
        ++pos_;
        if (!sig_.integer[index]) error("plural selection by '" + arg + "', which is not an integer");
        Node node{Node::plural, {}, index, std::vector<std::optional<Seq>>(case_names.size())};
        for (;;) {
            skip_blanks();
            if (at('}')) {
                ++pos_;
                break;
            }
            std::string c = name();
            auto it = std::find(case_names.begin(), case_names.end(), c);
            if (it == case_names.end()) error("unknown plural case '" + c + "' (use zero, one, two, few, many, other)");
            auto& slot = node.cases[static_cast<std::size_t>(it - case_names.begin())];
            if (slot) error("plural case '" + c + "' given twice");
            skip_blanks();
            if (!at('{')) error("expected '{' after plural case '" + c + "'");
            ++pos_;
            slot = sequence(true);
            if (!at('}')) error("unterminated plural case '" + c + "'");
            ++pos_;
        }
        if (!node.cases.back()) error("plural selection without an 'other' case");
        return node;
    }

    std::string s_;
    const Signature& sig_;
    std::string where_;
    std::size_t pos_ = 0;
    std::vector<bool> used_;
};

// ---- tables ----------------------------------------------------------------------------

struct Table {
    std::string name;
    std::string cls;
    std::string base;
    bool pseudo = false;
    bool rtl = false;
    std::optional<std::set<std::string>> overrides;  // derived: the only keys it may override
    std::set<std::string> inherits;                   // derived: keys it must take from its base
    std::map<std::string, std::string> plain;         // own texts
    std::map<std::string, Seq> formatted;             // own templates
    std::map<std::string, std::string> formatted_src;
    bool missing_plain = false;
};

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) fail(p.string(), "cannot be read");
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Reads a JSON document; a key given twice in one object is an error, not a silent overwrite.
ordered_json read_json(const fs::path& p) {
    std::vector<std::set<std::string>> seen;
    auto no_repeats = [&](int, nlohmann::json::parse_event_t event, ordered_json& parsed) {
        using E = nlohmann::json::parse_event_t;
        if (event == E::object_start) seen.emplace_back();
        else if (event == E::object_end) seen.pop_back();
        else if (event == E::key && !seen.back().insert(parsed.get<std::string>()).second)
            fail(p.string(), "key '" + parsed.get<std::string>() + "' given twice");
        return true;
    };
    try {
        return ordered_json::parse(read_file(p), no_repeats);
    } catch (const nlohmann::json::exception& e) {
        fail(p.string(), std::string("invalid JSON: ") + e.what());
    }
}

std::string language_of(const std::string& table) { return table.substr(0, table.find('_')); }

// Control and invisible characters have no place in a UI text; the one left-to-right mark
// before ".tar.gz" in Arabic is the single exception.
void check_characters(const std::string& where, const std::string& text, bool allow_lrm) {
    for (std::size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        std::uint32_t cp;
        std::size_t len;
        if (c < 0x80) { cp = c; len = 1; }
        else if ((c >> 5) == 6) { cp = c & 0x1f; len = 2; }
        else if ((c >> 4) == 14) { cp = c & 0x0f; len = 3; }
        else if ((c >> 3) == 30) { cp = c & 0x07; len = 4; }
        else fail(where, "text is not valid UTF-8");
        if (i + len > text.size()) fail(where, "text is not valid UTF-8");
        for (std::size_t k = 1; k < len; ++k) {
            unsigned char cc = static_cast<unsigned char>(text[i + k]);
            if ((cc >> 6) != 2) fail(where, "text is not valid UTF-8");
            cp = (cp << 6) | (cc & 0x3f);
        }
        bool invisible = cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp < 0xa0) || cp == 0xad ||
                         (cp >= 0x200b && cp <= 0x200f) || (cp >= 0x202a && cp <= 0x202e) ||
                         (cp >= 0x2060 && cp <= 0x206f) || cp == 0xfeff;
        if (invisible && !(allow_lrm && cp == 0x200e)) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "U+%04X", cp);
            fail(where, std::string("invisible or control character ") + buf);
        }
        i += len;
    }
}

std::map<std::string, std::string> pseudo_letters;

std::string accent(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto it = pseudo_letters.find(std::string(1, text[i]));
        out += it == pseudo_letters.end() ? std::string(1, text[i]) : it->second;
    }
    return out;
}

// ---- emission ----------------------------------------------------------------------------

std::string cpp_string(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') { out += '\\'; out += static_cast<char>(c); }
        else if (c >= 0x20 && c < 0x7f && c != '?') out += static_cast<char>(c);
        else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        }
    }
    return out + "\"";
}

// The C++ (and QML) name of a key: the key itself, with "_" added where it is a keyword.
std::string identifier(const std::string& key) {
    static const std::set<std::string> keywords = {
        "alignas", "alignof", "and", "asm", "auto", "bool", "break", "case", "catch", "char", "class", "concept",
        "const", "continue", "default", "delete", "do", "double", "else", "emit", "enum", "explicit", "export",
        "extern", "false", "float", "for", "friend", "goto", "if", "inline", "int", "long", "mutable", "namespace",
        "new", "noexcept", "not", "nullptr", "operator", "or", "private", "protected", "public", "register",
        "requires", "return", "short", "signals", "signed", "sizeof", "slots", "static", "struct", "switch",
        "template", "this", "throw", "true", "try", "typedef", "typeid", "typename", "union", "unsigned", "using",
        "virtual", "void", "volatile", "while", "xor"};
    return keywords.count(key) ? key + "_" : key;
}

class Emitter {
public:
    // Emits the sequences of one template, children first; returns the name of its root.
    std::string sequence(std::ostream& out, const std::string& prefix, const Seq& seq) {
        std::vector<std::string> pieces;
        for (const Node& n : seq) {
            if (n.kind == Node::literal) {
                pieces.push_back("{PieceKind::literal, 0, " + cpp_string(n.text) + ", {}}");
            } else if (n.kind == Node::argument) {
                pieces.push_back("{PieceKind::argument, " + std::to_string(n.arg) + ", {}, {}}");
            } else {
                std::string cases;
                for (std::size_t c = 0; c < n.cases.size(); ++c) {
                    if (c) cases += ", ";
                    cases += n.cases[c] ? "&" + sequence(out, prefix, *n.cases[c]) : std::string("nullptr");
                }
                pieces.push_back("{PieceKind::plural, " + std::to_string(n.arg) + ", {}, {" + cases + "}}");
            }
        }
        std::string name = prefix + "_" + std::to_string(counter_++);
        out << "constexpr Piece " << name << "_p[] = {";
        for (std::size_t i = 0; i < pieces.size(); ++i) out << (i ? ", " : "") << pieces[i];
        if (pieces.empty()) out << "{PieceKind::literal, 0, \"\", {}}";
        out << "};\nconstexpr Sequence " << name << "{" << name << "_p, " << pieces.size() << "};\n";
        return name;
    }

private:
    std::size_t counter_ = 0;
};

void write_file(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) fail(p.string(), "cannot be written");
}

struct Catalogue {
    std::vector<std::string> plain_keys;
    std::vector<std::string> formatted_keys;
    std::map<std::string, Signature> signatures;
    std::vector<Table> tables;
    std::map<std::string, std::size_t> index;

    const Table& table(const std::string& n) const { return tables.at(index.at(n)); }

    // A key's text in a table: its own, else its base's.
    const std::string& plain_text(const Table& t, const std::string& key) const {
        auto it = t.plain.find(key);
        if (it != t.plain.end()) return it->second;
        if (t.base.empty()) fail(t.name, "no text for '" + key + "'");
        return plain_text(table(t.base), key);
    }
    const Seq& template_of(const Table& t, const std::string& key) const {
        auto it = t.formatted.find(key);
        if (it != t.formatted.end()) return it->second;
        if (t.base.empty()) fail(t.name, "no template for '" + key + "'");
        return template_of(table(t.base), key);
    }
};

void load(Catalogue& cat, const fs::path& src, const std::string& host, bool strict) {
    // English fixes the key set and its order.
    ordered_json en_plain = read_json(src / "en" / "plain.json");
    for (auto& [k, v] : en_plain.items()) cat.plain_keys.push_back(k);
    ordered_json args = read_json(src / "arguments.json");
    for (auto& [k, v] : args.items()) {
        Signature sig;
        for (const auto& a : v) {
            std::string s = a.get<std::string>();
            auto colon = s.find(':');
            std::string type = colon == std::string::npos ? "" : s.substr(colon + 1);
            if (type != "int" && type != "text") fail("arguments.json", "'" + k + "': argument '" + s + "' needs the type int or text");
            sig.names.push_back(s.substr(0, colon));
            sig.integer.push_back(type == "int");
        }
        if (sig.names.empty() || sig.names.size() > 255) fail("arguments.json", "'" + k + "' needs one or more arguments");
        cat.formatted_keys.push_back(k);
        cat.signatures[k] = sig;
    }
    std::set<std::string> plain_set(cat.plain_keys.begin(), cat.plain_keys.end());
    std::set<std::string> formatted_set(cat.formatted_keys.begin(), cat.formatted_keys.end());
    for (const auto& k : cat.plain_keys)
        if (formatted_set.count(k)) fail("en/plain.json", "'" + k + "' is a formatted key (it is in arguments.json)");

    ordered_json locales = read_json(src / "locales.json");
    for (auto& [name, entry] : locales.items()) {
        Table t;
        t.name = name;
        t.cls = entry.at("class").get<std::string>();
        t.base = entry.value("base", std::string());
        t.pseudo = entry.value("pseudo", false);
        t.rtl = entry.value("direction", std::string("ltr")) == "rtl";
        if (entry.contains("overrides")) t.overrides = entry["overrides"].get<std::set<std::string>>();
        if (entry.contains("inherits")) t.inherits = entry["inherits"].get<std::set<std::string>>();
        if (!t.base.empty() && !cat.index.count(t.base)) fail("locales.json", name + ": base '" + t.base + "' must come earlier");
        cat.index[name] = cat.tables.size();
        cat.tables.push_back(std::move(t));
    }
    if (!cat.index.count("en")) fail("locales.json", "no table 'en'");

    for (Table& t : cat.tables) {
        const fs::path dir = src / t.name;
        const std::string lang = language_of(t.name);
        // The entries of plain.json or formatted.json: known keys of the file's kind, non-empty
        // strings, and for a derived table only the keys it may override.
        auto read_entries = [&](const std::string& file, const std::set<std::string>& own,
                                const std::set<std::string>& other) {
            const std::string where = t.name + "/" + file;
            const std::string other_file = file == "plain.json" ? "formatted.json" : "plain.json";
            ordered_json doc = read_json(dir / file);
            if (!doc.is_object()) fail(where, "must be one JSON object");
            std::vector<std::pair<std::string, std::string>> entries;
            for (auto& [key, value] : doc.items()) {
                if (other.count(key)) fail(where, "'" + key + "' belongs in " + other_file);
                if (!own.count(key)) fail(where, "unknown key '" + key + "'");
                if (!value.is_string() || value.get<std::string>().empty()) fail(where, "'" + key + "' needs a non-empty text");
                if (t.overrides && !t.overrides->count(key))
                    fail(where, "'" + key + "' is not one of the keys " + t.name + " may override; it takes the " + t.base + " text");
                if (t.inherits.count(key))
                    fail(where, "'" + key + "' must not be overridden; " + t.name + " takes the " + t.base + " text");
                entries.emplace_back(key, value.get<std::string>());
            }
            return entries;
        };

        // Plain texts.
        if (t.pseudo) {
            ordered_json rules = read_json(dir / "pseudo.json");
            for (auto& [from, to] : rules.at("letters").items()) pseudo_letters[from] = to.get<std::string>();
            for (auto& [padding, keys] : rules.at("padded").items())
                for (const auto& k : keys) {
                    std::string key = k.get<std::string>();
                    if (!plain_set.count(key)) fail(t.name + "/pseudo.json", "unknown plain key '" + key + "'");
                    t.plain[key] = "[" + accent(cat.plain_text(cat.table("en"), key)) + padding + "]";
                }
            for (const auto& k : rules.at("bracketed")) {
                std::string key = k.get<std::string>();
                if (!plain_set.count(key)) fail(t.name + "/pseudo.json", "unknown plain key '" + key + "'");
                t.plain[key] = "[" + en_plain.at(key).get<std::string>() + "]";
            }
            for (auto& [key, text] : rules.at("texts").items()) {
                if (!t.plain.count(key)) fail(t.name + "/pseudo.json", "'" + key + "' has a text but no group");
                t.plain[key] = text.get<std::string>();
            }
        } else if (fs::exists(dir / "plain.json")) {
            for (auto& [key, text] : read_entries("plain.json", plain_set, formatted_set)) t.plain[key] = text;
            if (t.base.empty())
                for (const auto& key : cat.plain_keys)
                    if (!t.plain.count(key)) fail(t.name + "/plain.json", "missing key '" + key + "'");
        } else if (t.base.empty()) {
            if (strict) fail(t.name + "/plain.json", "missing (a full table needs all " + std::to_string(cat.plain_keys.size()) + " plain texts)");
            // Not yet written: the English texts stand in so the rest of the catalogue builds.
            t.missing_plain = true;
            for (const auto& key : cat.plain_keys) t.plain[key] = en_plain.at(key).get<std::string>();
        }

        // Formatted templates.
        if (fs::exists(dir / "formatted.json")) {
            for (auto& [key, text] : read_entries("formatted.json", formatted_set, plain_set)) {
                const Signature& sig = cat.signatures.at(key);
                std::string where = t.name + "/formatted.json: '" + key + "'";
                check_characters(where, text, false);
                TemplateParser parser(text, sig, where);
                Seq seq = parser.parse();
                std::vector<bool> used = parser.used();
                used.resize(sig.names.size(), false);
                for (std::size_t i = 0; i < used.size(); ++i)
                    if (!used[i]) fail(where, "argument '" + sig.names[i] + "' is never used");
                t.formatted[key] = std::move(seq);
            }
        }
        if (t.base.empty())
            for (const auto& key : cat.formatted_keys)
                if (!t.formatted.count(key)) fail(t.name + "/formatted.json", "missing key '" + key + "'");

        for (auto& [key, text] : t.plain) {
            check_characters(t.name + "/plain.json: '" + key + "'", text, lang == "ar" && key == "taskFailureSymlinkSource");
            if (host_keys.count(key)) {
                auto at = text.find(host_literal);
                if (at == std::string::npos)
                    fail(t.name + "/plain.json", "'" + key + "' must name the service host as \"" + std::string(host_literal) + "\"");
                text.replace(at, host_literal.size(), host);
            }
        }
    }
}

std::string enum_body(const std::vector<std::string>& keys) {
    std::string out;
    for (const auto& k : keys) out += "    " + identifier(k) + ",\n";
    return out;
}

void emit(const Catalogue& cat, const fs::path& out_dir) {
    const std::size_t np = cat.plain_keys.size(), nf = cat.formatted_keys.size();
    auto params = [&](const std::string& key, bool qt) {
        const Signature& sig = cat.signatures.at(key);
        std::string s;
        for (std::size_t i = 0; i < sig.names.size(); ++i) {
            if (i) s += ", ";
            s += sig.integer[i] ? (qt ? "qint64 " : "std::int64_t ") : (qt ? "const QString& " : "std::string_view ");
            s += sig.names[i];
        }
        return s;
    };

    // Public header.
    std::ostringstream h;
    h << "// Generated from ui/l10n/*.json by pelvane-l10n-generate; do not edit.\n#pragma once\n\n"
         "#include <pelvane/ui/l10n/catalogue_types.hpp>\n\n#include <memory>\n\n"
         "namespace pelvane::ui::l10n {\n\n"
      << "inline constexpr std::size_t plain_key_count = " << np << ";\n"
      << "inline constexpr std::size_t formatted_key_count = " << nf << ";\n\n"
      << "enum class PlainKey : std::uint16_t {\n" << enum_body(cat.plain_keys) << "};\n\n"
      << "enum class FormattedKey : std::uint16_t {\n" << enum_body(cat.formatted_keys) << "};\n\n"
      << "namespace detail {\nstruct LocaleTable {\n    std::string_view locale_name;\n    bool right_to_left;\n"
         "    std::array<std::string_view, plain_key_count> plain;\n"
         "    std::array<const Sequence*, formatted_key_count> formatted;\n};\n"
         "const KeyInfo& plain_key_info(PlainKey key);\nconst KeyInfo& formatted_key_info(FormattedKey key);\n"
         "}  // namespace detail\n\n"
         "// One locale's texts: a text per plain key and a formatting operation per formatted key.\n"
         "class AppLocalizations {\npublic:\n    virtual ~AppLocalizations() = default;\n"
         "    AppLocalizations(const AppLocalizations&) = delete;\n    AppLocalizations& operator=(const AppLocalizations&) = delete;\n\n"
         "    std::string_view locale_name() const { return table_->locale_name; }\n"
         "    bool right_to_left() const { return table_->right_to_left; }\n"
         "    std::string_view text(PlainKey key) const { return table_->plain[static_cast<std::size_t>(key)]; }\n"
         "    // Arguments in the declared order and types; throws std::invalid_argument otherwise.\n"
         "    std::string format(FormattedKey key, std::span<const Argument> arguments) const;\n\n";
    for (std::size_t i = 0; i < np; ++i)
        h << "    std::string_view " << identifier(cat.plain_keys[i]) << "() const { return table_->plain[" << i << "]; }\n";
    h << "\n";
    for (std::size_t i = 0; i < nf; ++i) {
        const auto& key = cat.formatted_keys[i];
        const Signature& sig = cat.signatures.at(key);
        h << "    std::string " << identifier(key) << "(" << params(key, false) << ") const {\n        const Argument a[] = {";
        for (std::size_t k = 0; k < sig.names.size(); ++k) h << (k ? ", " : "") << "Argument(" << sig.names[k] << ")";
        h << "};\n        return format(FormattedKey::" << identifier(key) << ", a);\n    }\n";
    }
    h << "\nprotected:\n    explicit AppLocalizations(const detail::LocaleTable& table) : table_(&table) {}\n\n"
         "private:\n    const detail::LocaleTable* table_;\n};\n\n";
    for (const Table& t : cat.tables) {
        std::string base = t.base.empty() ? "AppLocalizations" : cat.table(t.base).cls;
        h << "class " << t.cls << " : public " << base << " {\npublic:\n    " << t.cls << "();\n\nprotected:\n    explicit "
          << t.cls << "(const detail::LocaleTable& table) : " << base << "(table) {}\n};\n\n";
    }
    h << "}  // namespace pelvane::ui::l10n\n";
    write_file(out_dir / "include/pelvane/ui/l10n/app_localizations.hpp", h.str());

    // Key names and argument lists.
    std::ostringstream k;
    k << "// Generated; do not edit.\n#include <pelvane/ui/l10n/app_localizations.hpp>\n\n"
         "namespace pelvane::ui::l10n::detail {\nnamespace {\n";
    for (const auto& key : cat.formatted_keys) {
        const Signature& sig = cat.signatures.at(key);
        k << "constexpr std::string_view " << key << "_names[] = {";
        for (std::size_t i = 0; i < sig.names.size(); ++i) k << (i ? ", " : "") << cpp_string(sig.names[i]);
        k << "};\nconstexpr ArgType " << key << "_types[] = {";
        for (std::size_t i = 0; i < sig.names.size(); ++i) k << (i ? ", " : "") << (sig.integer[i] ? "ArgType::integer" : "ArgType::text");
        k << "};\n";
    }
    k << "const KeyInfo plain_infos[] = {\n";
    for (const auto& key : cat.plain_keys) k << "    {" << cpp_string(key) << ", {}, {}},\n";
    k << "};\nconst KeyInfo formatted_infos[] = {\n";
    for (const auto& key : cat.formatted_keys) k << "    {" << cpp_string(key) << ", " << key << "_names, " << key << "_types},\n";
    k << "};\n}  // namespace\n\n"
         "const KeyInfo& plain_key_info(PlainKey key) { return plain_infos[static_cast<std::size_t>(key)]; }\n"
         "const KeyInfo& formatted_key_info(FormattedKey key) { return formatted_infos[static_cast<std::size_t>(key)]; }\n"
         "}  // namespace pelvane::ui::l10n::detail\n";
    write_file(out_dir / "src/app_localizations_keys.cpp", k.str());

    // One file per language; a regional table lives in its language's file.
    std::map<std::string, std::ostringstream> files;
    for (const Table& t : cat.tables) {
        std::ostringstream& f = files[language_of(t.name)];
        if (f.tellp() == 0)
            f << "// Generated from ui/l10n/*.json by pelvane-l10n-generate; do not edit.\n"
                 "#include <pelvane/ui/l10n/app_localizations.hpp>\n\n"
                 "namespace pelvane::ui::l10n {\nusing detail::Piece;\nusing detail::PieceKind;\nusing detail::Sequence;\n\n";
        Emitter em;
        std::string prefix = "t_" + t.name;
        std::vector<std::string> roots;
        for (const auto& key : cat.formatted_keys) roots.push_back(em.sequence(f, prefix + "_" + key, cat.template_of(t, key)));
        f << "constexpr detail::LocaleTable " << prefix << "{" << cpp_string(t.name) << ", " << (t.rtl ? "true" : "false") << ", {\n";
        for (const auto& key : cat.plain_keys) f << "    " << cpp_string(cat.plain_text(t, key)) << ",\n";
        f << "}, {\n";
        for (const auto& r : roots) f << "    &" << r << ",\n";
        f << "}};\n\n" << t.cls << "::" << t.cls << "() : " << (t.base.empty() ? "AppLocalizations" : cat.table(t.base).cls)
          << "(" << prefix << ") {}\n\n";
    }
    for (auto& [lang, f] : files) {
        f << "}  // namespace pelvane::ui::l10n\n";
        write_file(out_dir / ("src/app_localizations_" + lang + ".cpp"), f.str());
    }

    // The QML-facing object: a property per plain key, an invokable per formatted key.
    std::ostringstream q;
    q << "// Generated; do not edit.\n#pragma once\n\n#include <pelvane/ui/l10n/app_strings_base.hpp>\n\n"
         "namespace pelvane::ui::l10n {\n\n"
         "class AppStrings : public AppStringsBase {\n    Q_OBJECT\n";
    for (std::size_t i = 0; i < np; ++i)
        q << "    Q_PROPERTY(QString " << identifier(cat.plain_keys[i]) << " READ " << identifier(cat.plain_keys[i]) << " NOTIFY catalogueChanged)\n";
    q << "\npublic:\n    using AppStringsBase::AppStringsBase;\n\n";
    for (std::size_t i = 0; i < np; ++i)
        q << "    QString " << identifier(cat.plain_keys[i]) << "() const { return plain(" << i << "); }\n";
    for (const auto& key : cat.formatted_keys) {
        const Signature& sig = cat.signatures.at(key);
        q << "    Q_INVOKABLE QString " << identifier(key) << "(" << params(key, true) << ") const {\n";
        for (std::size_t i = 0; i < sig.names.size(); ++i)
            if (!sig.integer[i]) q << "        const QByteArray u" << i << " = " << sig.names[i] << ".toUtf8();\n";
        q << "        const Argument a[] = {";
        for (std::size_t i = 0; i < sig.names.size(); ++i) {
            q << (i ? ", " : "");
            if (sig.integer[i]) q << "Argument(static_cast<std::int64_t>(" << sig.names[i] << "))";
            else q << "Argument(std::string_view(u" << i << ".constData(), static_cast<std::size_t>(u" << i << ".size())))";
        }
        q << "};\n        return formatted(FormattedKey::" << identifier(key) << ", a);\n    }\n";
    }
    q << "};\n\n}  // namespace pelvane::ui::l10n\n";
    write_file(out_dir / "include/pelvane/ui/l10n/app_strings.hpp", q.str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: pelvane-l10n-generate SOURCE_DIR OUTPUT_DIR SERVICE_HOST STRICT(0|1)\n";
        return 2;
    }
    try {
        Catalogue cat;
        std::string host = argv[3];
        if (host.empty() || host.find_first_of(" /\"\\") != std::string::npos) fail("PELVANE_SERVICE_HOST", "not a host name: '" + host + "'");
        load(cat, argv[1], host, std::string(argv[4]) == "1");
        emit(cat, argv[2]);
        for (const Table& t : cat.tables)
            if (t.missing_plain)
                std::cout << "l10n: " << t.name << "/plain.json is not there yet; its plain texts are the English ones\n";
    } catch (const Failure& e) {
        std::cerr << "l10n tables: " << e.what() << "\n";
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "l10n tables: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
