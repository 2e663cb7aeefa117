// The s-expression reader of the profile language and the checks that keep it
// to the forms the profile builder writes.
#include "ProfileReader.h"

#include <array>
#include <cstddef>
#include <utility>

namespace SandboxExec::ProfileReader {
namespace {

// Deeper nesting than a filter inside a rule is never written; the bound also
// keeps the recursion of the reader shallow whatever the input.
constexpr int maxDepth = 2;
// Counted in bytes of the rendered form. A longer form is cut there and "..." added, so an error
// quotes at most 163 bytes of it.
constexpr std::size_t maxFormText = 160;

// One parsed item. A list uses items and leaves text empty; a symbol or string does the reverse.
// line is where the item starts, which error messages quote.
struct Node {
    enum class Kind { list, symbol, string } kind;
    std::string text; // symbol name or decoded string
    std::vector<Node> items;
    int line = 0;
};

// The spellings are matched whole, so "file-read" is unknown although "file-read*" is listed. An
// operation added here also needs a case in isFileOperation or in the switch of rule(); without
// one, rule() refuses it.
const std::array<std::pair<std::string_view, Operation>, 12> operationNames{{
    {"default", Operation::defaultRule},
    {"process-fork", Operation::processFork},
    {"process-exec", Operation::processExec},
    {"signal", Operation::signal},
    {"sysctl-read", Operation::sysctlRead},
    {"file-read*", Operation::fileReadAll},
    {"file-read-metadata", Operation::fileReadMetadata},
    {"file-write*", Operation::fileWriteAll},
    {"file-write-data", Operation::fileWriteData},
    {"file-map-executable", Operation::fileMapExecutable},
    {"network*", Operation::networkAll},
    {"ipc-posix-sem", Operation::ipcPosixSem},
}};

// Digits count, so the 1 of (version 1) is read as a symbol. The ranges are spelled out so that
// the locale plays no part.
bool isSymbolChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '*' ||
           c == '_' || c == '.';
}

// Recursive descent in one pass: pos_ and line_ move forward only, and each method leaves pos_
// just past what it read. text_ is a view, so the profile text must outlive the parser; the nodes
// own copies of what they keep.
class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    std::vector<Node> forms() {
        std::vector<Node> out;
        while (skipSpace()) {
            // A stray ")", or a symbol or string outside any form, ends up here.
            if (text_[pos_] != '(') fail("expected \"(\" at the start of a form");
            out.push_back(list(1));
        }
        return out;
    }

private:
    [[noreturn]] void fail(const std::string& what) const {
        throw ProfileError("profile syntax error at line " + std::to_string(line_) + ": " + what);
    }

    // Skips blanks and comments; false at the end of the text.
    bool skipSpace() {
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            // Lines are counted nowhere else. That is enough: the newline that ends a comment is
            // left for this branch, and a string cannot contain one.
            if (c == '\n') {
                ++line_;
                ++pos_;
            } else if (c == ' ' || c == '\t' || c == '\r') {
                ++pos_;
            } else if (c == ';') {
                while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
            } else {
                return true;
            }
        }
        return false;
    }

    // Expects pos_ on the "(". In (allow file-read* (subpath "/a")) the rule is depth 1 and its
    // filter depth 2; a list inside the filter would be depth 3 and is refused before anything of
    // it is read.
    Node list(int depth) {
        if (depth > maxDepth) fail("forms nested too deeply");
        Node node{Node::Kind::list, {}, {}, line_};
        ++pos_; // "("
        for (;;) {
            if (!skipSpace()) fail("unclosed \"(\" opened at line " + std::to_string(node.line));
            const char c = text_[pos_];
            if (c == ')') {
                ++pos_;
                return node;
            }
            if (c == '(') {
                node.items.push_back(list(depth + 1));
            } else if (c == '"') {
                node.items.push_back(string());
            } else if (isSymbolChar(c)) {
                // A symbol ends at the first character that cannot belong to one, which the loop
                // then looks at afresh. No blank is needed between items: allow"x" gives a symbol
                // and a string.
                Node symbol{Node::Kind::symbol, {}, {}, line_};
                while (pos_ < text_.size() && isSymbolChar(text_[pos_])) symbol.text += text_[pos_++];
                node.items.push_back(std::move(symbol));
            } else {
                fail("unexpected character " + describeChar(c));
            }
        }
    }

    Node string() {
        Node node{Node::Kind::string, {}, {}, line_};
        ++pos_; // opening quote
        for (;;) {
            if (pos_ >= text_.size()) fail("unterminated string");
            const char c = text_[pos_++];
            if (c == '"') return node;
            // Where char is signed, a byte from 0x80 up would be negative and fail the test below
            // as a control character. Converted first, UTF-8 paths pass through unchanged.
            const auto byte = static_cast<unsigned char>(c);
            if (byte < 0x20 || byte == 0x7f) fail("control character in a string");
            if (c == '\\') {
                if (pos_ >= text_.size()) fail("unterminated string");
                const char escaped = text_[pos_++];
                if (escaped != '\\' && escaped != '"') fail("unsupported escape \\" + describeChar(escaped));
                node.text += escaped;
            } else {
                node.text += c;
            }
        }
    }

    static std::string describeChar(char c) {
        const auto byte = static_cast<unsigned char>(c);
        // The range starts above the blank, so a blank is shown as 0x20, like control and
        // non-ASCII bytes, and stays visible in the message.
        if (byte >= 0x21 && byte < 0x7f) return std::string("\"") + c + "\"";
        static const char hex[] = "0123456789abcdef";
        return std::string("0x") + hex[byte >> 4] + hex[byte & 0x0f];
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    int line_ = 1;
};

