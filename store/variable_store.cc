// The variable store over the process environment.
#include "store/variable_store.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>

#include "common/text.h"

extern char** environ;

namespace {

// Hashing and comparing names without regard to letter case, so that a table keyed by upper-cased
// names can be searched with a name as written, without making its upper-cased copy.
struct UpcasedHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const {
    std::uint64_t hash = 14695981039346656037u;  // FNV-1a
    for (char c : name) {
      hash ^= upcaseByte(static_cast<unsigned char>(c));
      hash *= 1099511628211u;
    }
    return static_cast<std::size_t>(hash);
  }
};

struct UpcasedEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (upcaseByte(static_cast<unsigned char>(a[i])) !=
          upcaseByte(static_cast<unsigned char>(b[i]))) {
        return false;
      }
    }
    return true;
  }
};

template <typename Value>
using NameTable = std::unordered_map<std::string, Value, UpcasedHash, UpcasedEqual>;

// Upper-cased name -> who gave the current value. Only variables the store assigned are listed.
NameTable<VariableOrigin>& origins() {
  static NameTable<VariableOrigin> table;
  return table;
}

std::string upcased(std::string_view name) {
  std::string key(name);
  upcaseInPlace(key);
  return key;
}

// Whether `name` can name an environment entry at all: an entry's name ends at its first "=", and
// the entry at its zero byte.
bool isEntryName(std::string_view name) {
  return name.find('=') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// Whether environment entry `entry` has the name `name` (an isEntryName) without regard to letter
// case. Looks at no more than the name's length and one byte: the value, which may be long, is
// never read.
bool entryHasName(const char* entry, std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (upcaseByte(static_cast<unsigned char>(entry[i])) !=
        upcaseByte(static_cast<unsigned char>(name[i]))) {
      return false;
    }
  }
  return entry[name.size()] == '=';
}

// The name part of an environment entry: the text before its first "=".
std::string_view entryName(const char* entry) {
  const char* equals = std::strchr(entry, '=');
  return equals == nullptr ? std::string_view(entry) : std::string_view(entry, equals - entry);
}

// The environment as the store keeps it: an array of its own that `environ` points at, with an
// index from upper-cased names to the slots that hold them, so that an assignment or a lookup
// costs the same however many variables there are (a request may bring a hundred thousand). The
// C library's setenv looks through every entry on each call.
struct Environment {
  std::vector<char*> table;                    // the entries, then nullptr
  std::vector<std::unique_ptr<char[]>> owned;  // by slot: the entry text the store made, if any
  NameTable<std::vector<std::size_t>> slots;   // upper-cased name -> slots
  std::uint64_t generation = 0;                // counts the changes made or taken in
};

// Never destroyed: `environ` points into it until the process ends.
Environment& environment() {
  static Environment* state = new Environment;
  return *state;
}

// Whether `environ` is still the store's array as the store left it. Code outside the store that
// adds an entry (setenv, putenv) makes the C library move `environ` to an array of its own, and
// one that removes an entry shifts the entries after it down.
bool inStep(const Environment& state) {
  const std::vector<char*>& table = state.table;
  return !table.empty() && environ == table.data() && table.back() == nullptr &&
         (table.size() == 1 || table[table.size() - 2] != nullptr);
}

// Takes the entries `environ` holds now, in order, into the store's array and points `environ` at
// it. Texts the store made and still finds there stay its own.
void adopt(Environment& state) {
  std::unordered_map<const char*, std::size_t> ownedAt;
  for (std::size_t i = 0; i < state.owned.size(); ++i) {
    if (state.owned[i]) ownedAt[state.owned[i].get()] = i;
  }
  std::vector<char*> table;
  if (environ != nullptr) {
    for (char** entry = environ; *entry != nullptr; ++entry) table.push_back(*entry);
  }
  std::vector<std::unique_ptr<char[]>> owned(table.size());
  state.slots.clear();
  for (std::size_t i = 0; i < table.size(); ++i) {
    auto found = ownedAt.find(table[i]);
    if (found != ownedAt.end()) owned[i] = std::move(state.owned[found->second]);
    state.slots[upcased(entryName(table[i]))].push_back(i);
  }
  table.push_back(nullptr);
  state.table = std::move(table);
  state.owned = std::move(owned);
  environ = state.table.data();
  ++state.generation;
}

