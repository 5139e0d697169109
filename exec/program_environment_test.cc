// Tests for the rules a new program's environment is fitted to.
#include "exec/program_environment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(ProgramEnvironment, LaunchVariableNames) {
  struct NameCase {
    const char* name;
    bool launch;
  };
  const NameCase cases[] = {
      {"PATH", true},
      {"ld_library_path", true},
      {"Ifs", true},
      {"SHELLOPTS", true},
      {"PERLLIB", true},
      {"PERL5LIB", true},
      {"perl5opt", true},
      {"PERL_HASH_SEED", true},
      {"PERL_USE_UNSAFE_INC", true},
      {"PERLIO_DEBUG", true},
      {"PERLDB_OPTS", true},
      {"PERL_LWP_SSL_VERIFY_HOSTNAME", true},
      {"GLIBC_TUNABLES", true},
      {"MALLOC_TOP_PAD_", true},
      {"malloc_arena_max", true},
      {"TZ", true},
      {"lang", true},
      {"LANGUAGE", true},
      {"LC_ALL", true},
      {"LC_TIME", true},
      {"lc_telephone", true},
      {"http_proxy", true},
      {"HTTPS_PROXY", true},
      {"All_Proxy", true},
      {"CGI_HTTP_PROXY", true},
      {"no_proxy", true},
      {"OPENSSL_CONF", true},
      {"OPENSSL_ENGINES", true},
      {"OPENSSL_MODULES", true},
      {"SSL_CERT_FILE", true},
      {"ssl_cert_dir", true},
      {"BASH_FUNC_x%%", true},
      {"PATHS", false},
      {"HTTP_PATH", false},
      {"PERL", false},
      {"TZX", false},
      {"LANGS", false},
      {"LC_OTHER", false},
      {"PROXY", false},
      {"HTTP_PROXYX", false},
      {"MALLOC", false},
      {"OPENSSL_CONFIG", false},
      {"SERVER_SOFTWARE", false},
      {"_PROXYX", false},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isLaunchVariable(c.name), c.launch);
  }
}

namespace {

// Fits entries named by their rank letter and size ("R7" is a request entry of 7 bytes; L, S, O,
// R for launch, site, outside, request) and yields what is kept, as the same words.
std::string fitted(const std::vector<std::string>& words, std::size_t budget) {
  std::vector<std::string> texts;
  std::vector<EnvironmentEntry> entries;
  texts.reserve(words.size());
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::size_t size = std::stoul(words[i].substr(1));
    std::string text = words[i] + "_" + std::to_string(i) + "=";
    text.resize(size, 'v');
    texts.push_back(text);
  }
  for (std::size_t i = 0; i < words.size(); ++i) {
    EntryRank rank = EntryRank::Outside;
    switch (words[i][0]) {
      case 'L':
        rank = EntryRank::Launch;
        break;
      case 'S':
        rank = EntryRank::Site;
        break;
      case 'R':
        rank = EntryRank::Request;
        break;
    }
    entries.push_back({texts[i].c_str(), texts[i].size(), rank});
  }
  std::string kept;
  for (const char* text : fitEnvironment(entries, budget)) {
    std::string entry(text);
    if (!kept.empty()) kept += " ";
    kept += entry.substr(0, entry.find('_'));
  }
  return kept;
}

}  // namespace

TEST(ProgramEnvironment, EnvironmentFitsWhatTheSystemCanPass) {
  // Each entry costs its bytes, a zero byte and a pointer: an entry of 31 bytes costs 40.
  struct FitCase {
    std::vector<std::string> entries;
    std::size_t budget;
    std::string kept;
  };
  const FitCase cases[] = {
      {{"O31", "S31", "R31"}, 120, "O31 S31 R31"},
      {{"O31", "S31", "R31"}, 119, "O31 S31"},
      // The request's entries go first, longest first, whatever their place.
      {{"R31", "L31", "R63", "O31", "R15"}, 160, "R31 L31 O31 R15"},
      {{"R31", "L31", "R63", "O31", "R15"}, 104, "L31 O31 R15"},
      {{"R31", "L31", "R63", "O31", "R15"}, 103, "L31 O31"},
      // Then the other outside entries, then the site's, and the launch values last.
      {{"L31", "S31", "O31", "R31", "O63"}, 120, "L31 S31 O31"},
      {{"L31", "S31", "O31", "R31", "O63"}, 80, "L31 S31"},
      {{"L31", "S31", "O31", "R31", "O63"}, 40, "L31"},
      {{"L63", "L31", "S31"}, 40, "L31"},
      // Of entries of one length, the earliest go first.
      {{"R31", "R31", "R31"}, 80, "R31 R31"},
      // An entry of 128 KiB and more cannot be passed at all, whatever the budget.
      {{"L131071", "O131072", "S10"}, 1 << 20, "L131071 S10"},
  };
  for (const FitCase& c : cases) {
    std::string words;
    for (const std::string& w : c.entries) words += w + " ";
    SCOPED_TRACE(words + "budget " + std::to_string(c.budget));
    EXPECT_EQ(fitted(c.entries, c.budget), c.kept);
  }
  // The entry that survives a tie is the last one: check which by its index.
  std::vector<std::string> texts = {"A=1111", "B=2222", "C=3333"};
  std::vector<EnvironmentEntry> same;
  for (const std::string& t : texts) same.push_back({t.c_str(), t.size(), EntryRank::Request});
  std::vector<const char*> kept = fitEnvironment(same, 2 * (6 + 1 + sizeof(char*)));
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_STREQ(kept[0], "B=2222");
  EXPECT_STREQ(kept[1], "C=3333");
}

TEST(ProgramEnvironment, BudgetIsHalfTheArgumentSpaceAtMostOneMebibyte) {
  // sysconf(_SC_ARG_MAX) is a quarter of the stack limit, at least 128 KiB.
  EXPECT_EQ(environmentBudget(2 * 1024 * 1024), 1024u * 1024u);  // the usual 8 MiB stack
  EXPECT_EQ(environmentBudget(8 * 1024 * 1024), 1024u * 1024u);
  EXPECT_EQ(environmentBudget(256 * 1024), 128u * 1024u);  // ulimit -s 1024
  EXPECT_EQ(environmentBudget(128 * 1024), 64u * 1024u);
  EXPECT_EQ(environmentBudget(-1), 1024u * 1024u);  // no limit known
}