// Writes a node back as profile text for error messages, with one blank between items and comments
// gone. Its recursion is bounded because the parser has already limited the depth.
void render(const Node& node, std::string& out) {
    switch (node.kind) {
    case Node::Kind::symbol:
        out += node.text;
        break;
    case Node::Kind::string:
        out += '"';
        for (char c : node.text) {
            // Puts back the escapes that the parser removed, so the quoted form reads as it would
            // in a profile.
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
        break;
    case Node::Kind::list:
        out += '(';
        for (std::size_t i = 0; i < node.items.size(); ++i) {
            if (i) out += ' ';
            render(node.items[i], out);
        }
        out += ')';
        break;
    }
}

std::string formText(const Node& node) {
    std::string out;
    render(node, out);
    if (out.size() > maxFormText) out = out.substr(0, maxFormText) + "...";
    return out;
}

// Callers pass the whole form, not the item at fault, so the line given is the one where the form
// opens even if the bad filter is further down.
[[noreturn]] void refuse(const Node& form, const std::string& why = "unsupported profile form") {
    throw ProfileError(why + " at line " + std::to_string(form.line) + ": " + formText(form));
}

// The kind matters as well as the text: a quoted "version" is a string and does not match.
bool isSymbol(const Node& node, std::string_view text) {
    return node.kind == Node::Kind::symbol && node.text == text;
}

// Paths are compared as text, so only canonical absolute paths are accepted:
// a leading "/", no empty, "." or ".." component, no trailing "/" except "/".
bool isCanonicalPath(std::string_view path) {
    if (path.empty() || path.front() != '/') return false;
    if (path == "/") return true;
    if (path.back() == '/') return false;
    std::size_t start = 1;
    // Takes one component per pass. For "/a//b" the first is "a" and the second, between the two
    // slashes, is empty, so the path is refused.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const auto component = path.substr(start, end - start);
        if (component.empty() || component == "." || component == "..") return false;
        start = end + 1;
    }
    return true;
}

// Looks at the head alone, so that (version 2) or (version) is reported as an unsupported version
// and not as a missing one.
bool isVersionForm(const Node& form) {
    return !form.items.empty() && isSymbol(form.items[0], "version");
}

