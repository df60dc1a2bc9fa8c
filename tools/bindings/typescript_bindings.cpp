#include "tools/bindings/typescript_bindings.hpp"

#include <string_view>

#include "shell/command_specs.hpp"

namespace tools::bindings {
namespace {

using velk_ithra_lib::NamedTypeDescription;
using velk_ithra_lib::TypeCollection;
using velk_ithra_lib::TypeDescription;

std::string ts_type(const TypeCollection& types, const TypeDescription& t) {
  using Kind = TypeDescription::Kind;
  switch (t.kind) {
    case Kind::f64:
      return "number";
    case Kind::boolean:
      return "boolean";
    case Kind::unit:
      return "null";
    case Kind::any:
      return "unknown";
    case Kind::optional:
      return ts_type(types, t.arguments.at(0)) + " | null";
    case Kind::named:
      break;
  }
  if (t.path == "std::string") return "string";
  // A failed command rejects with its error text, so the promise carries the success type only.
  if (t.path == "std::expected") return ts_type(types, t.arguments.at(0));
  return types.find(t.path)->name;
}

// Doc texts start every line with a blank; a JSDoc block puts " * " before each line instead.
void write_doc(std::string& out, std::string_view doc, std::string_view indent) {
  if (doc.empty()) return;
  out += indent;
  out += "/**\n";
  while (true) {
    auto end = doc.find('\n');
    auto line = doc.substr(0, end);
    if (line.starts_with(' ')) line.remove_prefix(1);
    std::string text(line);
    for (std::size_t at = 0; (at = text.find("*/", at)) != std::string::npos; at += 3)
      text.replace(at, 2, "*\\/");
    out += indent;
    out += text.empty() ? " *" : " * " + text;
    out += '\n';
    if (end == std::string_view::npos) break;
    doc.remove_prefix(end + 1);
  }
  out += indent;
  out += " */\n";
}

std::string field_name(const NamedTypeDescription& d, const std::string& name) {
  return d.rename_serialize == velk_ithra_lib::RenameRule::camel_case ? velk_ithra_lib::camel_case(name)
                                                                      : name;
}

void write_type(std::string& out, const TypeCollection& types, const NamedTypeDescription& d) {
  write_doc(out, d.doc, "");
  out += "export type " + d.name + " = ";
  if (d.shape == NamedTypeDescription::Shape::transparent) {
    out += ts_type(types, d.fields.at(0).type) + ";\n\n";
    return;
  }
  out += "{\n";
  for (const auto& f : d.fields) {
    write_doc(out, f.doc, "  ");
    out += "  " + field_name(d, f.name) + (f.optional ? "?: " : ": ") + ts_type(types, f.type) + ";\n";
  }
  out += "};\n\n";
}

}  // namespace

std::string typescript_bindings() {
  TypeCollection types;
  auto commands = velk_ithra_lib::command_specs(types);
  struct Event {
    std::string name, binding, payload;
  };
  std::vector<Event> events;
  for (const auto& spec : velk_ithra_lib::event_specs()) {
    auto described = spec.describe(types);
    const auto& record = types.find(described.identity)->name;
    events.push_back({spec.name, velk_ithra_lib::camel_case(record), ts_type(types, described.payload)});
  }

  std::string out =
      "// Generated from the native command descriptions by tools/bindings; do not edit.\n"
      "// Regenerate with: cmake --build build --target bindings\n"
      "import { emit, emitTo, invoke, listen, once, type NativeEvent, type Unlisten } from \"./bridge\";\n\n";
  for (const auto& [path, d] : types.entries())
    if (d.shape != NamedTypeDescription::Shape::builtin) write_type(out, types, d);

  out += "export const nativeCommands = {\n";
  for (const auto& c : commands) {
    write_doc(out, c.doc, "  ");
    std::string params, args;
    for (const auto& a : c.arguments) {
      auto param = velk_ithra_lib::camel_case(a.name);
      if (!params.empty()) params += ", ", args += ", ";
      params += param + ": " + ts_type(types, a.type);
      args += param == a.name ? a.name : a.name + ": " + param;
    }
    out += "  " + velk_ithra_lib::camel_case(c.name) + "(" + params + "): Promise<" +
           ts_type(types, c.result) + "> {\n";
    out += "    return invoke(\"" + c.name + "\", {" + (args.empty() ? "" : " " + args + " ") + "});\n";
    out += "  },\n";
  }
  out += "} as const;\n\n";

  out += "export const nativeEvents = {\n";
  for (const auto& e : events) {
    auto handler = "handler: (event: NativeEvent<" + e.payload + ">) => void";
    auto name = "\"" + e.name + "\"";
    // The same three operations at two depths: for any source, and for the one window that forWindow names.
    auto operations = [&](std::string_view indent, std::string_view target) {
      std::string in(indent), to(target.empty() ? "" : ", " + std::string(target));
      out += in + "listen(" + handler + "): Promise<Unlisten> {\n";
      out += in + "  return listen(" + name + ", handler" + to + ");\n" + in + "},\n";
      out += in + "once(" + handler + "): Promise<Unlisten> {\n";
      out += in + "  return once(" + name + ", handler" + to + ");\n" + in + "},\n";
      out += in + "emit(payload: " + e.payload + "): Promise<void> {\n";
      out += in + (target.empty() ? "  return emit(" + name + ", payload);\n"
                                  : "  return emitTo(" + std::string(target) + ", " + name + ", payload);\n");
      out += in + "},\n";
    };
    out += "  " + e.binding + ": {\n";
    operations("    ", "");
    write_doc(out,
              " The same operations for the one window `label`: its listeners hear the events sent to every\n"
              " window or to that one, and emit sends to that window only.",
              "    ");
    out += "    forWindow(label: string) {\n      return {\n";
    operations("        ", "label");
    out += "      };\n    },\n";
    out += "  },\n";
  }
  out += "} as const;\n";
  return out;
}

}  // namespace tools::bindings
