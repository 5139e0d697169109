// The site checker's walk: configuration, settings, alias file, then every reachable template and
// include, opened through the program's own directory stack and file helpers.
#include "tools/check/site_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "common/text.h"
#include "driver/settings.h"
#include "exec/directory_stack.h"
#include "exec/file_stream.h"
#include "store/key_value_file.h"
#include "store/variable_store.h"
#include "template/processing_pass.h"
#include "tools/check/key_value_check.h"
#include "tools/check/template_check.h"

namespace {

constexpr const char* kConfigurationFile = "quillmere.cfg";
// The largest file the key/value reader and a pass read.
constexpr std::int64_t kMaxFileBytes = std::numeric_limits<std::int32_t>::max() - 1;

// What became of opening a file by name from the current directory.
enum class FileOutcome {
  Read,        // opened and read whole
  Missing,     // no such file
  NotRegular,  // a directory, a device, a pipe: the program opens only regular files
  Unreadable,  // there, but it cannot be opened or read
};

struct FileContent {
  FileOutcome outcome = FileOutcome::Missing;
  std::string bytes;
  std::string identity;  // device and inode, when read
};

// Reads `name` from the current directory as the program opens templates and key/value files.
FileContent readNamedFile(const std::string& name) {
  FileContent content;
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(name, error);
  if (!std::filesystem::exists(status)) return content;
  content.outcome = FileOutcome::NotRegular;
  if (!std::filesystem::is_regular_file(status)) return content;
  content.outcome = FileOutcome::Unreadable;
  FilePointer file = openFileForReading(name.c_str());
  if (!file) return content;
  std::unique_ptr<unsigned char[]> bytes;
  const std::int64_t size = readWholeFile(file.get(), bytes, kMaxFileBytes);
  if (size < 0) return content;
  struct stat info;
  if (fstat(fileno(file.get()), &info) != 0) return content;
  content.bytes.assign(reinterpret_cast<const char*>(bytes.get()), static_cast<std::size_t>(size));
  content.identity = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
  content.outcome = FileOutcome::Read;
  return content;
}

std::string_view outcomeText(FileOutcome outcome) {
  switch (outcome) {
    case FileOutcome::Read:
      return "is read";
    case FileOutcome::Missing:
      return "does not exist";
    case FileOutcome::NotRegular:
      return "is not a regular file";
    case FileOutcome::Unreadable:
      return "cannot be read";
  }
  return "cannot be read";
}

// Whether the working directory can be changed into `directory` (relative to the current one).
bool canEnter(const std::string& directory) {
  if (directory.empty()) return false;
  std::error_code error;
  return std::filesystem::is_directory(directory, error) && access(directory.c_str(), X_OK) == 0;
}

// One template or included file, read once, at a working directory.
struct FileNode {
  std::string displayName;
  TemplateFacts facts;
  std::int32_t shallowest = std::numeric_limits<std::int32_t>::max();  // least depth expanded
  bool onPath = false;  // being expanded: a file it reaches again closes a cycle
  // The node each of facts.includes opens, once expanded; -1 where the program opens nothing.
  std::vector<std::int64_t> includeNodes;
};

// A file opened as the program opens a template or an include: the directory entered, the file
// read there. The caller leaves the directory again with leaveOpenedFile.
struct OpenedFile {
  bool saved = false;            // enterFileDirectory saved a directory to go back to
  bool directoryEntered = true;  // false when the path's directory part could not be entered
  std::string directoryPart;     // the text before the path's last '/', when it has one
  std::string nameOpened;        // the last component, looked for in the directory
  std::string displayName;       // the file as a path from the site directory
  std::string where;             // the directory it was looked for in, from the site directory
  FileContent content;
};

struct Walk {
  std::string siteDirectory;
  std::vector<Finding>& findings;
  Settings settings;           // as a request has them
  DirectoryStack directories;  // the directories the walk entered, as a request's
  std::vector<std::string> fileOrder;
  std::vector<FileNode> nodes;
  std::vector<std::size_t> templates;            // the node of each reachable alias entry
  std::map<std::string, std::size_t> nodeByKey;  // directory + identity -> index
  std::vector<std::size_t> path;                 // the chain of files being expanded
  std::set<std::pair<std::string, std::pair<std::int32_t, std::int32_t>>> reportedTags;

  // `file` as the site's author names it: relative to the site directory.
  std::string fromSite(const std::filesystem::path& file) const {
    const std::filesystem::path relative = file.lexically_relative(siteDirectory);
    if (relative.empty()) return file.string();
    return relative.string();
  }