// Works in two stages: first it reads the effect, the operations and the filters in that order,
// then it checks that the combination is one of those allowed. A form that passes the first stage
// can still be refused by the second.
Rule rule(const Node& form) {
    const auto& items = form.items;
    if (items.empty() || items[0].kind != Node::Kind::symbol) refuse(form);
    Rule out{};
    if (items[0].text == "allow")
        out.effect = Effect::allow;
    else if (items[0].text == "deny")
        out.effect = Effect::deny;
    else
        refuse(form);

    std::size_t i = 1;
    // Operations are the run of symbols after the effect. The first item of another kind ends it,
    // and from there on everything must be a filter, so an operation written after a filter is
    // refused.
    for (; i < items.size() && items[i].kind == Node::Kind::symbol; ++i) {
        bool known = false;
        for (const auto& [spelling, operation] : operationNames) {
            if (items[i].text == spelling) {
                out.operations.push_back(operation);
                known = true;
            }
        }
        if (!known) refuse(form, "unsupported operation \"" + items[i].text + "\"");
    }
    for (; i < items.size(); ++i) {
        const auto& filter = items[i];
        if (filter.kind != Node::Kind::list || filter.items.size() != 2 || filter.items[0].kind != Node::Kind::symbol)
            refuse(form);
        const auto& head = filter.items[0].text;
        const auto& argument = filter.items[1];
        if ((head == "subpath" || head == "literal") && argument.kind == Node::Kind::string) {
            if (!isCanonicalPath(argument.text)) refuse(form, "path is not absolute and canonical");
            // The path is stored decoded, without quotes or escapes, ready to be compared as text.
            out.filters.push_back({head == "subpath" ? FilterKind::subpath : FilterKind::literal, argument.text});
        } else if (head == "target" && isSymbol(argument, "same-sandbox")) {
            out.filters.push_back({FilterKind::targetSameSandbox, {}});
        } else {
            refuse(form);
        }
    }
    // Refuses (allow) and rules with filters alone. The switch below and read() rely on there
    // being a first operation.
    if (out.operations.empty()) refuse(form);

    bool anyFile = false, anyOther = false;
    // The conditional picks which of the two flags to set. A rule such as (allow file-read* signal
    // (subpath "/a")) sets both and is refused below.
    for (auto operation : out.operations) (isFileOperation(operation) ? anyFile : anyOther) = true;
    if (anyFile) {
        // File rules: only file operations, at least one path filter, no other filter.
        if (anyOther || out.filters.empty()) refuse(form);
        for (const auto& filter : out.filters)
            if (filter.kind == FilterKind::targetSameSandbox) refuse(form);
        return out;
    }
    // Every other operation appears alone and only in the one form the builder writes.
    if (out.operations.size() != 1) refuse(form);
    const bool allow = out.effect == Effect::allow;
    const bool noFilters = out.filters.empty();
    // The effect is fixed for each operation: default and network* can only be denied, the others
    // only allowed. signal must also carry exactly one (target same-sandbox) filter.
    switch (out.operations[0]) {
    case Operation::defaultRule:
    case Operation::networkAll:
        if (allow || !noFilters) refuse(form);
        break;
    case Operation::processFork:
    case Operation::sysctlRead:
    case Operation::ipcPosixSem:
        if (!allow || !noFilters) refuse(form);
        break;
    case Operation::signal:
        if (!allow || out.filters.size() != 1 || out.filters[0].kind != FilterKind::targetSameSandbox) refuse(form);
        break;
    default:
        refuse(form);
    }
    return out;
}

} // namespace

// process-exec belongs here because its rules name the programs by path, like those for files.
// rule() uses the answer to decide which set of checks applies.
bool isFileOperation(Operation operation) {
    switch (operation) {
    case Operation::processExec:
    case Operation::fileReadAll:
    case Operation::fileReadMetadata:
    case Operation::fileWriteAll:
    case Operation::fileWriteData:
    case Operation::fileMapExecutable:
        return true;
    default:
        return false;
    }
}

Profile read(std::string_view text) {
    // The whole text is parsed before any rule is checked, so a syntax error near the end is
    // reported ahead of an unsupported rule near the start.
    const auto forms = Parser(text).forms();
    if (forms.empty()) throw ProfileError("empty profile");
    const Node& first = forms.front();
    if (!isVersionForm(first)) refuse(first, "the profile must start with (version 1)");
    if (first.items.size() != 2 || !isSymbol(first.items[1], "1")) refuse(first, "unsupported profile version");

    Profile profile;
    for (std::size_t i = 1; i < forms.size(); ++i) {
        if (isVersionForm(forms[i])) refuse(forms[i], "a second version form");
        Rule r = rule(forms[i]);
        // Looking at the first operation is enough, because rule() accepts default only when it
        // stands alone, denied and without filters.
        const bool isDefault = r.operations.front() == Operation::defaultRule;
        // The default rule decides what no other rule matches, so it must come before them all.
        if (isDefault != profile.rules.empty()) {
            // Reached when a default rule follows another rule, a second (deny default) included.
            // The other case, below, is a first rule that is not the default.
            if (isDefault) refuse(forms[i], "(deny default) must come right after (version 1)");
            refuse(forms[i], "the profile must begin with (deny default), not");
        }
        profile.rules.push_back(std::move(r));
    }
    // Catches a text that holds nothing but the version form, for which the loop never ran.
    if (profile.rules.empty()) throw ProfileError("the profile has no (deny default)");
    return profile;
}

} // namespace SandboxExec::ProfileReader
