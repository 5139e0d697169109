// Tests for loading the settings.
#include "driver/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "store/variable_store.h"
#include "tests/support/process_state.h"

namespace {

// Checks where each setting's text comes from: the variable if it exists, otherwise a default,
// with the response type taken only from the site's configuration. Each test clears the variables,
// sets some with setenv as inherited or with setVariable as the site's, and then calls
// loadSettings, which sees only what is set by that time.
void clearSettingVariables() {
  for (const char* name :
       {"DEFAULTSCRIPT", "CONTENT_TYPE", "USRFILE", "SCRIPT_PERL", "content_type"}) {
    // unsetenv matches letter case exactly, so the lower-case spelling that a test below sets is
    // listed as well.
    unsetenv(name);
  }
}

class LoadSettings : public ProcessStateTest {};

}  // namespace

TEST_F(LoadSettings, DefaultsWhenNothingIsDefined) {
  clearSettingVariables();
  const Settings s = loadSettings();
  EXPECT_EQ(s.defaultLanguage, "PERL");
  EXPECT_EQ(s.responseHeader, "content-type: text/html\n\n");
  EXPECT_EQ(s.aliasFileName, "quillmere.usr");
  EXPECT_EQ(s.scriptCommand, "SCRIPT_PERL");
}

TEST_F(LoadSettings, VariablesThatExistWinEvenWhenEmpty) {
  clearSettingVariables();
  setenv("defaultscript", "VBSCRIPT", 1);
  // Present but empty, so the default name must not step in.
  setenv("USRFILE", "", 1);
  setVariable("SCRIPT_PERL", "perl -w", VariableOrigin::Site);
  const Settings s = loadSettings();
  EXPECT_EQ(s.defaultLanguage, "VBSCRIPT");
  EXPECT_EQ(s.aliasFileName, "");
  EXPECT_EQ(s.scriptCommand, "perl -w");
}

TEST_F(LoadSettings, OnlyTheSiteChoosesTheResponseType) {
  struct Case {
    const char* inherited;   // nullptr: not inherited
    const char* configured;  // nullptr: the configuration gives none
    const char* header;
  } cases[] = {
      {nullptr, nullptr, "content-type: text/html\n\n"},
      {"application/x-www-form-urlencoded", nullptr, "content-type: text/html\n\n"},
      {"", nullptr, "content-type: text/html\n\n"},
      {"text/plain", "text/plain; charset=utf-8", "content-type: text/plain; charset=utf-8\n\n"},
      {nullptr, "100%s %d", "content-type: 100%s %d\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configured == nullptr ? "none" : c.configured);
    clearSettingVariables();
    if (c.inherited != nullptr) setenv("content_type", c.inherited, 1);
    // Set after the inherited value, as in a real run, so the site's text and origin replace it.
    // The "%s" case must come out unchanged, since the text is appended and not used as a format.
    if (c.configured != nullptr) setVariable("CONTENT_TYPE", c.configured, VariableOrigin::Site);
    EXPECT_EQ(loadSettings().responseHeader, c.header);
  }
  // Texts of any length are held whole.
  clearSettingVariables();
  std::string longType(5000, 't');
  setVariable("CONTENT_TYPE", longType, VariableOrigin::Site);
  EXPECT_EQ(loadSettings().responseHeader, "content-type: " + longType + "\n\n");
}
