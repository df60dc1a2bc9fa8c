/*
 * Builds the typed descriptions of the commands and the event. The type helpers return small
 * references by value, while the full description of a named type goes into the caller's
 * TypeCollection the first time it is asked for. command_specs() runs each table row's signature
 * function against that collection. A reference carries only a path, so it has to be looked up in
 * the collection it was made with.
 */
#include "shell/command_specs.hpp"

#include <cctype>

#include "platform/base/text.hpp"
#include "shell/command_table.hpp"

namespace velk_ithra_lib {
namespace {

using Kind = TypeDescription::Kind;
using Shape = NamedTypeDescription::Shape;

NamedTypeDescription builtin(std::string name, std::string module_path, std::vector<std::string> generics) {
  NamedTypeDescription d;
  // Composed before the two parts are moved from: "expected" in "std" gives "std::expected".
  d.full_path = module_path + "::" + name;
  d.identity = d.full_path;
  d.name = std::move(name);
  d.module_path = std::move(module_path);
  d.generics = std::move(generics);
  d.shape = Shape::builtin;
  return d;
}

}  // namespace

const NamedTypeDescription* TypeCollection::find(std::string_view full_path) const {
  auto it = entries_.find(full_path);
  return it == entries_.end() ? nullptr : &it->second;
}

TypeDescription string_type(TypeCollection& types) {
  return types.reference("std::string", [] { return builtin("string", "std", {}); });
}

TypeDescription result_of(TypeCollection& types, TypeDescription ok) {
  // One generic entry serves every result type, and the concrete types travel in the reference: a
  // unit result becomes "std::expected" with the arguments unit and "std::string".
  auto error = string_type(types);
  return types.reference("std::expected",
                         [] {
                           return builtin("expected", "std", {"T", "E"});
                         },
                         {std::move(ok), std::move(error)});
}

TypeDescription optional_of(TypeDescription inner) {
  return {Kind::optional, {}, {std::move(inner)}};
}

TypeDescription unit_type() {
  return {Kind::unit, {}, {}};
}

TypeDescription f64_type() {
  return {Kind::f64, {}, {}};
}

TypeDescription json_type(TypeCollection& types) {
  // Described by the path the page's bindings know it by; the C++ type is store::Json.
  return types.reference("velk_ithra_lib::settings::Json", [] {
    NamedTypeDescription d;
    d.name = "Json";
    d.module_path = "velk_ithra_lib::settings";
    d.full_path = "velk_ithra_lib::settings::Json";
    d.identity = d.full_path;
    d.doc = " A JSON document that the frontend validates; this side only stores it.";
    d.shape = Shape::transparent;
    d.fields.push_back({"", {Kind::any, {}, {}}, false, ""});
    return d;
  });
}

TypeDescription update_ready_type(TypeCollection& types) {
  // The callback enters the string type into the same map while it runs. That works because
  // reference() inserts this entry only after the callback has returned.
  return types.reference("velk_ithra_lib::updates::UpdateReady", [&types] {
    NamedTypeDescription d;
    d.name = "UpdateReady";
    d.module_path = "velk_ithra_lib::updates";
    d.full_path = "velk_ithra_lib::updates::UpdateReady";
    d.identity = d.full_path;
    d.doc =
        " A newer version found at this launch: installed for the next launch, or, where the app cannot\n"
        " replace itself, to download from the site.";
    d.shape = Shape::record;
    d.fields.push_back({"version", string_type(types), false, ""});
    d.fields.push_back({"installed", {Kind::boolean, {}, {}}, false, ""});
    d.rename_serialize = RenameRule::camel_case;
    d.rename_deserialize = RenameRule::camel_case;
    return d;
  });
}

std::vector<CommandDescription> command_specs(TypeCollection& types) {
  std::vector<CommandDescription> specs;
  for (const auto& command : command_table()) {
    auto signature = command.signature(types);
    specs.push_back({std::string(command.name), std::move(signature.arguments), std::move(signature.result),
                     command.asynchronous(), std::string(command.doc), std::nullopt});
  }
  return specs;
}

EventDescription describe_update_ready(TypeCollection& types) {
  auto payload = update_ready_type(types);
  // The path doubles as the identity because update_ready_type() sets both to the same text.
  // Mounting and emitting both get their registry key from here, so they agree.
  return {payload.path, payload};
}

std::vector<EventSpec> event_specs() {
  return {{kebab_case("UpdateReady"), &describe_update_ready}};
}

std::string camel_case(std::string_view name) {
  std::string out;
  bool upper_next = false;
  for (char c : name) {
    if (c == '_') {
      // Leading underscores set no flag and vanish, and a run of them counts as one. In copy_text
      // the underscore raises the flag and the next letter becomes T, giving copyText.
      upper_next = !out.empty();
      continue;
    }
    // toupper and isupper are undefined for negative values, which a plain char can hold.
    auto u = static_cast<unsigned char>(c);
    if (out.empty())
      out += platform::base::ascii_lower(c);
    else
      out += upper_next ? static_cast<char>(std::toupper(u)) : c;
    upper_next = false;
  }
  return out;
}

std::string kebab_case(std::string_view pascal) {
  std::string out;
  for (char c : pascal) {
    auto u = static_cast<unsigned char>(c);
    if (std::isupper(u)) {
      // Each capital but one that opens the result gets a hyphen, so a run of capitals is split
      // up: URLOpen becomes u-r-l-open.
      if (!out.empty()) out += '-';
      out += platform::base::ascii_lower(c);
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace velk_ithra_lib
