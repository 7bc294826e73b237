// Route: one route of a device, as it reports it in its network snapshot.
// The hub reads only Destination (to choose address pools) and otherwise
// relays every field unchanged; the JSON form is fixed by the field table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/platform/json/fields.h"

namespace qx::routing {

struct Route {
  std::string Family;
  std::optional<uint32_t> TableID;
  std::string TableName;
  std::string Destination;  // prefix text: address "/" length
  std::string Gateway;
  std::string Device;  // the outgoing interface, written as "interface"
  std::string PreferredSource;
  std::optional<int64_t> Metric;
  std::string Protocol;
  std::string Scope;
  std::string Type;
  std::string Source;
  bool Writable = false;

  friend bool operator==(const Route&, const Route&) = default;
};

}  // namespace qx::routing

template <>
struct qx::json::Fields<qx::routing::Route> {
  using R = qx::routing::Route;
  static constexpr auto list = std::tuple{
      field("family", &R::Family),
      field("table_id", &R::TableID, Omit::Absent),
      field("table_name", &R::TableName),
      field("destination", &R::Destination),
      field("gateway", &R::Gateway, Omit::Empty),
      field("interface", &R::Device, Omit::Empty),
      field("preferred_source", &R::PreferredSource, Omit::Empty),
      field("metric", &R::Metric, Omit::Absent),
      field("protocol", &R::Protocol, Omit::Empty),
      field("scope", &R::Scope, Omit::Empty),
      field("type", &R::Type),
      field("source", &R::Source),
      field("writable", &R::Writable),
  };
};