  void add(const std::string& file, Position position, Severity severity, std::string message) {
    findings.push_back({file, position.line, position.column, severity, std::move(message)});
  }
  // Reports a problem of one directive once, though its file may be expanded more than once.
  bool firstReport(const std::string& file, Position position) {
    return reportedTags.insert({file, {position.line, position.column}}).second;
  }
};

OpenedFile openAsProgramDoes(Walk& walk, const std::string& path) {
  OpenedFile opened;
  const std::size_t slash = path.rfind('/');
  if (slash != std::string::npos) {
    opened.directoryPart = path.substr(0, slash);
    opened.directoryEntered = canEnter(opened.directoryPart);
  }
  std::string text = path;
  std::string_view name = text;
  opened.saved = enterFileDirectory(walk.directories, name);
  opened.nameOpened = std::string(name);
  std::string directory;
  if (!readWorkingDirectory(directory)) directory = walk.siteDirectory;
  opened.where = walk.fromSite(directory);
  opened.displayName =
      opened.nameOpened.empty() ? path : walk.fromSite(std::filesystem::path(directory) / name);
  opened.content = readNamedFile(opened.nameOpened);
  if (opened.content.outcome == FileOutcome::Read) {
    opened.content.identity.insert(0, directory + "|");
  }
  return opened;
}

void leaveOpenedFile(Walk& walk, const OpenedFile& opened) {
  if (opened.saved) leaveFileDirectory(walk.directories);
}

// What the program makes of a path whose directory part cannot be entered, as a clause.
std::string directoryClause(const OpenedFile& opened) {
  return "its directory " + quotedText(opened.directoryPart) +
         " cannot be entered, so the program looks for " + quotedText(opened.nameOpened) + " in " +
         quotedText(opened.where) + " instead";
}

void expandNode(Walk& walk, std::size_t index, std::int32_t depth);

// The file an INCLUDE or an alias entry names, looked for from the current directory. `subject`
// opens the message ("INCLUDE target \"x\"", "template \"x\" of entry point \"y\""), `consequence`
// ends it for a file that cannot be opened. Expands the file at `depth` when it is read, and yields
// its node; -1 when it is not read.
std::int64_t followFile(Walk& walk, const std::string& file, Position position,
                        const std::string& path, const std::string& subject,
                        const std::string& consequence, std::int32_t depth) {
  OpenedFile opened = openAsProgramDoes(walk, path);
  const bool first = walk.firstReport(file, position);
  if (opened.content.outcome != FileOutcome::Read) {
    if (first) {
      std::string message = subject + " " + std::string(outcomeText(opened.content.outcome));
      if (!opened.directoryEntered) {
        message += " (" + directoryClause(opened) + ")";
      } else if (opened.content.outcome == FileOutcome::Missing) {
        message += " in " + quotedText(opened.where);
      }
      walk.add(file, position, Severity::Error, message + ": " + consequence);
    }
    leaveOpenedFile(walk, opened);
    return -1;
  }
  if (!opened.directoryEntered && first) {
    walk.add(
        file, position, Severity::Error,
        subject + ": " + directoryClause(opened) + ", and opens " + quotedText(opened.displayName));
  }

  auto [found, inserted] = walk.nodeByKey.emplace(opened.content.identity, walk.nodes.size());
  const std::size_t index = found->second;
  if (inserted) {
    walk.nodes.push_back(
        {opened.displayName, {}, std::numeric_limits<std::int32_t>::max(), false, {}});
    walk.fileOrder.push_back(opened.displayName);
    walk.nodes[index].facts = checkTemplateDocument(opened.content.bytes, opened.displayName,
                                                    walk.findings, walk.settings.defaultLanguage);
  }
  if (walk.nodes[index].onPath) {
    if (first) {
      std::string chain;
      auto start = std::find(walk.path.begin(), walk.path.end(), index);
      for (auto it = start; it != walk.path.end(); ++it) {
        chain += walk.nodes[*it].displayName + " -> ";
      }
      chain += walk.nodes[index].displayName;
      walk.add(file, position, Severity::Error,
               subject + " closes an include cycle (" + chain + "): the program nests it " +
                   std::to_string(kMaxIncludeDepth) +
                   " levels deep and then leaves the tag in the page");
    }
  } else if (depth < walk.nodes[index].shallowest) {
    expandNode(walk, index, depth);
  }
  leaveOpenedFile(walk, opened);
  return static_cast<std::int64_t>(index);
}

// Follows the includes of a file read at `depth` (0 for a template), from its own directory, which
// is the current one.
void expandNode(Walk& walk, std::size_t index, std::int32_t depth) {
  walk.nodes[index].shallowest = depth;
  walk.nodes[index].onPath = true;
  walk.path.push_back(index);
  // Expanding a child may grow the node list; take the directives by value.
  const std::vector<NamedDirective> includes = walk.nodes[index].facts.includes;
  const std::string file = walk.nodes[index].displayName;
  std::vector<std::int64_t> opened(includes.size(), -1);
  for (std::size_t i = 0; i < includes.size(); ++i) {
    const NamedDirective& include = includes[i];
    const std::string subject = "INCLUDE target " + quotedText(include.name);
    if (depth >= kMaxIncludeDepth) {
      if (walk.firstReport(file, include.position)) {
        walk.add(file, include.position, Severity::Error,
                 subject + " lies more than " + std::to_string(kMaxIncludeDepth) +
                     " includes below its template: the program leaves the tag in the page");
      }
      continue;
    }
    opened[i] = followFile(walk, file, include.position, include.name, subject,
                           "the tag is left in the page as it stands", depth + 1);
  }
  walk.nodes[index].includeNodes = std::move(opened);
  walk.path.pop_back();
  walk.nodes[index].onPath = false;
}

// Reads a key/value file from the site directory into `content`, reduced as the reader reduces it;
// false, with `outcome` saying why, when it is not read.
bool readKeyValueSource(Walk& walk, const std::string& name, std::string& content,
                        FileOutcome& outcome) {
  FileContent file = readNamedFile(name);
  outcome = file.outcome;
  if (file.outcome == FileOutcome::Read) {
    content = readableKeyValueContent(std::move(file.bytes), name, walk.findings);
    return true;
  }
  return false;
}

// The variables of the CGI standard and those that lighttpd, Apache httpd and nginx + fcgiwrap all
// pass, some only for a request that has what they describe (a body, a user, a path after the
// script's): a DISPLAY of one needs no note. So does every HTTP_ name, a request header.
constexpr const char* kRequestVariables[] = {
    "AUTH_TYPE",      "CONTENT_LENGTH", "CONTENT_TYPE",    "DOCUMENT_ROOT",   "GATEWAY_INTERFACE",
    "HTTPS",          "PATH_INFO",      "PATH_TRANSLATED", "QUERY_STRING",    "REMOTE_ADDR",
    "REMOTE_HOST",    "REMOTE_IDENT",   "REMOTE_PORT",     "REMOTE_USER",     "REQUEST_METHOD",
    "REQUEST_SCHEME", "REQUEST_URI",    "SCRIPT_FILENAME", "SCRIPT_NAME",     "SERVER_ADDR",
    "SERVER_NAME",    "SERVER_PORT",    "SERVER_PROTOCOL", "SERVER_SOFTWARE",
};
constexpr std::string_view kHeaderPrefix = "HTTP_";

// The number of single-byte edits (insert, delete, replace, swap two neighbours) that turn `a`
// into `b`, or `bound` + 1 when it takes more than `bound`.
std::size_t editDistance(std::string_view a, std::string_view b, std::size_t bound) {
  if ((a.size() > b.size() ? a.size() - b.size() : b.size() - a.size()) > bound) return bound + 1;
  // Three rows of the table: two rows back, the previous one and the current one.
  std::vector<std::size_t> before(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        current[j] = std::min(current[j], before[j - 2] + 1);
      }
    }
    std::swap(before, previous);
    std::swap(previous, current);
  }
  return std::min(previous[b.size()], bound + 1);
}