Environment& currentEnvironment() {
  Environment& state = environment();
  if (!inStep(state)) adopt(state);
  return state;
}

// The slots that hold an entry named `name` (an isEntryName) in any letter case, oldest first.
std::vector<std::size_t> slotsOf(Environment& state, std::string_view name) {
  std::vector<std::size_t> found;
  auto listed = state.slots.find(name);
  if (listed == state.slots.end()) return found;
  for (std::size_t slot : listed->second) {
    if (entryHasName(state.table[slot], name)) found.push_back(slot);
  }
  return found;
}

// Removes the entry in `slot`; the last entry moves into its place.
void removeSlot(Environment& state, std::size_t slot) {
  std::vector<std::size_t>& mine = state.slots.find(entryName(state.table[slot]))->second;
  mine.erase(std::find(mine.begin(), mine.end(), slot));
  const std::size_t last = state.table.size() - 2;
  if (slot != last) {
    std::vector<std::size_t>& moved = state.slots.find(entryName(state.table[last]))->second;
    *std::find(moved.begin(), moved.end(), last) = slot;
    state.table[slot] = state.table[last];
    state.owned[slot] = std::move(state.owned[last]);
  }
  state.table[last] = nullptr;
  state.table.pop_back();
  state.owned.pop_back();
}

}  // namespace

void setVariable(std::string_view name, std::string_view value, VariableOrigin origin) {
  name = textBeforeZero(name);
  value = textBeforeZero(value);
  // The entry text is name "=" value; only a name that holds "=" itself makes the variable's name
  // shorter and its value longer than given.
  std::string_view variableName = name;
  std::string_view newValue = value;
  std::string entry;
  if (const std::size_t equals = name.find('='); equals != std::string_view::npos) {
    entry.append(name).append("=").append(value);
    variableName = std::string_view(entry).substr(0, equals);
    newValue = std::string_view(entry).substr(equals + 1);
  }
  if (variableName.empty()) return;

  Environment& state = currentEnvironment();
  ++state.generation;
  std::vector<std::size_t> spellings = slotsOf(state, variableName);
  if (newValue.empty()) {
    // From the highest slot down, so that no slot still to be removed moves.
    std::sort(spellings.rbegin(), spellings.rend());
    for (std::size_t slot : spellings) removeSlot(state, slot);
    if (auto listed = state.slots.find(variableName);
        listed != state.slots.end() && listed->second.empty()) {
      state.slots.erase(listed);
    }
    environ = state.table.data();
    if (auto known = origins().find(variableName); known != origins().end()) {
      origins().erase(known);
    }
    return;
  }
  // Keep the spelling the environment already has, so that PATH assigned as "path" is still PATH
  // to the programs started later; drop any other spellings so that exactly one entry remains.
  const std::string_view keep =
      spellings.empty() ? variableName : entryName(state.table[spellings.front()]);
  const std::size_t size = keep.size() + 1 + newValue.size() + 1;
  std::unique_ptr<char[]> text(new char[size]);
  std::memcpy(text.get(), keep.data(), keep.size());
  text[keep.size()] = '=';
  std::memcpy(text.get() + keep.size() + 1, newValue.data(), newValue.size());
  text[size - 1] = '\0';
  if (spellings.empty()) {
    state.table.back() = text.get();
    state.table.push_back(nullptr);
    state.owned.push_back(std::move(text));
    auto listed = state.slots.find(variableName);
    if (listed == state.slots.end()) {
      listed = state.slots.emplace(upcased(variableName), std::vector<std::size_t>()).first;
    }
    listed->second.push_back(state.table.size() - 2);
  } else {
    std::sort(spellings.begin(), spellings.end());
    const std::size_t kept = spellings.front();
    for (std::size_t i = spellings.size() - 1; i > 0; --i) removeSlot(state, spellings[i]);
    state.table[kept] = text.get();
    state.owned[kept] = std::move(text);
  }
  environ = state.table.data();
  if (auto known = origins().find(variableName); known != origins().end()) {
    known->second = origin;
  } else {
    origins().emplace(upcased(variableName), origin);
  }
}

