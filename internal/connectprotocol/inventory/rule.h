// Rule: one policy-routing rule of a device, as it reports it in its network
// snapshot. The hub gives no field a meaning; it only relays and fingerprints
// rules. Unlike a route, a rule leaves an empty table_name out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/platform/json/fields.h"

namespace qx::routing {

struct Rule {
  std::string Family;
  std::optional<int64_t> Priority;
  std::optional<uint32_t> TableID;
  std::string TableName;
  std::string From;
  std::string To;
  std::string FwMark;
  std::string FwMask;
  std::string InputInterface;
  std::string OutputInterface;
  std::string Action;
  std::string Protocol;
  std::optional<int64_t> SuppressPrefixLength;
  std::string Source;
  bool Writable = false;

  friend bool operator==(const Rule&, const Rule&) = default;
};

}  // namespace qx::routing

template <>
struct qx::json::Fields<qx::routing::Rule> {
  using R = qx::routing::Rule;
  static constexpr auto list = std::tuple{
      field("family", &R::Family),
      field("priority", &R::Priority, Omit::Absent),
      field("table_id", &R::TableID, Omit::Absent),
      field("table_name", &R::TableName, Omit::Empty),
      field("from", &R::From, Omit::Empty),
      field("to", &R::To, Omit::Empty),
      field("fwmark", &R::FwMark, Omit::Empty),
      field("fwmask", &R::FwMask, Omit::Empty),
      field("input_interface", &R::InputInterface, Omit::Empty),
      field("output_interface", &R::OutputInterface, Omit::Empty),
      field("action", &R::Action, Omit::Empty),
      field("protocol", &R::Protocol, Omit::Empty),
      field("suppress_prefix_length", &R::SuppressPrefixLength, Omit::Absent),
      field("source", &R::Source),
      field("writable", &R::Writable),
  };
};