// The defined name closest to `upper` (upper-cased), when one lies within a slip of the keyboard:
// one edit for a name of up to five bytes, two for a longer one. Ties go to the first in order.
std::optional<std::string> nearestName(const std::string& upper,
                                       const std::set<std::string>& defined) {
  const std::size_t bound = upper.size() <= 5 ? 1 : 2;
  std::optional<std::string> nearest;
  std::size_t best = bound + 1;
  for (const std::string& name : defined) {
    const std::size_t distance = editDistance(upper, name, bound);
    if (distance < best && distance < name.size()) {
      best = distance;
      nearest = name;
    }
  }
  return nearest;
}

void checkDisplays(Walk& walk, const std::vector<std::string>& configured) {
  std::set<std::string> defined(configured.begin(), configured.end());
  defined.insert(std::begin(kRequestVariables), std::end(kRequestVariables));
  for (const FileNode& node : walk.nodes) {
    defined.insert(node.facts.assignedNames.begin(), node.facts.assignedNames.end());
  }
  for (const FileNode& node : walk.nodes) {
    for (const NamedDirective& display : node.facts.displays) {
      if (display.name.find('=') != std::string::npos) {
        walk.add(node.displayName, display.position, Severity::Error,
                 "DISPLAY of " + quotedText(display.name) +
                     ": a variable name holds no \"=\", so the tag is left in the page");
        continue;
      }
      std::string upper = display.name;
      upcaseInPlace(upper);
      if (defined.count(upper) != 0 || upper.rfind(kHeaderPrefix, 0) == 0) continue;
      std::string message = "nothing in the site defines " + quotedText(display.name) +
                            " (neither quillmere.cfg nor an ADD): the tag stays in the page "
                            "unless a request parameter or the web server gives it a value";
      if (const std::optional<std::string> nearest = nearestName(upper, defined)) {
        message += "; did you mean " + quotedText(*nearest) + "?";
      }
      walk.add(node.displayName, display.position, Severity::Note, message);
    }
  }
}

