// The variable store: the process environment itself, with names compared without regard to ASCII
// letter case. Every change is made in the environment, so child processes started afterwards see
// the variables as they stand. The store also remembers who gave each variable its current value.
#ifndef QUILLMERE_STORE_VARIABLE_STORE_H_
#define QUILLMERE_STORE_VARIABLE_STORE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Who gave a variable its current value. Site values come from the site's author (the configuration
// file, an ADD directive); outside values from the web server's environment or the request.
enum class VariableOrigin {
  Outside = 0,  // inherited from the environment the web server gave
  Site = 1,     // the configuration file or an ADD directive
  Request = 2,  // a request parameter
};

// Assigns or removes a variable. The entry text is `name` "=" `value`; the variable's name is the
// part before its first "=", its value everything after. An empty name changes nothing; an empty
// new value removes the variable. An existing variable whose name differs only in letter case is
// replaced under its existing spelling, and any further spellings of it are removed, so that the
// environment holds one entry. The store copies both texts. `origin` is recorded for the variable.
void setVariable(std::string_view name, std::string_view value,
                 VariableOrigin origin = VariableOrigin::Outside);

// The value of the variable whose name equals `name` without regard to letter case, or nullptr when
// there is none (an inherited variable may have an empty value, which is not nullptr). The text
// belongs to the store and stays valid until that variable is next assigned or removed.
const char* getVariable(std::string_view name);

// Who gave the variable its current value; Outside for a variable the store never assigned
// (inherited) and for one that does not exist.
VariableOrigin variableOrigin(std::string_view name);

// The origin as one lower-case word, for reports: "outside", "site" or "request".
std::string_view variableOriginName(VariableOrigin origin);

// A variable's value and who gave it, found in one lookup.
struct VariableLookup {
  const char* value = nullptr;  // as getVariable yields it; nullptr when there is no such variable
  VariableOrigin origin = VariableOrigin::Outside;  // as variableOrigin yields it
};

// getVariable and variableOrigin of `name` together, at the cost of one, allocating nothing. The
// value text stays valid as getVariable says.
VariableLookup lookUpVariable(std::string_view name);

// The environment as it stands, as NAME=VALUE entries in order: what a child process started now
// would be given.
std::vector<std::string> environmentEntries();

// One entry of the environment and who gave it.
struct StoredEntry {
  const char* text = nullptr;  // NAME=VALUE; belongs to the store, valid until the next assignment
  VariableOrigin origin = VariableOrigin::Outside;
};

// The environment's entries as they stand, in order, without copying their texts.
std::vector<StoredEntry> storedEntries();

// A number that changes with every assignment and removal the store makes, and whenever it takes
// in changes made outside it, so that a caller can tell that what it derived from storedEntries
// may no longer hold. (An entry replaced in place by setenv is not counted: compare the entries'
// texts as well to see that.)
std::uint64_t environmentGeneration();

// The environment and the origin records at one moment, as saveVariables takes them.
struct SavedVariables {
  std::vector<std::string> entries;  // NAME=VALUE, in the environment's order
  std::vector<std::pair<std::string, VariableOrigin>> origins;  // upper-cased name, as recorded
};

// Copies the environment's entries and the store's origin records as they stand.
SavedVariables saveVariables();

// Puts the environment and the origin records back to `saved`: afterwards the environment holds
// exactly its entries, in its order (what was assigned, removed or added since, by the store or
// by setenv and putenv, is gone or back), and each variable has the origin it had then. For a
// process that serves requests one after another, each from the same variables. Texts the store
// handed out before are no longer valid.
void restoreVariables(const SavedVariables& saved);

#endif  // QUILLMERE_STORE_VARIABLE_STORE_H_
