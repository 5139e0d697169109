// The environment a request's scripts are started with: the variable store as it stands, with the
// launch variables held at the values they had before the request's parameters, fitted to what
// the system lets a new program have.
#ifndef QUILLMERE_STORE_SCRIPT_ENVIRONMENT_H_
#define QUILLMERE_STORE_SCRIPT_ENVIRONMENT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "store/variable_store.h"

// The launch variables' values as the request recorded them, and the last environment made from
// them, which a page's regions reuse while the variables stay as they were, so that each variable
// costs once per request and not once per region. The request owns it.
struct LaunchEnvironment {
  bool recorded = false;             // false: the store's own values are used
  std::vector<std::string> entries;  // NAME=VALUE of every launch variable, as recorded

  // The last environment handed out, and what it was made from.
  bool fittedValid = false;
  std::uint64_t fittedGeneration = 0;
  std::vector<StoredEntry> fittedFrom;
  std::vector<const char*> fitted;
};

// The launch variables (isLaunchVariable) as they stand now. The main flow records them once,
// after the configuration file and before the request's parameters.
LaunchEnvironment recordLaunchEnvironment();

// The environment a script command started now is given: the store's entries but its launch
// variables, then the recorded launch values, fitted by fitEnvironment to environmentBudget. The
// texts belong to the store and to `launch`: valid until the next assignment.
std::vector<const char*> scriptEnvironment(LaunchEnvironment& launch);

#endif  // QUILLMERE_STORE_SCRIPT_ENVIRONMENT_H_
