// The site checker's walk: configuration, settings, alias file, then every reachable template and
// include, opened through the program's own directory stack and file helpers.
#include "tools/check/site_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <map>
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
// ends it for a file that cannot be opened. Expands the file at `depth` when it is read.
void followFile(Walk& walk, const std::string& file, Position position, const std::string& path,
                const std::string& subject, const std::string& consequence, std::int32_t depth) {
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
    return;
  }
  if (!opened.directoryEntered && first) {
    walk.add(
        file, position, Severity::Error,
        subject + ": " + directoryClause(opened) + ", and opens " + quotedText(opened.displayName));
  }

  auto [found, inserted] = walk.nodeByKey.emplace(opened.content.identity, walk.nodes.size());
  const std::size_t index = found->second;
  if (inserted) {
    walk.nodes.push_back({opened.displayName, {}, std::numeric_limits<std::int32_t>::max(), false});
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
  for (const NamedDirective& include : includes) {
    const std::string subject = "INCLUDE target " + quotedText(include.name);
    if (depth >= kMaxIncludeDepth) {
      if (walk.firstReport(file, include.position)) {
        walk.add(file, include.position, Severity::Error,
                 subject + " lies more than " + std::to_string(kMaxIncludeDepth) +
                     " includes below its template: the program leaves the tag in the page");
      }
      continue;
    }
    followFile(walk, file, include.position, include.name, subject,
               "the tag is left in the page as it stands", depth + 1);
  }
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

// The variables every CGI request carries, whatever the web server: a DISPLAY of one needs no note.
constexpr const char* kRequestVariables[] = {
    "GATEWAY_INTERFACE", "QUERY_STRING", "REMOTE_ADDR",     "REQUEST_METHOD",  "SCRIPT_NAME",
    "SERVER_NAME",       "SERVER_PORT",  "SERVER_PROTOCOL", "SERVER_SOFTWARE",
};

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
      if (defined.count(upper) != 0) continue;
      walk.add(node.displayName, display.position, Severity::Note,
               "nothing in the site defines " + quotedText(display.name) +
                   " (neither quillmere.cfg nor an ADD): the tag stays in the page unless a "
                   "request parameter or the web server gives it a value");
    }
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
  Walk walk{{}, check.findings, {}, {}, {}, {}, {}, {}, {}};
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
    followFile(walk, aliasFile, entry.position, entry.templatePath,
               "template " + quotedText(entry.templatePath) + " of entry point " +
                   quotedText(entry.entryPoint),
               "a request for it gets the \"no input file\" page", 0);
  }
  check.filesRead += static_cast<std::int32_t>(walk.nodes.size());
  checkDisplays(walk, configured);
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