VariableLookup lookUpVariable(std::string_view name) {
  VariableLookup result;
  if (!isEntryName(name)) return result;
  Environment& state = currentEnvironment();
  auto listed = state.slots.find(name);
  if (listed == state.slots.end()) return result;
  const std::size_t kNone = state.table.size();
  std::size_t first = kNone;  // the lowest slot that holds the name
  for (std::size_t slot : listed->second) {
    if (slot < first && entryHasName(state.table[slot], name)) first = slot;
  }
  if (first == kNone) return result;
  result.value = state.table[first] + name.size() + 1;
  auto origin = origins().find(name);
  if (origin != origins().end()) result.origin = origin->second;
  return result;
}

const char* getVariable(std::string_view name) { return lookUpVariable(name).value; }

VariableOrigin variableOrigin(std::string_view name) { return lookUpVariable(name).origin; }

std::vector<std::string> environmentEntries() {
  std::vector<std::string> entries;
  if (environ == nullptr) return entries;
  for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

std::vector<StoredEntry> storedEntries() {
  std::vector<StoredEntry> entries;
  Environment& state = currentEnvironment();
  const NameTable<VariableOrigin>& known = origins();
  entries.reserve(state.table.size());
  for (char* text : state.table) {
    if (text == nullptr) break;
    StoredEntry entry;
    entry.text = text;
    if (!known.empty()) {
      auto origin = known.find(entryName(text));
      if (origin != known.end()) entry.origin = origin->second;
    }
    entries.push_back(entry);
  }
  return entries;
}

std::uint64_t environmentGeneration() { return currentEnvironment().generation; }

SavedVariables saveVariables() {
  SavedVariables saved;
  saved.entries = environmentEntries();
  for (const auto& [name, origin] : origins()) saved.origins.emplace_back(name, origin);
  return saved;
}

void restoreVariables(const SavedVariables& saved) {
  Environment& state = environment();
  // The entries that are already the saved ones, in their slots, stay as they are: a process that
  // serves requests one after another finds its starting entries there, followed by what the
  // request added.
  std::size_t kept = 0;
  if (inStep(state)) {
    const std::size_t held = state.table.size() - 1;
    while (kept < held && kept < saved.entries.size() &&
           std::strcmp(state.table[kept], saved.entries[kept].c_str()) == 0) {
      ++kept;
    }
    for (std::size_t slot = held; slot-- > kept;) {
      auto listed = state.slots.find(entryName(state.table[slot]));
      std::vector<std::size_t>& mine = listed->second;
      mine.erase(std::find(mine.begin(), mine.end(), slot));
      if (mine.empty()) state.slots.erase(listed);
    }
  } else {
    state.slots.clear();
  }
  state.table.resize(kept);
  state.owned.resize(kept);
  for (std::size_t i = kept; i < saved.entries.size(); ++i) {
    const std::string& entry = saved.entries[i];
    std::unique_ptr<char[]> text(new char[entry.size() + 1]);
    std::memcpy(text.get(), entry.c_str(), entry.size() + 1);
    const std::string_view name = entryName(text.get());
    auto listed = state.slots.find(name);
    if (listed == state.slots.end()) {
      listed = state.slots.emplace(upcased(name), std::vector<std::size_t>()).first;
    }
    listed->second.push_back(i);
    state.table.push_back(text.get());
    state.owned.push_back(std::move(text));
  }
  state.table.push_back(nullptr);
  environ = state.table.data();
  ++state.generation;
  NameTable<VariableOrigin>& known = origins();
  known.clear();
  for (const auto& [name, origin] : saved.origins) known[name] = origin;
}

std::string_view variableOriginName(VariableOrigin origin) {
  switch (origin) {
    case VariableOrigin::Outside:
      return "outside";
    case VariableOrigin::Site:
      return "site";
    case VariableOrigin::Request:
      return "request";
  }
  return "outside";
}
