// The operator's limit (operators.h Scope) as a condition of a query, with
// the limit's values bound, never written into the statement.
//
// A Scope binds as two texts: its sites joined by commas ('' for none) and
// its enterprise ('' for none). Neither holds a comma (checkScope), so a
// site belongs to the list when ",site," is a substring of ",list,"; the
// test is replace(), which both engines take literally (LIKE would read the
// ids' "_" and "%" as wildcards). A device whose site id has a comma in it
// can never be matched that way and is left out of every limited view.
#pragma once

#include <string>
#include <string_view>

#include "internal/registry/operators.h"

namespace qx::registry {

// The sites of s as one bound text.
inline std::string scopeSitesParam(const Scope& s) {
  std::string out;
  for (const std::string& site : s.sites) {
    if (!out.empty()) out += ',';
    out += site;
  }
  return out;
}

// "(...)" true for a row whose site column is siteCol and enterprise column
// enterpriseCol when it lies in the scope bound as ?sitesParam and
// ?enterpriseParam. The result is built once into a static statement.
inline std::string scopeCondition(std::string_view siteCol, std::string_view enterpriseCol,
                                  int sitesParam, int enterpriseParam) {
  const std::string s = "?" + std::to_string(sitesParam);
  const std::string e = "?" + std::to_string(enterpriseParam);
  const std::string site(siteCol);
  return "((" + s + " = '' OR (replace(" + site + ", ',', '') = " + site + " AND replace(',' || " +
         s + " || ',', ',' || " + site + " || ',', '') <> ',' || " + s + " || ',')) AND (" + e +
         " = '' OR " + std::string(enterpriseCol) + " = " + e + "))";
}

// Whether one site and enterprise lie in s, as scopeCondition decides.
inline bool inScope(const Scope& s, std::string_view site, std::string_view enterprise) {
  if (!s.enterprise.empty() && enterprise != s.enterprise) return false;
  if (s.sites.empty()) return true;
  for (const std::string& mine : s.sites) {
    if (mine == site) return true;
  }
  return false;
}

}  // namespace qx::registry
