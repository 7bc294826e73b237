// What an operator is told about a configuration, key by key.
#include "cmd/quorix-connect-hub/config_notes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "cmd/quorix-connect-hub/device_config.h"
#include "internal/platform/testing/temp_dir.h"

namespace qx::hub {
namespace {

// Checks which notes and verdicts parseDeviceConfig and loadDeviceConfig give for a configuration.
// One test runs a table of JSON texts through the parser, with and without a notes vector; the
// other writes key files to a temporary directory, loads configurations naming them and calls
// reloadKeys. Both compare notes as one string, a line per note starting with E for an error or W
// for a warning, so their order and exact wording count.
std::string render(const std::vector<ConfigNote>& notes) {
  std::string out;
  for (const ConfigNote& n : notes) out += std::string(n.error ? "E " : "W ") + n.text + "\n";
  return out;
}

TEST(ConfigNotes, NameTheKeyAndWhatIsWrong) {
  // The three required keys without braces, so that a case can append one more member and close
  // the object itself; that member alone then decides the outcome.
  const std::string ok = R"("registry_key":"rk","gateway_key":"gk","listen":"127.0.0.1:1")";
  // valid and notes are independent: an unknown key leaves a note on a valid text, while a text
  // that is no JSON object fails with none.
  struct Case {
    const char* name;
    std::string text;
    bool valid;
    std::string notes;
  } cases[] = {
      {"good", "{" + ok + "}", true, ""},
      {"a typo is a warning with the key meant", "{" + ok + R"(,"registy_url":"http://r"})", true,
       "W registy_url: unknown key, ignored; did you mean registry_url?\n"},
      {"another word gets no guess", "{" + ok + R"(,"colour":"blue"})", true,
       "W colour: unknown key, ignored\n"},
      {"an empty key is named by its JSON text", "{" + ok + R"(,"":"gk"})", true,
       "W \"\": unknown key, ignored\n"},
      {"letter case is no typo", R"({"REGISTRY_KEY":"rk","Gateway_Key":"gk","Listen":":1"})", true,
       ""},
      {"text for an integer", "{" + ok + R"(,"registry_connections":"4"})", false,
       "E registry_connections: must be an integer from 1 to 64, got \"4\"\n"},
      {"out of range", "{" + ok + R"(,"registry_connections":65})", false,
       "E registry_connections: must be an integer from 1 to 64, got 65\n"},
      {"a store capacity of 0", "{" + ok + R"(,"session_capacity":0})", false,
       "E session_capacity: must be an integer from 1 to 16777216, got 0\n"},
      {"a store capacity too large", "{" + ok + R"(,"rate_window_capacity":16777217})", false,
       "E rate_window_capacity: must be an integer from 1 to 16777216, got 16777217\n"},
      {"store capacities at their bounds",
       "{" + ok + R"(,"session_capacity":1,"rate_window_capacity":16777216})", true, ""},
      {"a number for a text", R"({"registry_key":"rk","gateway_key":"gk","listen":8080})", false,
       "E listen: must be a text, got 8080\n"},
      {"a long value is cut",
       "{" + ok +
           R"(,"gateway_source":["aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"]})",
       false, "E gateway_source: must be a text, got [\"" + std::string(38, 'a') + "...\n"},
      {"a secret's value is never shown",
       R"({"registry_key":12345,"gateway_key":"gk","listen":":1"})", false,
       "E registry_key: must be a text\n"},
      {"missing key", R"({"gateway_key":"gk","listen":":1"})", false,
       "E registry_key: required: give registry_key or registry_key_file\n"},
      {"missing listen", R"({"registry_key":"rk","gateway_key":"gk"})", false,
       "E listen: required: the device listener's address\n"},
      {"both forms of a key", "{" + ok + R"(,"gateway_key_file":"/run/gk"})", false,
       "E gateway_key_file: give gateway_key or gateway_key_file, not both\n"},
      {"a store URL is never quoted", "{" + ok + R"(,"session_store":"redis://:hunter2@h/x"})",
       false, "E session_store: must be a redis:// or unix:// URL\n"},
      {"warnings come before the error", R"({"registry_key":"rk","gatway_key":"gk","listen":":1"})",
       false,
       "W gatway_key: unknown key, ignored; did you mean gateway_key?\n"
       "E gateway_key: required: give gateway_key or gateway_key_file\n"},
      {"no object, nothing to name", "registry_key=rk", false, ""},
      {"two objects, nothing to name", "{" + ok + "} {}", false, ""},
  };
  for (const Case& c : cases) {
    // The expectations below do not stop the loop, so the case name must go with each failure.
    SCOPED_TRACE(c.name);
    DeviceConfig config;
    // Fresh for each case, because the parser resets the configuration but only appends to the
    // notes.
    std::vector<ConfigNote> notes;
    const Error err = parseDeviceConfig(c.text, config, &notes);
    EXPECT_EQ(!err, c.valid) << err.text();
    // In the long value case the shown text is [" and 38 letters, 40 characters of JSON, before
    // the dots.
    EXPECT_EQ(render(notes), c.notes);
    // Asked without notes, the same verdict.
    DeviceConfig plain;
    EXPECT_EQ(!parseDeviceConfig(c.text, plain), c.valid);
  }
}

// Key files are read at load time; their faults name the key and the file.
TEST(ConfigNotes, KeyFiles) {
  test::TempDir dir;
  auto file = [&](const std::string& name, const std::string& text, mode_t mode) {
    const std::string path = dir.file(name);
    // The stream is a temporary, closed at the end of this statement, so the text is in the file
    // before the path is returned.
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return path;
  };
  const std::string rk = file("rk", "registry-secret\n", 0600);
  // Two lines are accepted for the gateway only; the registry's file is read with a limit of one.
  const std::string gk = file("gk", "gateway-old\ngateway-new\n", 0640);
  const std::string open = file("open", "gateway-old\n", 0644);
  // Each call overwrites the same hub.json, so a configuration must be loaded before the next one
  // is made.
  auto config = [&](const std::string& registry, const std::string& gateway) {
    return file("hub.json",
                R"({"registry_key_file":")" + registry + R"(","gateway_key_file":")" + gateway +
                    R"(","listen":"127.0.0.1:1"})",
                0600);
  };
  const server::Build build{"v", "c", "linux", "amd64"};
  {
    DeviceSetup setup;
    std::vector<ConfigNote> notes;
    ASSERT_FALSE(loadDeviceConfig(config(rk, gk), build, setup, &notes));
    EXPECT_EQ(render(notes), "");
    // Calling an empty std::function throws, so the test stops here if none was set.
    ASSERT_TRUE(setup.reloadKeys);
    // A world-readable file at reload keeps the keys in use and says why.
    ::chmod(gk.c_str(), 0644);
    const Error err = setup.reloadKeys();
    ASSERT_TRUE(err);
    // A reload has no notes vector: the note's text comes back as the error itself, where a load
    // returns only the general message.
    EXPECT_EQ(err.text(),
              "gateway_key_file: " + gk +
                  " is readable by every user (mode 0644); allow only its owner and group");
    ::chmod(gk.c_str(), 0640);
    // The function reads the files afresh each time, so the earlier failure does not stick.
    EXPECT_FALSE(setup.reloadKeys());
  }
  DeviceSetup setup;
  std::vector<ConfigNote> notes;
  EXPECT_EQ(loadDeviceConfig(config(rk, open), build, setup, &notes).text(),
            "device configuration invalid");
  EXPECT_EQ(render(notes), "E gateway_key_file: " + open +
                               " is readable by every user (mode 0644); allow only its owner and "
                               "group\n");
  notes.clear();
  // The registry's file is read first and reading stops at the first fault, so the good gateway
  // file adds no note.
  EXPECT_TRUE(loadDeviceConfig(config(dir.file("none"), gk), build, setup, &notes));
  EXPECT_EQ(render(notes), "E registry_key_file: cannot read " + dir.file("none") +
                               ": No such file or directory\n");
  // Inline keys give nothing to reload.
  DeviceSetup inlineSetup;
  ASSERT_FALSE(loadDeviceConfig(
      file("inline.json", R"({"registry_key":"rk","gateway_key":"gk","listen":":1"})", 0600), build,
      inlineSetup));
  // The function is set only when a key came from a file, so a caller must test it before calling.
  EXPECT_FALSE(inlineSetup.reloadKeys);
}

}  // namespace
}  // namespace qx::hub
