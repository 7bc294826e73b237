// Reading an exposition back, for tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/testing/temp_dir.h"

namespace qx::metrics {

// Every sample line as "name{labels}" -> value, exactly as written.
inline std::map<std::string, double> parseExposition(std::string_view text) {
  std::map<std::string, double> values;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    const auto sp = line.rfind(' ');
    const std::string value(line.substr(sp + 1));
    values[std::string(line.substr(0, sp))] = value == "+Inf" ? 1.0 / 0.0 : std::stod(value);
  }
  return values;
}

// Checks that text holds each series of want with its value.
inline void expectSeries(std::string_view text,
                         const std::vector<std::pair<std::string, double>>& want) {
  const auto values = parseExposition(text);
  for (const auto& [series, value] : want) {
    const auto it = values.find(series);
    if (it == values.end()) {
      ADD_FAILURE() << series << " missing from\n" << text;
      continue;
    }
    EXPECT_EQ(it->second, value) << series;
  }
}

// What `promtool check metrics` says of text: "" when it passes without a
// remark, else its exit status and output. A missing promtool is a verdict
// too, never a pass: the check would otherwise vanish from a machine that
// lacks the program. promtool names problems of style (units, suffixes)
// without failing, so a clean pass is silent.
inline std::string promtoolVerdict(std::string_view text) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0)
    return "promtool is not on PATH: install Debian's prometheus package (./dev installs it)";
  // Under /tmp whatever TMPDIR says: the paths go into a shell command, and
  // ours hold no character the shell reads.
  const ::qx::test::TempDir dir("qx-promtool", "/tmp");
  const std::string in = dir.write("metrics.txt", text), out = dir.file("said.txt");
  const int status =
      std::system(("promtool check metrics < " + in + " > " + out + " 2>&1").c_str());
  std::ifstream said(out);
  std::string verdict((std::istreambuf_iterator<char>(said)), {});
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    verdict = "status " + std::to_string(status) + ": " + verdict;
  return verdict;
}

}  // namespace qx::metrics
