// The devices of the fleet as the administration pages show them: a page of
// devices found by text, status and site, in a chosen order, and one device
// with its miners. Status follows status.h at the instant the caller passes,
// so a page and Store::fleetStatus agree at the same instant.
//
// A page is read as a whole and cut in memory: one row per matching device
// (its newest sample's figures and its miners' counts as its fleet row keeps
// them, never its history or its miners), sorted. A device counted with
// another offline span than the query's has its miners counted one by one. Pages follow each other
// by an opaque cursor that carries the last row's sort key and id, so devices that arrive between
// two requests never shift the next page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/core/error.h"
#include "internal/platform/core/time.h"
#include "internal/registry/conn.h"
#include "internal/registry/operators.h"
#include "internal/registry/status.h"

namespace qx::registry {

// A query that cannot be answered as asked (a malformed cursor, a page size
// out of bounds, an empty range) fails with an Error whose text is this code,
// ": " and what is wrong, for the operator.
[[nodiscard]] Error invalidQuery(std::string_view what);
// Whether err came from invalidQuery.
bool isInvalidQuery(const Error& err);

enum class DeviceSort { Name, LastSeen, Hashrate, Temperature, MinersDown, Site, Address, Status };

// The sort orders by the names the administration interface uses: "name",
// "last_seen", "hashrate", "temperature", "miners_down", "site" (its name,
// else its id), "address" (as a number) and "status" (online, stale,
// offline, revoked).
std::string_view sortName(DeviceSort s);
[[nodiscard]] bool parseDeviceSort(std::string_view name, DeviceSort& out);
// "online", "stale", "offline", "revoked" (statusName's inverse).
[[nodiscard]] bool parseDeviceStatus(std::string_view name, DeviceStatus& out);

inline constexpr int kDefaultPageSize = 50;
inline constexpr int kMaxPageSize = 500;

struct DevicePageQuery {
  Time now;  // the instant status is computed at
  StatusOptions status;
  // Case-insensitive substring of the device's name, id, address, site id
  // or site name; empty matches every device. Taken literally: "%" and "_"
  // match themselves.
  std::string search;
  std::optional<DeviceStatus> only;  // absent: every status
  std::string siteID;                // empty: every site
  Scope scope;                       // the devices the caller may see
  DeviceSort sort = DeviceSort::Name;
  bool descending = false;
  // Rows after the one the cursor names; empty: the first page.
  std::string cursor;
  int limit = 0;  // 1..kMaxPageSize; 0 means kDefaultPageSize
};

// One device at the query's instant. The newest sample's figures are shown
// only while the device is online, as in DeviceStatusRow.
struct DeviceRow {
  std::string id, name, siteID, siteName, address;
  DeviceStatus status = DeviceStatus::Offline;
  std::optional<Time> lastSeen;  // placed time of its newest sample
  std::optional<double> hashrateTH, powerW;
  std::optional<double> temperature;  // its hottest miner in that sample
  // Its miners that are not gone (status.h), and of them those whose status
  // is down (never any unless the device is online).
  int64_t miners = 0, minersDown = 0;
};

// Rows in the query's order: by the sort key, a device without the value
// last in either direction, ties by ascending id. Names compare by their
// bytes.
struct DevicePage {
  std::vector<DeviceRow> rows;
  std::string nextCursor;  // empty on the last page
};

// Whether q can be answered: its page size and its cursor. An invalid
// query's Error otherwise.
[[nodiscard]] Error checkDevicePage(const DevicePageQuery& q);

// For the store. One page, read on c.
[[nodiscard]] Error readDevicePage(Conn& c, const DevicePageQuery& q, DevicePage& out);

// A device with its miners, as Store::fleetStatus computes them (gone miners
// left out, by key).
struct DeviceDetail {
  DeviceRow device;
  std::vector<MinerStatusRow> miners;
};

// For the store. The device id at now; found is false for an unknown one
// and for one outside scope.
[[nodiscard]] Error readDeviceDetail(Conn& c, std::string_view id, const Time& now,
                                     const StatusOptions& o, DeviceDetail& out, bool& found,
                                     const Scope& scope = {});

}  // namespace qx::registry
