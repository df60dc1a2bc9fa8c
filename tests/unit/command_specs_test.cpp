/*
 * Pins the contract that command_specs and event_specs describe: names, order, argument and result
 * types, flags and doc texts, along with the JSON written for an UpdateReady. The description
 * tests each start from an empty TypeCollection, which the spec functions fill with named types
 * while returning descriptions that refer to those types by path. spell flattens a description
 * into one string so that whole types compare as text, and the tests then look paths up in the
 * collection to inspect the records behind them. The JSON test at the end needs no collection.
 */
#include "shell/command_specs.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "features/updates/update_ready.hpp"

namespace velk_ithra_lib {
namespace {

// A compact spelling of a type description, so that one table row reads like the contract.
std::string spell(const TypeDescription& t) {
  using Kind = TypeDescription::Kind;
  switch (t.kind) {
    case Kind::f64:
      return "f64";
    case Kind::boolean:
      return "bool";
    case Kind::unit:
      return "unit";
    case Kind::any:
      return "any";
    case Kind::optional:
      // at() throws when an optional carries no argument, so a malformed description fails the
      // test instead of reading past the end.
      return "optional<" + spell(t.arguments.at(0)) + ">";
    case Kind::named:
      break;
  }
  // Only named types get here. The path std::expected with the arguments unit and std::string
  // becomes "std::expected<unit,std::string>", with no blank after the comma, and the expected
  // strings below must be spelled the same way.
  std::string out = t.path;
  if (!t.arguments.empty()) {
    out += "<";
    for (std::size_t i = 0; i < t.arguments.size(); ++i) out += (i ? "," : "") + spell(t.arguments[i]);
    out += ">";
  }
  return out;
}

// One expected command. Each argument is a pair of its name and its spelled type, in declaration
// order.
struct Row {
  std::string name;
  std::vector<std::pair<std::string, std::string>> arguments;
  std::string result;
  bool asynchronous;
  std::string doc;
};

const std::string kUnit = "std::expected<unit,std::string>";
// The optional sits inside the expected, so "nothing saved" stays distinct from a failure, which
// carries a string.
const std::string kOptionalJson = "std::expected<optional<velk_ithra_lib::settings::Json>,std::string>";
const std::string kJson = "velk_ithra_lib::settings::Json";

TEST(CommandSpecs, TwelveCommandsInDeclarationOrderWithTheirArgumentsResultsAndDocs) {
  // Rows are matched to specs by index, so a reordered command fails as well as a changed one.
  // Docs are compared whole, including the leading blank and the line breaks.
  const std::vector<Row> expected = {
      {"copy_text", {{"text", "std::string"}}, kUnit, false, ""},
      {"system_locale",
       {},
       "optional<std::string>",
       false,
       " The system's display language as a BCP 47 tag such as `de-DE`. The webview's own\n"
       " `navigator.language` follows its profile, and in WKWebView the app bundle's localizations."},
      {"load_settings",
       {},
       kOptionalJson,
       false,
       " Returns the saved settings, if any. The frontend validates the shape; this side only moves JSON."},
      {"save_settings", {{"settings", kJson}}, kUnit, false, ""},
      {"load_catalog",
       {},
       kOptionalJson,
       true,
       " Game data downloaded from IthraDB on a previous launch. The frontend validates the shape."},
      {"save_catalog", {{"catalog", kJson}}, kUnit, true, ""},
      {"set_opacity", {{"opacity", "f64"}}, kUnit, false, ""},
      {"minimize_window", {}, kUnit, false, ""},
      {"close_window", {}, kUnit, false, ""},
      {"pending_update",
       {},
       "optional<velk_ithra_lib::updates::UpdateReady>",
       false,
       " The update found at this launch, if any; `UpdateReady` announces it when found later."},
      {"restart_to_update",
       {},
       kUnit,
       true,
       " Restarts into the installed update. Async, so the restart goes through the exit event that\n"
       " releases the single-instance lock before the new process checks it."},
      {"open_download_page", {}, kUnit, false, ""},
  };

  TypeCollection types;
  auto specs = command_specs(types);
  // Must stop the test on a mismatch, because the loop below indexes expected with positions taken
  // from specs.
  ASSERT_EQ(specs.size(), expected.size());
  for (std::size_t i = 0; i < specs.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    const auto& s = specs[i];
    EXPECT_EQ(s.name, expected[i].name);
    std::vector<std::pair<std::string, std::string>> arguments;
    // Flattened to the shape of a Row, so that one comparison covers the names, types, order and
    // number of arguments.
    for (const auto& a : s.arguments) arguments.emplace_back(a.name, spell(a.type));
    EXPECT_EQ(arguments, expected[i].arguments);
    EXPECT_EQ(spell(s.result), expected[i].result);
    EXPECT_EQ(s.asynchronous, expected[i].asynchronous);
    EXPECT_EQ(s.doc, expected[i].doc);
    EXPECT_FALSE(s.deprecation.has_value());
    // Every referenced named type must be in the collection, or a generator would have nothing to write.
    std::vector<const TypeDescription*> pending = {&s.result};
    for (const auto& a : s.arguments) pending.push_back(&a.type);
    // Walks the type trees with an explicit stack. For load_settings it pops std::expected, pushes
    // the optional and std::string inside it, and reaches Json through the optional's own
    // argument. The pointers stay valid because specs is not changed meanwhile.
    while (!pending.empty()) {
      const auto* t = pending.back();
      pending.pop_back();
      if (t->kind == TypeDescription::Kind::named) {
        EXPECT_NE(types.find(t->path), nullptr) << t->path;
      }
      // Arguments are followed for every kind, not just named ones; otherwise a record inside an
      // optional would go unchecked.
      for (const auto& inner : t->arguments) pending.push_back(&inner);
    }
  }
}

TEST(CommandSpecs, NamedTypesAreEnteredOnceHoweverOftenTheyAreUsed) {
  TypeCollection types;
  command_specs(types);
  std::vector<std::string> paths;
  for (const auto& [path, d] : types.entries()) paths.push_back(path);
  // The list pins order too, here the byte order of the paths. std::expected appears with
  // different arguments in the results above yet has a single entry, since the path leaves the
  // arguments out.
  EXPECT_EQ(paths, (std::vector<std::string>{"std::expected", "std::string", "velk_ithra_lib::settings::Json",
                                             "velk_ithra_lib::updates::UpdateReady"}));

  // A second pass over the same collection refers to the entries already there.
  const auto* json_before = types.find("velk_ithra_lib::settings::Json");
  command_specs(types);
  // UpdateReady is already in the collection through the result of pending_update, so describing
  // it directly must not add a fifth entry.
  describe_update_ready(types);
  EXPECT_EQ(types.entries().size(), 4u);
  // Comparing addresses shows that the second pass neither replaced nor moved the entry, so
  // pointers handed out earlier still hold.
  EXPECT_EQ(types.find("velk_ithra_lib::settings::Json"), json_before);
}

TEST(CommandSpecs, RecordDescriptions) {
  TypeCollection types;
  command_specs(types);

  const auto* json = types.find("velk_ithra_lib::settings::Json");
  ASSERT_NE(json, nullptr);
  EXPECT_EQ(json->name, "Json");
  EXPECT_EQ(json->module_path, "velk_ithra_lib::settings");
  EXPECT_EQ(json->shape, NamedTypeDescription::Shape::transparent);
  // The size is asserted before fields[0] is read; the same goes for the two fields of UpdateReady
  // below.
  ASSERT_EQ(json->fields.size(), 1u);
  EXPECT_EQ(json->fields[0].type.kind, TypeDescription::Kind::any);  // any JSON value passes, null included
  EXPECT_TRUE(json->doc.starts_with(' '));
  EXPECT_EQ(json->doc.find('\n'), std::string::npos);

  const auto* ready = types.find("velk_ithra_lib::updates::UpdateReady");
  ASSERT_NE(ready, nullptr);
  EXPECT_EQ(ready->name, "UpdateReady");
  EXPECT_EQ(ready->module_path, "velk_ithra_lib::updates");
  EXPECT_EQ(ready->doc,
            " A newer version found at this launch: installed for the next launch, or, where the app cannot\n"
            " replace itself, to download from the site.");
  EXPECT_EQ(ready->shape, NamedTypeDescription::Shape::record);
  ASSERT_EQ(ready->fields.size(), 2u);
  EXPECT_EQ(ready->fields[0].name, "version");
  EXPECT_EQ(spell(ready->fields[0].type), "std::string");
  EXPECT_EQ(ready->fields[1].name, "installed");
  EXPECT_EQ(spell(ready->fields[1].type), "bool");
  for (const auto& f : ready->fields) {
    EXPECT_FALSE(f.optional);
    EXPECT_TRUE(f.doc.empty());
    // The camelCase rule must leave the wire keys as they are.
    EXPECT_EQ(camel_case(f.name), f.name);
  }
  // The rule is set for both directions. It changes nothing for "version" and "installed", which
  // are single lower-case words.
  EXPECT_EQ(ready->rename_serialize, RenameRule::camel_case);
  EXPECT_EQ(ready->rename_deserialize, RenameRule::camel_case);
  EXPECT_TRUE(ready->generics.empty());
}

TEST(CommandSpecs, TheOneEventIsUpdateReady) {
  auto events = event_specs();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "update-ready");
  TypeCollection types;
  // describe enters the payload's type into the collection it is given, and the identity it
  // returns is the key to find that type again.
  auto described = events[0].describe(types);
  EXPECT_EQ(described.identity, "velk_ithra_lib::updates::UpdateReady");
  EXPECT_EQ(spell(described.payload), "velk_ithra_lib::updates::UpdateReady");
  ASSERT_NE(types.find(described.identity), nullptr);
  EXPECT_EQ(types.find(described.identity)->identity, described.identity);
  // camel_case lowers the leading capital, which gives a different spelling from the event's own
  // name, "update-ready".
  EXPECT_EQ(camel_case(types.find(described.identity)->name), "updateReady");
}

TEST(UpdateReadyJson, CompactFormWithVersionFirst) {
  struct Case {
    updates::UpdateReady ready;
    std::string json;
  };
  const std::vector<Case> cases = {
      {{"2.8.0", true}, R"({"version":"2.8.0","installed":true})"},
      {{"2.8.0-beta.1", false}, R"({"version":"2.8.0-beta.1","installed":false})"},
      {{"", false}, R"({"version":"","installed":false})"},
      {{"a\"b\\c\nd", true}, R"({"version":"a\"b\\c\nd","installed":true})"},
      {{"\xff", true}, "{\"version\":\"\xef\xbf\xbd\",\"installed\":true}"},  // not UTF-8: replaced, no throw
  };
  for (const auto& c : cases) {
    EXPECT_EQ(updates::write_update_ready(c.ready), c.json);
    // The second overload appends to the caller's string; the prefix shows that what was already
    // there is kept.
    std::string out = "prefix:";
    updates::write_update_ready(c.ready, out);
    EXPECT_EQ(out, "prefix:" + c.json);
  }
}

}  // namespace
}  // namespace velk_ithra_lib
