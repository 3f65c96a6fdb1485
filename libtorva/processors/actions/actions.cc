/*
 * Fills a processor registry with the field actions, under two sets of names. Configuration names
 * are bound to constructors wrapped by ConfigChecked, which tests the keys of the configuration;
 * script names are bound to the bare constructors. Both tables are local to Register and are
 * walked in order, the configuration names first.
 */
#include "libtorva/processors/actions/actions.h"

#include "libtorva/processors/actions/common.h"
#include "libtorva/processors/checks.h"

namespace torva::processors::actions {

platform::Status Register(Registry& registry) {
  struct Entry {
    const char* name;
    Constructor ctor;
  };
  // RequireFields rejects a configuration that lacks a key, and AllowedFields one that has a key
  // outside its list. An action that takes a new option therefore needs it added to its list here,
  // or configurations using it are refused. copy_fields, rename, replace and truncate_fields have
  // no such list, so these checks let unknown keys through. truncate_fields needs exactly one of
  // its two limits.
  const Entry entries[] = {
      {"add_fields", ConfigChecked(NewAddFields, {RequireFields({"fields"}),
                                                  AllowedFields({"fields", "target", "when"})})},
      {"add_labels",
       ConfigChecked(NewAddLabels, {RequireFields({"labels"}), AllowedFields({"labels", "when"})})},
      {"add_tags", ConfigChecked(NewAddTags, {RequireFields({"tags"}),
                                              AllowedFields({"tags", "target", "when"})})},
      {"copy_fields", ConfigChecked(NewCopyFields, {RequireFields({"fields"})})},
      {"decode_base64_field",
       ConfigChecked(NewDecodeBase64Field,
                     {RequireFields({"field"}),
                      AllowedFields({"field", "when", "ignore_missing", "fail_on_error"})})},
      {"decode_json_fields",
       ConfigChecked(NewDecodeJSONFields,
                     {RequireFields({"fields"}),
                      AllowedFields({"fields", "max_depth", "overwrite_keys", "add_error_key",
                                     "process_array", "target", "when", "document_id"})})},
      {"decompress_gzip_field",
       ConfigChecked(NewDecompressGzipField, {RequireFields({"field"}),
                                              AllowedFields({"field", "when", "ignore_missing",
                                                             "overwrite_keys", "fail_on_error"})})},
      {"drop_event", ConfigChecked(NewDropEvent, {AllowedFields({"when"})})},
      {"drop_fields",
       ConfigChecked(NewDropFields, {RequireFields({"fields"}),
                                     AllowedFields({"fields", "when", "ignore_missing"})})},
      {"include_fields", ConfigChecked(NewIncludeFields, {RequireFields({"fields"}),
                                                          AllowedFields({"fields", "when"})})},
      {"rename", ConfigChecked(NewRename, {RequireFields({"fields"})})},
      {"replace", ConfigChecked(NewReplace, {RequireFields({"fields"})})},
      {"truncate_fields", ConfigChecked(NewTruncateFields, {RequireFields({"fields"}),
                                                            MutuallyExclusiveRequiredFields(
                                                                {"max_bytes", "max_characters"})})},
  };
  // The first failure ends Register and leaves the earlier entries in place. A second call on the
  // same registry stops at add_fields, the first name.
  for (const Entry& e : entries) SKARVEL_RETURN_IF_ERROR(registry.Register(e.name, e.ctor));
  // Scripts build these without the key checks above.
  const Entry script_entries[] = {
      {"AddFields", NewAddFields},
      {"CopyFields", NewCopyFields},
      {"DecodeBase64Field", NewDecodeBase64Field},
      {"DecodeJSONFields", NewDecodeJSONFields},
      {"Rename", NewRename},
      {"Replace", NewReplace},
      {"TruncateFields", NewTruncateFields},
  };
  // With no RequireFields in front, a script that leaves out `fields` gets whatever the
  // constructor itself makes of that.
  for (const Entry& e : script_entries) {
    SKARVEL_RETURN_IF_ERROR(registry.RegisterForScripts(e.name, e.ctor));
  }
  return platform::Status::OK();
}

}  // namespace torva::processors::actions