// Walks the directives of `index` and of the files it includes in the order a pass carries them
// out, from the template of one entry point, and warns of every DISPLAY in a style sheet or a
// browser's script of a variable that no ADD has set before it: a request parameter of that name
// replaces the configuration file's value and the web server's alike. `added` holds the names that
// ADDs have set so far. A file met again is skipped: the names set only grow, so it holds nothing
// new to report.
void walkRawTextDisplays(Walk& walk, std::size_t index, std::set<std::string>& added,
                         std::vector<bool>& visited,
                         std::set<std::pair<std::size_t, std::size_t>>& reported) {
  if (visited[index]) return;
  visited[index] = true;
  const FileNode& node = walk.nodes[index];
  for (const DirectiveStep& step : node.facts.steps) {
    switch (step.kind) {
      case StepKind::Add:
        added.insert(node.facts.adds[step.index]);
        break;
      case StepKind::Include:
        if (step.index < node.includeNodes.size() && node.includeNodes[step.index] >= 0) {
          walkRawTextDisplays(walk, static_cast<std::size_t>(node.includeNodes[step.index]), added,
                              visited, reported);
        }
        break;
      case StepKind::Display: {
        const NamedDirective& display = node.facts.displays[step.index];
        if (display.rawTextElement.empty()) break;
        std::string upper = display.name;
        upcaseInPlace(upper);
        if (added.count(upper) != 0 || !reported.insert({index, step.index}).second) break;
        const std::string element = "<" + std::string(display.rawTextElement) + ">";
        walk.add(node.displayName, display.position, Severity::Warning,
                 "DISPLAY of " + quotedText(display.name) + " inside " + element +
                     " text: a request parameter can replace any variable that no ADD has set "
                     "before this point, the configuration file's included, and HTML escaping "
                     "does not protect this place; set it with an ADD before the DISPLAY, or keep "
                     "it out of " +
                     element);
        break;
      }
    }
  }
}

void checkRawTextDisplays(Walk& walk) {
  std::set<std::pair<std::size_t, std::size_t>> reported;  // (node, display) warned of
  for (const std::size_t root : walk.templates) {
    std::set<std::string> added;
    std::vector<bool> visited(walk.nodes.size(), false);
    walkRawTextDisplays(walk, root, added, visited, reported);
  }
}

void checkScriptCommand(Walk& walk) {
  if (getVariable("SCRIPT_PERL") != nullptr) return;
  for (const FileNode& node : walk.nodes) {
    for (const Position& region : node.facts.perlRegions) {
      walk.add(node.displayName, region, Severity::Error,
               "this PERL region runs the command line \"" + walk.settings.scriptCommand +
                   "\", since nothing sets SCRIPT_PERL: nothing runs and the region leaves the "
                   "page; set it in quillmere.cfg, for example \"SCRIPT_PERL perl\"");
    }
  }
}

