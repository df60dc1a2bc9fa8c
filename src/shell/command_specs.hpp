#pragma once
// The command set and its one event as typed data. tools/bindings generates the page's binding module from
// these descriptions at build time; at run time only the event's description is read (it keys the typed-event
// registry).
// A description routes nothing: it is read from the command's row in the command table
// (shell/command_table.hpp), whose handler is what the dispatcher runs. `asynchronous` is not set by hand but
// reports that handler's kind (a runtime task); start-up takes the same mark from the table for the bridge,
// which decodes such a command on a line of its own and has the page post it to the "ipc:" scheme.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk_ithra_lib {

// A type as it crosses the bridge. Named types (records, the string and result types) are held once in the
// type collection and referred to here by their full path.
struct TypeDescription {
  enum class Kind {
    f64,       // number
    boolean,   // true or false
    unit,      // null
    any,       // a JSON value of any shape, left untyped
    optional,  // arguments[0] or null
    named,     // the collection's entry `path`, with `arguments` for its generic parameters
  };
  Kind kind = Kind::unit;
  std::string path;
  std::vector<TypeDescription> arguments;

  friend bool operator==(const TypeDescription&, const TypeDescription&) = default;
};

struct FieldDescription {
  std::string name;  // empty for the one field of a transparent wrapper
  TypeDescription type;
  bool optional = false;
  std::string doc;
};

enum class RenameRule { none, camel_case };

struct NamedTypeDescription {
  enum class Shape {
    builtin,      // the string and result types: generators map them to the language's own
    record,       // named fields
    transparent,  // serialises as its one unnamed field
  };
  std::string name;
  std::string module_path;
  std::string full_path;
  std::string doc;
  std::vector<std::string> generics;
  Shape shape = Shape::builtin;
  std::vector<FieldDescription> fields;
  RenameRule rename_serialize = RenameRule::none;
  RenameRule rename_deserialize = RenameRule::none;
  std::string identity;  // what the typed-event registry knows the type by
};

// Every named type that a description uses, entered the first time and referred to afterwards.
class TypeCollection {
 public:
  // Enters `describe()` under `full_path` unless present, and returns a reference to the entry.
  template <class Describe>
  TypeDescription reference(const std::string& full_path, Describe&& describe,
                            std::vector<TypeDescription> arguments = {}) {
    if (!entries_.contains(full_path)) entries_.emplace(full_path, describe());
    return {TypeDescription::Kind::named, full_path, std::move(arguments)};
  }
  const NamedTypeDescription* find(std::string_view full_path) const;
  // Ordered by full path.
  const std::map<std::string, NamedTypeDescription, std::less<>>& entries() const { return entries_; }

 private:
  std::map<std::string, NamedTypeDescription, std::less<>> entries_;
};

struct ArgumentDescription {
  std::string name;
  TypeDescription type;
};

struct CommandDescription {
  std::string name;
  std::vector<ArgumentDescription> arguments;  // only what the page passes
  TypeDescription result;
  bool asynchronous = false;
  std::string doc;  // empty when the command has none
  std::optional<std::string> deprecation;
};

// The twelve commands in declaration order; enters every named type they use into `types`.
std::vector<CommandDescription> command_specs(TypeCollection& types);

// What the commands' arguments and results are made of. Each named type is entered into `types` on first use.
TypeDescription string_type(TypeCollection& types);
TypeDescription json_type(TypeCollection& types);
TypeDescription update_ready_type(TypeCollection& types);
TypeDescription result_of(TypeCollection& types, TypeDescription ok);  // fails with a string
TypeDescription optional_of(TypeDescription inner);
TypeDescription unit_type();
TypeDescription f64_type();

struct EventDescription {
  std::string identity;
  TypeDescription payload;
};

// Enters `UpdateReady` into `types` and returns its identity with a reference to it.
EventDescription describe_update_ready(TypeCollection& types);

struct EventSpec {
  std::string name;
  EventDescription (*describe)(TypeCollection&);
};

// The whole event list: "update-ready".
std::vector<EventSpec> event_specs();

// Naming rules shared by the generated bindings: copy_text -> copyText; UpdateReady -> update-ready for the
// event and updateReady for its binding.
std::string camel_case(std::string_view snake_or_pascal);
std::string kebab_case(std::string_view pascal);

}  // namespace velk_ithra_lib
