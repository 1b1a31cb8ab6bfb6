#pragma once
// Command-line flags with the usual single-dash syntax: "-name value", "-name=value",
// "--name" alike; a bool flag alone means true ("-b=false" turns it off); "--" ends the
// flags, and so does the first argument that is not a flag. "-h" and "-help" ask for the
// list of flags.
//
// The list of flags (`usage`) and the error texts read as users of such programs know
// them: "flag provided but not defined: -x", "invalid value \"abc\" for flag -port:
// parse error", "flag needs an argument: -nick", "bad flag syntax: ---x".

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quorvane::app {

class FlagSet {
 public:
  explicit FlagSet(std::string programName) : program_(std::move(programName)) {}

  /// Each call registers a flag; the returned pointer stays valid as long as the set.
  bool* Bool(const std::string& name, bool def, const std::string& usage);
  std::int64_t* Int(const std::string& name, std::int64_t def, const std::string& usage);
  std::string* String(const std::string& name, const std::string& def, const std::string& usage);

  enum class Outcome { Parsed, Help, Error };
  struct Result {
    Outcome outcome = Outcome::Parsed;
    /// For Error: the error line. For Help and Error the caller prints `usage()` too.
    std::string error;
  };
  /// Parses `args` (the program name not included).
  Result parse(const std::vector<std::string>& args);

  /// "Usage of <program>:" followed by one entry per flag in name order.
  [[nodiscard]] std::string usage() const;
  /// Arguments left after the flags.
  [[nodiscard]] const std::vector<std::string>& rest() const { return rest_; }

 private:
  enum class Kind { Bool, Int, String };
  struct Flag {
    Kind kind;
    std::string usage;
    std::string defText;
    bool boolValue = false;
    std::int64_t intValue = 0;
    std::string stringValue{};
  };
  bool set(Flag& f, const std::string& value);

  std::string program_;
  std::map<std::string, std::unique_ptr<Flag>> flags_;
  std::vector<std::string> rest_;
};

}  // namespace quorvane::app
