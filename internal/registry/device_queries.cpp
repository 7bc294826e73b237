#include "internal/registry/device_queries.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "internal/platform/netip/addr.h"
#include "internal/registry/codes.h"
#include "internal/registry/miner_states.h"
#include "internal/registry/nanos.h"
#include "internal/registry/scope_sql.h"

namespace qx::registry {
namespace {

constexpr struct {
  DeviceSort sort;
  std::string_view name;
} kSorts[] = {{DeviceSort::Name, "name"},
              {DeviceSort::LastSeen, "last_seen"},
              {DeviceSort::Hashrate, "hashrate"},
              {DeviceSort::Temperature, "temperature"},
              {DeviceSort::MinersDown, "miners_down"},
              {DeviceSort::Site, "site"},
              {DeviceSort::Address, "address"},
              {DeviceSort::Status, "status"}};

// A device's columns for DeviceRow, then whether it is revoked, its newest
// sample's figures as its fleet row keeps them, that sample's id and its
// miners' counts (kCountColumns). Kept apart so that the page and the
// single device read alike.
const std::string kDeviceRowSelect =
    "SELECT d.id, d.name, d.site_id, d.site_name, d.address, d.revoked_ns IS NOT NULL, "
    "f.last_sample_ns, f.hashrate_th, f.power_w, f.temp_max, f.last_sample_id, " +
    std::string(kCountColumns) + " FROM devices d LEFT JOIN device_fleet f ON f.device_id = d.id ";
constexpr int kCountsColumn = 11;

// Reads the row's device into d, with its miners' counts when they were
// made with o's offline span (counted tells).
void readRow(const Stmt& st, const Time& now, const StatusOptions& o, DeviceRow& d,
             bool* counted = nullptr) {
  d.id = st.text(0);
  d.name = st.text(1);
  d.siteID = st.text(2);
  d.siteName = st.text(3);
  d.address = st.text(4);
  if (!st.isNull(6)) d.lastSeen = fromNanos(st.int64(6));
  d.status = deviceStatus(st.int64(5) != 0, d.lastSeen, now, o);
  if (d.status == DeviceStatus::Online) {
    d.hashrateTH = st.optReal(7);
    d.powerW = st.optReal(8);
    d.temperature = st.optReal(9);
  }
  if (counted == nullptr) return;
  MinerCounts n;
  *counted = !d.lastSeen || countedWith(st, kCountsColumn, o, true, n);
  d.miners = n.kept;
  d.minersDown = d.status == DeviceStatus::Online ? n.down : 0;
}

// A row's place in the order: present comes first, then the value, then the
// id. Only the member of the sort's kind is used.
struct SortKey {
  bool present = false;
  int64_t whole = 0;  // last seen (ns), miners down, address, status
  double real = 0;    // hash rate, temperature
  std::string text;   // name, site
  std::string id;
};

// An IPv4 address as its 32-bit number, so that 10.0.0.9 sorts before
// 10.0.0.10; false for anything else.
bool ipv4Number(std::string_view text, int64_t& out) {
  const std::optional<netip::Addr> a = netip::parseAddr(text);
  if (!a || !a->is4()) return false;
  out = 0;
  for (uint8_t b : a->bytes()) out = out * 256 + b;
  return true;
}

SortKey keyOf(const DeviceRow& r, DeviceSort s) {
  SortKey k;
  k.id = r.id;
  switch (s) {
    case DeviceSort::Name:
      k.present = true;
      k.text = r.name;
      break;
    case DeviceSort::LastSeen:
      k.present = r.lastSeen.has_value() && toNanos(*r.lastSeen, k.whole);
      break;
    case DeviceSort::Hashrate:
      k.present = r.hashrateTH.has_value();
      k.real = r.hashrateTH.value_or(0);
      break;
    case DeviceSort::Temperature:
      k.present = r.temperature.has_value();
      k.real = r.temperature.value_or(0);
      break;
    case DeviceSort::MinersDown:
      k.present = true;
      k.whole = r.minersDown;
      break;
    case DeviceSort::Site:
      // By the name people read, the id where there is none.
      k.present = true;
      k.text = r.siteName.empty() ? r.siteID : r.siteName;
      break;
    case DeviceSort::Address:
      k.present = ipv4Number(r.address, k.whole);
      break;
    case DeviceSort::Status:
      // From the healthiest: online, stale, offline, revoked.
      k.present = true;
      k.whole = static_cast<int64_t>(r.status);
      break;
  }
  return k;
}

// -1, 0 or 1 as a sorts before, with or after b by value alone.
int compareValue(const SortKey& a, const SortKey& b, DeviceSort s) {
  switch (s) {
    case DeviceSort::Name:
    case DeviceSort::Site:
      return a.text < b.text ? -1 : (b.text < a.text ? 1 : 0);
    case DeviceSort::LastSeen:
    case DeviceSort::MinersDown:
    case DeviceSort::Address:
    case DeviceSort::Status:
      return a.whole < b.whole ? -1 : (b.whole < a.whole ? 1 : 0);
    case DeviceSort::Hashrate:
    case DeviceSort::Temperature:
      return a.real < b.real ? -1 : (b.real < a.real ? 1 : 0);
  }
  return 0;
}

// The page's order: rows without the value last in either direction, ties
// by ascending id.
bool before(const SortKey& a, const SortKey& b, DeviceSort s, bool descending) {
  if (a.present != b.present) return a.present;
  if (a.present) {
    const int c = compareValue(a, b, s);
    if (c != 0) return descending ? c > 0 : c < 0;
  }
  return a.id < b.id;
}

// The cursor: its fields, each as its length, ":" and its bytes, then the
// whole in hex, so it travels in a URL as it is. The fields are a version,
// the sort, the direction, whether the value is present, the value and the
// id.
constexpr std::string_view kCursorVersion = "1";

void appendField(std::string& out, std::string_view field) {
  out += std::to_string(field.size());
  out += ':';
  out += field;
}

std::string valueText(const SortKey& k, DeviceSort s) {
  switch (s) {
    case DeviceSort::Name:
    case DeviceSort::Site:
      return k.text;
    case DeviceSort::LastSeen:
    case DeviceSort::MinersDown:
    case DeviceSort::Address:
    case DeviceSort::Status:
      return std::to_string(k.whole);
    case DeviceSort::Hashrate:
    case DeviceSort::Temperature: {
      // The exact bits, so the next page starts exactly after this row.
      uint64_t bits = 0;
      std::memcpy(&bits, &k.real, sizeof bits);
      return std::to_string(bits);
    }
  }
  return {};
}

std::string encodeCursor(const SortKey& k, DeviceSort s, bool descending) {
  std::string raw;
  appendField(raw, kCursorVersion);
  appendField(raw, sortName(s));
  appendField(raw, descending ? "desc" : "asc");
  appendField(raw, k.present ? "1" : "0");
  appendField(raw, k.present ? valueText(k, s) : "");
  appendField(raw, k.id);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(raw.size() * 2);
  for (unsigned char ch : raw) {
    out += kHex[ch >> 4];
    out += kHex[ch & 15];
  }
  return out;
}

bool parseWhole(std::string_view text, int64_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

int hexDigit(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  return -1;
}

Error decodeCursor(std::string_view cursor, DeviceSort s, bool descending, SortKey& out) {
  const Error malformed = invalidQuery("the cursor is malformed");
  if (cursor.size() % 2 != 0 || cursor.size() > 4096) return malformed;
  std::string raw;
  for (size_t i = 0; i < cursor.size(); i += 2) {
    const int hi = hexDigit(cursor[i]), lo = hexDigit(cursor[i + 1]);
    if (hi < 0 || lo < 0) return malformed;
    raw += static_cast<char>(hi * 16 + lo);
  }
  std::vector<std::string_view> fields;
  std::string_view rest = raw;
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    int64_t n = 0;
    if (colon == std::string_view::npos || !parseWhole(rest.substr(0, colon), n) || n < 0 ||
        static_cast<uint64_t>(n) > rest.size() - colon - 1) {
      return malformed;
    }
    fields.push_back(rest.substr(colon + 1, static_cast<size_t>(n)));
    rest.remove_prefix(colon + 1 + static_cast<size_t>(n));
  }
  if (fields.size() != 6 || fields[0] != kCursorVersion) return malformed;
  if (fields[1] != sortName(s) || fields[2] != (descending ? "desc" : "asc")) {
    return invalidQuery("the cursor belongs to another sort order");
  }
  if (fields[3] != "0" && fields[3] != "1") return malformed;
  out = SortKey();
  out.present = fields[3] == "1";
  out.id = fields[5];
  if (!out.present) return fields[4].empty() ? Error() : malformed;
  switch (s) {
    case DeviceSort::Name:
    case DeviceSort::Site:
      out.text = fields[4];
      return Error();
    case DeviceSort::LastSeen:
    case DeviceSort::MinersDown:
    case DeviceSort::Address:
    case DeviceSort::Status:
      return parseWhole(fields[4], out.whole) ? Error() : malformed;
    case DeviceSort::Hashrate:
    case DeviceSort::Temperature: {
      int64_t bits = 0;
      if (!parseWhole(fields[4], bits)) return malformed;
      std::memcpy(&out.real, &bits, sizeof bits);
      return Error();
    }
  }
  return malformed;
}

// The pattern that finds text anywhere, with LIKE's wildcards and escape
// character in it taken literally.
std::string containsPattern(std::string_view text) {
  std::string p = "%";
  for (char ch : text) {
    if (ch == '%' || ch == '_' || ch == '\\') p += '\\';
    p += ch;
  }
  p += '%';
  return p;
}

// The device's miners that count and those down, given its newest sample,
// from the miners themselves: for a row counted with another offline span.
Error countMiners(Conn& c, const StatusOptions& o, DeviceRow& d) {
  d.miners = d.minersDown = 0;
  if (!d.lastSeen) return Error();
  std::vector<MinerState> miners;
  if (Error err = readDeviceMiners(c, d.id, miners)) return err;
  const MinerCounts n = countMiners(miners, *d.lastSeen, o);
  d.miners = n.kept;
  if (d.status == DeviceStatus::Online) d.minersDown = n.down;
  return Error();
}

}  // namespace

Error invalidQuery(std::string_view what) {
  return Error(std::string(codes::kBadRequest) + ": " + std::string(what));
}

bool isInvalidQuery(const Error& err) {
  return err.text().starts_with(codes::kBadRequest) &&
         err.text().size() > codes::kBadRequest.size() &&
         err.text()[codes::kBadRequest.size()] == ':';
}

std::string_view sortName(DeviceSort s) {
  for (const auto& e : kSorts) {
    if (e.sort == s) return e.name;
  }
  return "name";
}

bool parseDeviceSort(std::string_view name, DeviceSort& out) {
  for (const auto& e : kSorts) {
    if (e.name == name) {
      out = e.sort;
      return true;
    }
  }
  return false;
}

bool parseDeviceStatus(std::string_view name, DeviceStatus& out) {
  for (DeviceStatus s : kDeviceStatuses) {
    if (statusName(s) == name) {
      out = s;
      return true;
    }
  }
  return false;
}

Error checkDevicePage(const DevicePageQuery& q) {
  if (q.limit < 0 || q.limit > kMaxPageSize) {
    return invalidQuery("the page size must lie between 1 and " + std::to_string(kMaxPageSize));
  }
  SortKey k;
  return q.cursor.empty() ? Error() : decodeCursor(q.cursor, q.sort, q.descending, k);
}

Error readDevicePage(Conn& c, const DevicePageQuery& q, DevicePage& out) {
  out = DevicePage();
  if (Error err = checkDevicePage(q)) return err;
  const int limit = q.limit == 0 ? kDefaultPageSize : q.limit;
  std::optional<SortKey> after;
  if (!q.cursor.empty()) {
    SortKey k;
    (void)decodeCursor(q.cursor, q.sort, q.descending, k);  // checked above
    after = std::move(k);
  }

  // Both sides go through the engine's lower(), so the match is as
  // case-insensitive as the engine can make it, and alike on both sides.
  static const std::string kWhere = "WHERE " +
                                    scopeCondition("d.site_id", "d.enterprise_id", 4, 5) +
                                    " AND (?1 = '' OR d.site_id = ?1) AND (?2 = '' OR "
                                    "lower(d.name) LIKE lower(?3) ESCAPE '\\' OR "
                                    "lower(d.id) LIKE lower(?3) ESCAPE '\\' OR "
                                    "lower(d.address) LIKE lower(?3) ESCAPE '\\' OR "
                                    "lower(d.site_id) LIKE lower(?3) ESCAPE '\\' OR "
                                    "lower(d.site_name) LIKE lower(?3) ESCAPE '\\')";
  static const std::string kSQL = kDeviceRowSelect + kWhere;
  Stmt st = c.query(kSQL);
  st.bind(1, q.siteID).bind(2, q.search).bind(3, containsPattern(q.search));
  st.bind(4, scopeSitesParam(q.scope)).bind(5, q.scope.enterprise);
  std::vector<DeviceRow> rows;
  // Rows whose counts were made with another offline span: counted from
  // their miners, all of them when the order needs them, else those of the
  // page alone.
  std::vector<bool> uncounted;
  Stmt::Step s;
  while ((s = st.step()) == Stmt::Step::Row) {
    DeviceRow r;
    bool counted = true;
    readRow(st, q.now, q.status, r, &counted);
    if (q.only && r.status != *q.only) continue;
    rows.push_back(std::move(r));
    uncounted.push_back(!counted);
  }
  if (s == Stmt::Step::Failed) return Error(codes::kUnavailable);

  if (q.sort == DeviceSort::MinersDown) {
    for (size_t i = 0; i < rows.size(); ++i) {
      if (!uncounted[i]) continue;
      if (Error err = countMiners(c, q.status, rows[i])) return err;
      uncounted[i] = false;
    }
  }

  std::vector<std::pair<SortKey, size_t>> keyed;
  keyed.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    SortKey k = keyOf(rows[i], q.sort);
    if (after && !before(*after, k, q.sort, q.descending)) continue;
    keyed.emplace_back(std::move(k), i);
  }
  const auto order = [&](const std::pair<SortKey, size_t>& a, const std::pair<SortKey, size_t>& b) {
    return before(a.first, b.first, q.sort, q.descending);
  };
  const size_t n = std::min(keyed.size(), static_cast<size_t>(limit));
  std::partial_sort(keyed.begin(), keyed.begin() + static_cast<std::ptrdiff_t>(n), keyed.end(),
                    order);
  for (size_t i = 0; i < n; ++i) {
    DeviceRow& r = rows[keyed[i].second];
    if (uncounted[keyed[i].second]) {
      if (Error err = countMiners(c, q.status, r)) return err;
    }
    out.rows.push_back(std::move(r));
  }
  if (keyed.size() > n && n > 0) {
    out.nextCursor = encodeCursor(keyed[n - 1].first, q.sort, q.descending);
  }
  return Error();
}

