// replace: rewrites text fields by a regular expression with group references.
#include <fmt/format.h>
#include <re2/re2.h>

#include <string>
#include <vector>

#include "libtorva/cfg/types.h"
#include "libtorva/processors/actions/common.h"

namespace torva::processors::actions {
namespace {

// One rewrite rule: the field to change, the expression to search for, and a template that Expand
// fills for each replaced match.
struct ReplaceEntry {
  std::string field;
  cfg::Regexp pattern;
  std::string replacement;
  static void Describe(cfg::Record<ReplaceEntry>& r) {
    r.Field("field", &ReplaceEntry::field);
    r.Field("pattern", &ReplaceEntry::pattern);
    r.Field("replacement", &ReplaceEntry::replacement);
  }
};

struct ReplaceConfig {
  std::vector<ReplaceEntry> fields;
  bool ignore_missing = false;
  bool fail_on_error = true;
  static void Describe(cfg::Record<ReplaceConfig>& r) {
    r.Field("fields", &ReplaceConfig::fields);
    r.Field("ignore_missing", &ReplaceConfig::ignore_missing);
    r.Field("fail_on_error", &ReplaceConfig::fail_on_error);
  }
};

// Bytes from 0x80 up count as name bytes, so a UTF-8 letter in a group name is not split.
bool IsNameByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c >= 0x80;
}

// Appends `tmpl` with its group references ($1, ${1}, $name, ${name}, $$) filled from `groups`.
void Expand(std::string_view tmpl, const RE2& re, const std::vector<re2::StringPiece>& groups,
            std::string* out) {
  while (!tmpl.empty()) {
    size_t dollar = tmpl.find('$');
    if (dollar == std::string_view::npos) break;
    out->append(tmpl.substr(0, dollar));
    tmpl.remove_prefix(dollar + 1);
    if (!tmpl.empty() && tmpl[0] == '$') {
      out->push_back('$');
      tmpl.remove_prefix(1);
      continue;
    }
    bool brace = !tmpl.empty() && tmpl[0] == '{';
    std::string_view rest = brace ? tmpl.substr(1) : tmpl;
    size_t n = 0;
    while (n < rest.size() && IsNameByte(static_cast<unsigned char>(rest[n]))) ++n;
    // The name is the longest run of name bytes, so "$1x" asks for a group called "1x"; "${1}x" is
    // needed for group 1 followed by x. In the malformed case `tmpl` is already past the dollar
    // sign, so "${a" comes out unchanged.
    if (n == 0 || (brace && (n >= rest.size() || rest[n] != '}'))) {
      out->push_back('$');  // malformed: the dollar sign stays as text
      continue;
    }
    std::string_view name = rest.substr(0, n);
    tmpl = rest.substr(brace ? n + 1 : n);
    int num = 0;
    for (char c : name) {
      // The limit stops the number before it can overflow: the largest value that gets through is
      // 99999999 * 10 + 9 = 999999999, which fits an int.
      if (c < '0' || c > '9' || num >= 100000000) {
        num = -1;
        break;
      }
      num = num * 10 + (c - '0');
    }
    // "0" is the whole match, but a number with a leading zero, such as "01", is looked up as a
    // name.
    if (num >= 0 && name.size() > 1 && name[0] == '0') num = -1;
    if (num < 0) {
      const auto& names = re.NamedCapturingGroups();
      auto it = names.find(std::string(name));
      if (it != names.end()) num = it->second;
    }
    // An unknown name, a number beyond the last group and a group that took no part in the match
    // all expand to nothing.
    if (num >= 0 && static_cast<size_t>(num) < groups.size() && groups[num].data() != nullptr) {
      out->append(groups[num].data(), groups[num].size());
    }
  }
  out->append(tmpl);
}

// Replaces every non-overlapping match; an empty match right after a match is skipped.
std::string ReplaceAll(const RE2& re, std::string_view src, std::string_view tmpl) {
  // One more slot than the pattern has groups, since slot 0 holds the whole match.
  std::vector<re2::StringPiece> groups(re.NumberOfCapturingGroups() + 1);
  std::string out;
  size_t last_end = 0;
  size_t search = 0;
  while (search <= src.size()) {
    // The whole text is passed with a start offset rather than cut, so that anchors and word
    // boundaries still see what comes before `search`.
    if (!re.Match(re2::StringPiece(src.data(), src.size()), search, src.size(), RE2::UNANCHORED,
                  groups.data(), static_cast<int>(groups.size()))) {
      break;
    }
    size_t start = groups[0].data() - src.data();
    size_t end = start + groups[0].size();
    out.append(src.substr(last_end, start - last_end));
    // An empty match that ends where the last one ended is skipped, except at the very start,
    // where `last_end` is 0 without any match yet. With pattern "a*" and template "X", "baac"
    // becomes "XbXcX": the empty match right after "aa" adds nothing.
    if (end > last_end || start == 0) Expand(tmpl, re, groups, &out);
    last_end = end;
    size_t width = 1;
    if (search < src.size()) {
      unsigned char c = static_cast<unsigned char>(src[search]);
      // The lead byte gives the length of the UTF-8 character, so the next search does not start
      // inside one. The min below covers a character cut off at the end of the text.
      width = c < 0x80 ? 1 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
      width = std::min(width, src.size() - search);
    }
    // Moving at least one character on guarantees progress after an empty match. At the end of the
    // text the width of 1 pushes `search` past the size and ends the loop.
    search = search + width > end ? search + width : end;
  }
  if (last_end < src.size()) out.append(src.substr(last_end));
  return out;
}

class Replace final : public Processor {
 public:
  explicit Replace(ReplaceConfig c) : c_(std::move(c)), log_("replace") {}