void sortFindings(std::vector<Finding>& findings, const std::vector<std::string>& fileOrder) {
  std::map<std::string, std::size_t> ranks;
  for (const std::string& file : fileOrder) ranks.emplace(file, ranks.size());
  auto rank = [&](const std::string& file) {
    auto found = ranks.find(file);
    return found == ranks.end() ? ranks.size() : found->second;
  };
  std::stable_sort(findings.begin(), findings.end(), [&](const Finding& a, const Finding& b) {
    const std::size_t rankA = rank(a.file);
    const std::size_t rankB = rank(b.file);
    if (rankA != rankB) return rankA < rankB;
    if (a.line != b.line) return a.line < b.line;
    return a.column < b.column;
  });
}

}  // namespace

SiteCheck checkSite() {
  SiteCheck check;
  Walk walk{{}, check.findings, {}, {}, {}, {}, {}, {}, {}, {}};
  if (!readWorkingDirectory(walk.siteDirectory)) {
    check.failure = "cannot read the working directory";
    return check;
  }

  walk.fileOrder.push_back(kConfigurationFile);
  std::string configuration;
  FileOutcome configurationOutcome = FileOutcome::Missing;
  std::vector<std::string> configured;
  if (readKeyValueSource(walk, kConfigurationFile, configuration, configurationOutcome)) {
    ++check.filesRead;
    checkConfigurationContent(configuration, kConfigurationFile, check.findings, configured);
  } else if (configurationOutcome != FileOutcome::Missing) {
    walk.add(kConfigurationFile, {0, 0}, Severity::Error,
             std::string(outcomeText(configurationOutcome)) +
                 ": the program assigns nothing from it and runs with the defaults");
  }

  // The settings as a request has them: the configuration over the inherited environment.
  applyConfigurationFile(kConfigurationFile);
  walk.settings = loadSettings();
  const std::string aliasFile = walk.settings.aliasFileName;
  walk.fileOrder.push_back(aliasFile);
  std::string aliases;
  FileOutcome aliasOutcome = FileOutcome::Missing;
  std::vector<AliasEntry> entries;
  if (aliasFile.empty()) {
    walk.add(kConfigurationFile, {0, 0}, Severity::Error,
             "USRFILE is empty, so no alias file is read: every request gets the \"invalid "
             "alias\" page");
  } else if (readKeyValueSource(walk, aliasFile, aliases, aliasOutcome)) {
    ++check.filesRead;
    entries = checkAliasContent(aliases, aliasFile, check.findings);
  } else if (aliasOutcome == FileOutcome::Missing && configurationOutcome == FileOutcome::Missing) {
    check.findings.clear();
    check.failure = "neither " + std::string(kConfigurationFile) + " nor the alias file " +
                    aliasFile + " is here: run the checker in a site's directory";
    return check;
  } else {
    walk.add(aliasFile, {0, 0}, Severity::Error,
             "the alias file " + std::string(outcomeText(aliasOutcome)) +
                 ": every request gets the \"invalid alias\" page");
  }

  for (const AliasEntry& entry : entries) {
    const std::int64_t node = followFile(walk, aliasFile, entry.position, entry.templatePath,
                                         "template " + quotedText(entry.templatePath) +
                                             " of entry point " + quotedText(entry.entryPoint),
                                         "a request for it gets the \"no input file\" page", 0);
    if (node >= 0) walk.templates.push_back(static_cast<std::size_t>(node));
  }
  check.filesRead += static_cast<std::int32_t>(walk.nodes.size());
  checkDisplays(walk, configured);
  checkRawTextDisplays(walk);
  checkScriptCommand(walk);
  sortFindings(check.findings, walk.fileOrder);
  check.ran = true;
  return check;
}

int checkExitStatus(const SiteCheck& check) {
  if (!check.ran) return 2;
  for (const Finding& finding : check.findings) {
    if (finding.severity == Severity::Error) return 1;
  }
  return 0;
}

std::string formatReport(const SiteCheck& check) {
  std::string out;
  std::int32_t counts[3] = {0, 0, 0};
  for (const Finding& finding : check.findings) {
    out += formatFinding(finding) + "\n";
    ++counts[static_cast<int>(finding.severity)];
  }
  const std::string files =
      " in " + std::to_string(check.filesRead) + (check.filesRead == 1 ? " file" : " files");
  if (check.findings.empty()) return out + "quillmere-check: no problems" + files + "\n";
  auto counted = [](std::int32_t count, const char* word) {
    return std::to_string(count) + " " + word + (count == 1 ? "" : "s");
  };
  return out + "quillmere-check: " + counted(counts[0], "error") + ", " +
         counted(counts[1], "warning") + ", " + counted(counts[2], "note") + files + "\n";
}