Error readDeviceDetail(Conn& c, std::string_view id, const Time& now, const StatusOptions& o,
                       DeviceDetail& out, bool& found, const Scope& scope) {
  out = DeviceDetail();
  found = false;
  {
    static const std::string kSQL = kDeviceRowSelect + "WHERE d.id = ?1 AND " +
                                    scopeCondition("d.site_id", "d.enterprise_id", 2, 3);
    Stmt st = c.query(kSQL);
    st.bind(1, id).bind(2, scopeSitesParam(scope)).bind(3, scope.enterprise);
    const Stmt::Step s = st.step();
    if (s == Stmt::Step::Failed) return Error(codes::kUnavailable);
    if (s == Stmt::Step::Done) return Error();
    readRow(st, now, o, out.device);
    found = true;
  }
  DeviceRow& d = out.device;
  std::vector<MinerState> miners;
  if (Error err = readDeviceMiners(c, id, miners)) return err;
  for (MinerState& m : miners) {
    MinerStatusRow row;
    row.state = std::move(m);
    if (d.lastSeen && minerGone(row.state, *d.lastSeen, o)) continue;
    if (d.lastSeen) row.conditions = minerConditions(row.state, *d.lastSeen, o);
    row.status = minerStatus(d.status, row.conditions);
    ++d.miners;
    if (row.status == MinerStatus::Down) ++d.minersDown;
    out.miners.push_back(std::move(row));
  }
  return Error();
}

}  // namespace qx::registry