  RunResult Run(torva::Event event) override {
    Discipline d{c_.fail_on_error, true, "Failed to replace fields in processor: ", &log_};
    return RunEntries(std::move(event), d, c_.fields.size(), [this](torva::Event& e, size_t i) {
      return ReplaceOne(e.fields, c_.fields[i]);
    });
  }

  std::string String() const override {
    std::string out = "replace=[";
    for (size_t i = 0; i < c_.fields.size(); ++i) {
      const ReplaceEntry& e = c_.fields[i];
      if (i > 0) out += " ";
      // Doubled braces are fmt's escape for literal ones, giving "{Field:a Pattern:b
      // Replacement:c}".
      out += fmt::format("{{Field:{} Pattern:{} Replacement:{}}}", e.field, e.pattern.pattern(),
                         e.replacement);
    }
    return out + "]";
  }

 private:
  // Works on the field map itself and gets a pointer to the stored value, so no put is needed
  // afterwards.
  platform::Status ReplaceOne(common::MapStr& fields, const ReplaceEntry& e) const {
    auto got = fields.GetValue(e.field);
    if (!got.ok()) {
      if (c_.ignore_missing && IsMissing(got.status())) return platform::Status::OK();
      return platform::Status(got.status().code(),
                              fmt::format("could not fetch value for key: {}, Error: {}", e.field,
                                          got.status().message()));
    }
    std::string* text = (*got)->AsString();
    if (text == nullptr) {
      return platform::Status::Invalid(fmt::format(
          "could not replace value for key: {}, Error: value of type {} is not a string", e.field,
          (*got)->TypeName()));
    }
    // An entry without a pattern changes nothing, and re() is not dereferenced for it. The test
    // comes after the fetch and type checks, so a missing or non-string field is still reported
    // for such an entry.
    if (!e.pattern.IsSet()) return platform::Status::OK();
    // The value is a string in place, so the put cannot fail: write the result where it lives.
    *text = ReplaceAll(*e.pattern.re(), *text, e.replacement);
    return platform::Status::OK();
  }

  ReplaceConfig c_;
  logp::Logger log_;
};

}  // namespace

platform::Result<std::shared_ptr<Processor>> NewReplace(const cfg::Config& settings) {
  ReplaceConfig c;
  SKARVEL_RETURN_IF_ERROR(
      UnpackSettings(settings, &c, "failed to unpack the replace configuration: "));
  return Make<Replace>(std::move(c));
}

}  // namespace torva::processors::actions
