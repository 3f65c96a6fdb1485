// Reads the keys of settings records from their C++ sources.
//
// A settings record lists its keys once, in its Describe function (see libtorva/cfg/unpack.h).
// The record machinery keeps that list private, so the documentation check reads the Describe
// bodies from the source files instead: every `r.Field("key", ...)` in the body is one key, and
// `r.Inline(...)` marks a record whose keys come from another record.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace skarvel::docs {

struct ScannedRecord {
  std::vector<std::string> keys;  // in declaration order, as written (dotted paths kept)
  bool has_inline = false;        // some keys live in an inlined record
};

// Every Describe function in `source`, by record name: both the in-class form
// `static void Describe(cfg::Record<Name>& r) {...}` and the out-of-line form
// `void Name::Describe(torva::cfg::Record<Name>& r) {...}`. Line comments are ignored.
std::map<std::string, ScannedRecord> ScanRecords(std::string_view source);

// The text of the Markdown section whose "## " heading line starts with `heading`, up to the next
// "## " heading; empty when there is no such section.
std::string SectionOf(std::string_view markdown, std::string_view heading);

}  // namespace skarvel::docs
