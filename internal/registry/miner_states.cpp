/*
 * Keeps the state of each device's miners from the samples it sends, without rewriting a table row
 * per miner for every sample. The newest sample's averages, key digest and the last sightings of
 * missing miners sit in one device_miners row, while the miners table is refreshed now and then.
 * deriveMinerStates sends a sample down one of three paths: late, same miners as before, or
 * changed miners. Averages are matched to miners by position, so the digest must agree before they
 * are used. Readers lay the newest stored sample over the table, which hides the table's lag.
 */
#include "internal/registry/miner_states.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <unordered_set>

#include "internal/platform/json/json.h"
#include "internal/registry/codes.h"
#include "internal/registry/nanos.h"

namespace qx::registry {
namespace {

// An average that is absent (a miner that never reported a hash rate): a
// NaN no arithmetic makes.
constexpr uint64_t kAbsent = 0x7ff80000deadbeefULL;
// First byte of both blobs. A blob with another value fails to decode, the row counts as not
// valid, and the next sample that is not late rebuilds it from the miners table; a change of
// layout therefore needs a new value here.
constexpr char kRowVersion = 1;

// The device's row (device_miners).
struct DeviceMiners {
  bool valid = false;  // found and readable
  // The newest sample's id and instant, when the miners table last took the device's miners, and
  // the digest of that sample's keys in order.
  int64_t sampleID = 0, placedNs = 0, foldedNs = 0, digest = 0;
  std::vector<std::optional<double>> averages;  // in the sample's order
  std::vector<int64_t> vanished;                // last seen of its other miners kept in count
};

int64_t nanosOf(const Time& t) {
  int64_t ns = 0;
  (void)toNanos(t, ns);  // every instant here came from nanoseconds
  return ns;
}

// FNV-1a over the keys, each ended by a newline (keys never hold one that
// matters: a false match only skips a fold until the next one).
int64_t digestOf(const std::vector<std::string>& keys) {
  // The order of the keys counts, as it must: averages are matched by position, so the same miners
  // listed in another order need the long path. The newline keeps {"ab", "c"} and {"a", "bc"}
  // apart.
  uint64_t h = 14695981039346656037ULL;
  for (const std::string& k : keys) {
    for (const char ch : k) h = (h ^ static_cast<unsigned char>(ch)) * 1099511628211ULL;
    h = (h ^ '\n') * 1099511628211ULL;
  }
  return static_cast<int64_t>(h);
}

void putU64(std::string& out, uint64_t v) {
  // Lowest byte first, by shifts, so the blob does not depend on the machine's byte order: 0x0102
  // becomes 02 01 and six zero bytes.
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

uint64_t getU64(std::string_view in) {
  uint64_t v = 0;
  // Needs eight bytes from the start of in; the decoders check the length beforehand. Widening to
  // 64 bits before the shift keeps the upper bytes, which an int would lose.
  for (int i = 0; i < 8; ++i) v |= uint64_t{static_cast<unsigned char>(in[i])} << (8 * i);
  return v;
}

// A version byte, then eight bytes a value.
std::string encodeAverages(const std::vector<std::optional<double>>& v) {
  std::string out(1, kRowVersion);
  for (const std::optional<double>& x : v) {
    uint64_t bits = kAbsent;
    // Copies the bit pattern, so the average comes back exactly as it was. An absent one is
    // written as kAbsent and keeps its place in the order.
    if (x) std::memcpy(&bits, &*x, sizeof bits);
    putU64(out, bits);
  }
  return out;
}

std::string encodeWholes(const std::vector<int64_t>& v) {
  std::string out(1, kRowVersion);
  for (const int64_t x : v) putU64(out, static_cast<uint64_t>(x));
  return out;
}

bool decodeAverages(std::string_view in, std::vector<std::optional<double>>& out) {
  out.clear();
  // One version byte and whole groups of eight: three averages make 25 bytes, and a blob of 1 byte
  // is a valid empty list.
  if (in.empty() || in.front() != kRowVersion || (in.size() - 1) % 8 != 0) return false;
  for (size_t at = 1; at < in.size(); at += 8) {
    const uint64_t bits = getU64(in.substr(at));
    double x = 0;
    std::memcpy(&x, &bits, sizeof x);
    // Compared as bits, because a NaN is not equal to itself as a double.
    out.push_back(bits == kAbsent ? std::nullopt : std::optional<double>(x));
  }
  return true;
}

bool decodeWholes(std::string_view in, std::vector<int64_t>& out) {
  out.clear();
  if (in.empty() || in.front() != kRowVersion || (in.size() - 1) % 8 != 0) return false;
  for (size_t at = 1; at < in.size(); at += 8) {
    out.push_back(static_cast<int64_t>(getU64(in.substr(at))));
  }
  return true;
}

// Reads the device's row from the columns first.. of st (sample_id,
// placed_ns, folded_ns, keys_digest, averages, vanished); found is false
// when they are NULL.
void readDeviceRow(const Stmt& st, int first, DeviceMiners& out) {
  // Starting from a fresh record leaves valid false when the LEFT JOIN found no row.
  out = DeviceMiners();
  if (st.isNull(first)) return;
  out.sampleID = st.int64(first);
  out.placedNs = st.int64(first + 1);
  out.foldedNs = st.int64(first + 2);
  out.digest = st.int64(first + 3);
  // A row that cannot be read is made again from the miners table.
  out.valid = decodeAverages(st.blob(first + 4), out.averages) &&
              decodeWholes(st.blob(first + 5), out.vanished);
}

// readDeviceRow reads these six by position, and the queries that use them must name device_miners
// as m.
constexpr std::string_view kRowColumnsSQL =
    "m.sample_id, m.placed_ns, m.folded_ns, m.keys_digest, m.averages, m.vanished";

Error writeDeviceRow(Conn& c, std::string_view deviceID, const DeviceMiners& r) {
  Stmt st = c.query(
      "INSERT INTO device_miners (device_id, sample_id, placed_ns, folded_ns, keys_digest, "
      "averages, vanished) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT (device_id) DO UPDATE "
      "SET sample_id = excluded.sample_id, placed_ns = excluded.placed_ns, "
      "folded_ns = excluded.folded_ns, keys_digest = excluded.keys_digest, "
      "averages = excluded.averages, vanished = excluded.vanished");
  st.bind(1, deviceID).bind(2, r.sampleID).bind(3, r.placedNs).bind(4, r.foldedNs);
  st.bind(5, r.digest).bindBlob(6, encodeAverages(r.averages));
  st.bindBlob(7, encodeWholes(r.vanished));
  return st.run();
}

// A reading that counts: finite and within kMaxReading.
std::optional<double> usable(const std::optional<double>& v) {
  if (!v || !std::isfinite(*v) || std::fabs(*v) > kMaxReading) return std::nullopt;
  return v;
}

// The moving average after a hash rate read at toNs, from avg as of fromNs
// (toNs no earlier): it moves by dt / (span + dt); no hash rate leaves it.
std::optional<double> moved(const std::optional<double>& avg, int64_t fromNs,
                            const std::optional<double>& hashrate, int64_t toNs) {
  // An absent hash rate keeps the average and a first one becomes it. Otherwise the weight grows
  // with the gap and stays below 1: from 100 with a reading of 120, a gap as long as the span
  // gives a weight of 1/2 and so 110, and a gap of 0 leaves 100.
  if (!hashrate) return avg;
  if (!avg) return hashrate;
  const auto dt = static_cast<double>(toNs - fromNs);
  const auto span = static_cast<double>(kHashrateAverageSpan.count());
  return *avg + (*hashrate - *avg) * (dt / (span + dt));
}

// A miner of the sample placed at placedNs as its state.
MinerState stateOf(const protocol::Metric& r, std::string key, int64_t sampleID, int64_t placedNs,
                   const std::optional<double>& average, int64_t firstSeenNs) {
  MinerState m;
  m.key = std::move(key);
  m.id = r.ID;
  m.address = r.Address;
  m.model = r.Model;
  m.firmware = r.Firmware;
  m.serial = r.Serial;
  m.mac = r.MAC;
  m.serialConflict = r.SerialConflict;
  m.available = r.Available;
  m.error = r.Error;
  m.hashrateTH = usable(r.HashrateTH);
  m.powerW = usable(r.PowerWatts);
  m.temperature = usable(r.Temperature);
  if (r.UptimeSeconds) {
    // writeRows binds the uptime as a double, which holds whole numbers exactly up to 2^53; larger
    // reports are capped there.
    m.uptimeSeconds = static_cast<int64_t>(std::min<uint64_t>(*r.UptimeSeconds, uint64_t{1} << 53));
  }
  m.sampleID = sampleID;
  m.readingAt = m.lastSeen = fromNanos(placedNs);
  m.firstSeen = fromNanos(std::min(firstSeenNs, placedNs));
  m.hashrateAverage = average;
  return m;
}

// What the status rules read of a miner of the newest sample, without its
// names: enough to count it.
MinerState countable(const protocol::Metric& r, const std::optional<double>& average,
                     const Time& seen) {
  MinerState m;
  m.serialConflict = r.SerialConflict;
  m.available = r.Available;
  if (!r.Error.empty()) m.error = r.Error;
  m.hashrateTH = usable(r.HashrateTH);
  m.temperature = usable(r.Temperature);
  m.hashrateAverage = average;
  m.lastSeen = m.readingAt = seen;
  return m;
}

// The counts of the newest sample's miners (their averages beside them)
// and of the device's other miners, by when they were last seen.
MinerCounts countAll(const std::vector<protocol::Metric>& miners,
                     const std::vector<std::optional<double>>& averages,
                     const std::vector<int64_t>& vanished, int64_t newestNs,
                     const StatusOptions& o) {
  std::vector<MinerState> all;
  all.reserve(miners.size() + vanished.size());
  const Time newest = fromNanos(newestNs);
  for (size_t i = 0; i < miners.size(); ++i) {
    all.push_back(countable(miners[i], i < averages.size() ? averages[i] : std::nullopt, newest));
  }
  for (const int64_t seen : vanished) {
    // Only the last sighting is set. countMiners drops the miner once minerGone says so; until
    // then it counts with the defaults in its other fields.
    MinerState& m = all.emplace_back();
    m.lastSeen = fromNanos(seen);
  }
  return countMiners(all, newest, o);
}

// The statements that write n miner rows: a fold sets each row as given
// (first and last seen only widen); a late sample's rows follow the rules a
// sample's always did (its reading only when no older than the row's).
enum class RowWrite { Fold, Late };
// Must match the columns of the INSERT and the binds in writeRows, in number and order: the
// parameter numbers are worked out from it.
constexpr int kRowColumns = 20;
// Rows per statement, largest first. The final 1 lets writeRows finish whatever number is left:
// 100 rows are written as 64, 32 and 4.
constexpr std::array<int, 7> kChunks = {64, 32, 16, 8, 4, 2, 1};

// The fourteen texts, two kinds by seven sizes, are built on the first call and kept. chunk is an
// index into kChunks, not a number of rows.
const std::string& rowUpsert(RowWrite kind, size_t chunk) {
  static const auto kSQL = [] {
    static constexpr const char* kTaken[] = {
        "miner_id", "address",         "model",     "firmware",  "serial",
        "mac",      "serial_conflict", "available", "error",     "hashrate_th",
        "power_w",  "temperature",     "uptime_s",  "sample_id", "reading_ns"};
    std::string widen =
        ", first_seen_ns = CASE WHEN excluded.first_seen_ns < miners.first_seen_ns "
        "THEN excluded.first_seen_ns ELSE miners.first_seen_ns END"
        ", last_seen_ns = CASE WHEN excluded.last_seen_ns > miners.last_seen_ns "
        "THEN excluded.last_seen_ns ELSE miners.last_seen_ns END";
    std::string fold, late;
    for (const char* col : kTaken) {
      fold += std::string(fold.empty() ? "" : ", ") + col + " = excluded." + col;
      late += std::string(late.empty() ? "" : ", ") + col +
              " = CASE WHEN excluded.reading_ns >= miners.reading_ns THEN excluded." + col +
              " ELSE miners." + col + " END";
    }
    fold += widen + ", hashrate_avg = excluded.hashrate_avg";
    // The average follows the rule of moved(), but against the row as it stands in the database.
    // An older reading or one without a hash rate leaves it alone. The casts make the division a
    // real one; between integers it would drop the fraction.
    late += widen +
            ", hashrate_avg = CASE WHEN excluded.reading_ns < miners.reading_ns "
            "OR excluded.hashrate_th IS NULL THEN miners.hashrate_avg "
            "WHEN miners.hashrate_avg IS NULL THEN excluded.hashrate_th "
            "ELSE miners.hashrate_avg + (excluded.hashrate_th - miners.hashrate_avg) * "
            "(CAST(excluded.reading_ns - miners.reading_ns AS DOUBLE PRECISION) / "
            "(CAST(" +
            std::to_string(kHashrateAverageSpan.count()) +
            " AS DOUBLE PRECISION) + "
            "CAST(excluded.reading_ns - miners.reading_ns AS DOUBLE PRECISION))) END";
    std::array<std::array<std::string, kChunks.size()>, 2> out;
    for (size_t k = 0; k < kChunks.size(); ++k) {
      std::string values =
          "INSERT INTO miners (device_id, miner_key, miner_id, address, model, firmware, serial, "
          "mac, serial_conflict, available, error, hashrate_th, power_w, temperature, uptime_s, "
          "sample_id, reading_ns, first_seen_ns, last_seen_ns, hashrate_avg) VALUES ";
      for (int r = 0; r < kChunks[k]; ++r) {
        values += r == 0 ? "(" : ", (";
        for (int col = 1; col <= kRowColumns; ++col) {
          if (col > 1) values += ", ";
          // Numbered on from row to row: column 3 of the second row is 1 * 20 + 3, so ?23.
          values += "?" + std::to_string(r * kRowColumns + col);
        }
        values += ")";
      }
      values += " ON CONFLICT (device_id, miner_key) DO UPDATE SET ";
      out[0][k] = values + fold;
      out[1][k] = values + late;
    }
    return out;
  }();
  return kSQL[kind == RowWrite::Fold ? 0 : 1][chunk];
}

// Writes the states as the miners table's rows of the device.
Error writeRows(Conn& c, std::string_view deviceID, RowWrite kind,
                const std::vector<MinerState>& states) {
  size_t at = 0;
  for (size_t k = 0; k < kChunks.size(); ++k) {
    const auto n = static_cast<size_t>(kChunks[k]);
    // at counts the rows already written. A failure returns at once with earlier chunks already
    // run, so undoing them is left to the caller.
    while (states.size() - at >= n) {
      Stmt st = c.query(rowUpsert(kind, k));
      for (size_t r = 0; r < n; ++r) {
        const MinerState& m = states[at + r];
        const int b = static_cast<int>(r) * kRowColumns;
        std::optional<double> uptime;
        if (m.uptimeSeconds) uptime = static_cast<double>(*m.uptimeSeconds);
        st.bind(b + 1, deviceID).bind(b + 2, m.key).bind(b + 3, m.id);
        st.bind(b + 4, m.address).bind(b + 5, m.model).bind(b + 6, m.firmware);
        st.bind(b + 7, m.serial).bind(b + 8, m.mac).bind(b + 9, int64_t{m.serialConflict});
        st.bind(b + 10, int64_t{m.available}).bind(b + 11, m.error);
        st.bindReal(b + 12, m.hashrateTH).bindReal(b + 13, m.powerW);
        st.bindReal(b + 14, m.temperature).bindReal(b + 15, uptime);
        st.bind(b + 16, m.sampleID).bind(b + 17, nanosOf(m.readingAt));
        st.bind(b + 18, nanosOf(m.firstSeen)).bind(b + 19, nanosOf(m.lastSeen));
        st.bindReal(b + 20, m.hashrateAverage);
      }
      if (Error err = st.run()) return err;
      at += n;
    }
  }
  return Error();
}

// The miners table's rows of one device, or of all (deviceID empty), to
// each(deviceID, state).
template <class F>
Error eachTableMiner(Conn& c, std::string_view deviceID, F each) {
  static const std::string kOne =
      "SELECT " + std::string(kMinerRowColumns) + ", device_id FROM miners WHERE device_id = ?1";
  static const std::string kAll =
      "SELECT " + std::string(kMinerRowColumns) + ", device_id FROM miners";
  Stmt st = c.query(deviceID.empty() ? kAll : kOne);
  if (!deviceID.empty()) st.bind(1, deviceID);
  Stmt::Step s;
  while ((s = st.step()) == Stmt::Step::Row) {
    MinerState m;
    minerFromRow(st, m);
    // Column 19 follows the nineteen of kMinerRowColumns. The device id is a view of the
    // statement's current row, so a callback must copy it to keep it.
    each(st.text(19), std::move(m));
  }
  return s == Stmt::Step::Failed ? Error(codes::kUnavailable) : Error();
}

Error tableMiners(Conn& c, std::string_view deviceID,
                  std::unordered_map<std::string, MinerState>& out) {
  out.clear();
  return eachTableMiner(c, deviceID, [&](std::string_view, MinerState m) {
    std::string key = m.key;
    out.emplace(std::move(key), std::move(m));
  });
}

// The miners of a stored sample, or nothing when it is gone (retention) or
// unreadable.
Error sampleMiners(Conn& c, int64_t sampleID, std::optional<std::vector<protocol::Metric>>& out) {
  out.reset();
  Stmt st = c.query("SELECT body FROM samples WHERE id = ?1");
  st.bind(1, sampleID);
  const Stmt::Step s = st.step();
  if (s == Stmt::Step::Failed) return Error(codes::kUnavailable);
  protocol::Telemetry t;
  // Three outcomes: a failed query is an error, a missing or unreadable sample leaves out empty
  // without one, and a sample that lists no miners gives an empty vector, which still counts as
  // found. decode returns an error, hence the negation.
  if (s == Stmt::Step::Row && !json::decode(st.text(0), t, json::Mode::Lenient)) {
    out = t.Miners ? std::move(*t.Miners) : std::vector<protocol::Metric>();
  }
  return Error();
}

// The newest sample's miners as states: their readings from the sample,
// their averages from the device's row, since when they were seen from the
// table. A row whose averages cannot be read leaves each miner the table's
// average; empty when the sample and the row do not agree.
std::vector<MinerState> presentStates(std::string_view body, const DeviceMiners& row,
                                      const std::vector<MinerState>& table) {
  protocol::Telemetry t;
  if (json::decode(body, t, json::Mode::Lenient)) return {};
  const std::vector<protocol::Metric> none;
  const std::vector<protocol::Metric>& ms = t.Miners ? *t.Miners : none;
  std::vector<std::string> keys = minerKeys(ms);
  // Positions tie averages to miners, so a differing count or digest makes the row useless for
  // this body, and the table's states are left to stand.
  if (row.valid && (ms.size() != row.averages.size() || digestOf(keys) != row.digest)) return {};
  std::unordered_map<std::string_view, const MinerState*> known;
  for (const MinerState& m : table) known.emplace(m.key, &m);
  std::vector<MinerState> out;
  out.reserve(ms.size());
  for (size_t i = 0; i < ms.size(); ++i) {
    const auto found = known.find(keys[i]);
    const MinerState* k = found == known.end() ? nullptr : found->second;
    const int64_t first = k == nullptr ? row.placedNs : nanosOf(k->firstSeen);
    std::optional<double> average;
    if (row.valid) {
      average = row.averages[i];
    } else if (k != nullptr) {
      average = k->hashrateAverage;
    }
    out.push_back(stateOf(ms[i], std::move(keys[i]), row.sampleID, row.placedNs, average, first));
  }
  return out;
}

// Puts the newest sample's miners over the table's, by key.
void overlay(std::vector<MinerState>& table, std::vector<MinerState> present) {
  std::unordered_map<std::string_view, size_t> at;
  for (size_t i = 0; i < table.size(); ++i) at.emplace(table[i].key, i);
  std::vector<MinerState> added;
  for (MinerState& m : present) {
    const auto found = at.find(m.key);
    if (found != at.end()) {
      table[found->second] = std::move(m);
    } else {
      added.push_back(std::move(m));
    }
  }
  for (MinerState& m : added) table.push_back(std::move(m));
  std::sort(table.begin(), table.end(),
            [](const MinerState& a, const MinerState& b) { return a.key < b.key; });
}

// The last sightings of the device's miners other than keys that still
// count for gone-ness at newestNs, from the table (with the sightings it
// will take, those of seen).
std::vector<int64_t> vanishedOf(const std::unordered_map<std::string, MinerState>& table,
                                const std::unordered_set<std::string_view>& keys, int64_t newestNs,
                                const StatusOptions& counted) {
  // The longer of the two windows. A miner unseen for longer leaves the device's row but keeps its
  // line in the miners table.
  const int64_t keep = std::max(kMaxSampleAge.count(), counted.offlineAfter.count());
  std::vector<int64_t> out;
  for (const auto& [key, m] : table) {
    if (keys.contains(key)) continue;
    const int64_t seen = nanosOf(m.lastSeen);
    if (newestNs - seen <= keep) out.push_back(seen);
  }
  // The table is unordered; sorting makes the same sightings give the same blob.
  std::sort(out.begin(), out.end());
  return out;
}

// A sample older than the device's newest: its miners go to the table by
// the per-sample rules, and the device is counted again from its newest
// sample, its row and the table.
Error deriveLate(Conn& c, std::string_view deviceID, int64_t sampleID, int64_t placedNs,
                 const std::vector<protocol::Metric>& miners, const std::vector<std::string>& keys,
                 DeviceMiners& row, int64_t newestNs, const StatusOptions& counted,
                 MinerCounts& out) {
  std::vector<MinerState> states;
  states.reserve(miners.size());
  for (size_t i = 0; i < miners.size(); ++i) {
    // The average passed here matters for a miner new to the table; for an existing row the Late
    // statement works it out from the hash rate and the stored average.
    states.push_back(
        stateOf(miners[i], keys[i], sampleID, placedNs, usable(miners[i].HashrateTH), placedNs));
  }
  if (Error err = writeRows(c, deviceID, RowWrite::Late, states)) return err;
  std::unordered_map<std::string, MinerState> table;
  // Read after the write, so the counts and the vanished list take in what the late sample
  // changed.
  if (Error err = tableMiners(c, deviceID, table)) return err;
  std::optional<std::vector<protocol::Metric>> newest;
  if (row.valid) {
    if (Error err = sampleMiners(c, row.sampleID, newest)) return err;
  }
  const std::vector<std::string> newestKeys = newest ? minerKeys(*newest) : keys;
  if (!newest || newest->size() != row.averages.size() || digestOf(newestKeys) != row.digest) {
    // Nothing of the newest sample to go by: the table alone.
    std::vector<MinerState> all;
    for (auto& [key, m] : table) all.push_back(m);
    out = countMiners(all, fromNanos(newestNs), counted);
    return Error();
  }
  const std::unordered_set<std::string_view> present(newestKeys.begin(), newestKeys.end());
  // A late sample may have seen a missing miner more recently, so this list is made again. The
  // averages, digest and sample id stay those of the newest sample.
  row.vanished = vanishedOf(table, present, row.placedNs, counted);
  out = countAll(*newest, row.averages, row.vanished, row.placedNs, counted);
  return writeDeviceRow(c, deviceID, row);
}

}  // namespace

std::vector<std::string> minerKeys(const std::vector<protocol::Metric>& miners) {
  std::vector<std::string> keys;
  keys.reserve(miners.size());
  // A repeated key gets its occurrence number: a, b, a, a become a, b, a/2, a/3. The result has
  // one key per miner in the same order, which the positional averages rely on; another scheme
  // would no longer match the stored digests.
  std::unordered_map<std::string, int> seen;
  for (size_t i = 0; i < miners.size(); ++i) {
    keys.push_back(minerKey(miners[i], i));
    if (const int n = ++seen[keys.back()]; n > 1) keys.back() += "/" + std::to_string(n);
  }
  return keys;
}

MinerCounts countMiners(const std::vector<MinerState>& miners, const Time& deviceLastSample,
                        const StatusOptions& o) {
  MinerCounts n;
  for (const MinerState& m : miners) {
    if (minerGone(m, deviceLastSample, o)) continue;
    ++n.kept;
    // Online is passed so that the miner is judged on its own conditions, whatever the device's
    // state is at present. A miner lands in one column at most; one with another status shows up
    // in kept alone.
    switch (minerStatus(DeviceStatus::Online, minerConditions(m, deviceLastSample, o))) {
      case MinerStatus::Down:
        ++n.down;
        break;
      case MinerStatus::SerialConflict:
        ++n.serialConflict;
        break;
      case MinerStatus::Hot:
        ++n.hot;
        break;
      case MinerStatus::Degraded:
        ++n.degraded;
        break;
      default:
        break;
    }
  }
  return n;
}

// Takes one stored sample and leaves the device's new counts in out; null miners are treated as an
// empty list. Suppose the samples hold A and B at 10 s, then A and C at 20 s: the long path at the
// end writes B as last seen at 10 s, moves A's average over a gap of 10 s, and starts a C that is
// new to the table from its own reading.
Error deriveMinerStates(Conn& c, std::string_view deviceID, int64_t sampleID, int64_t placedNs,
                        const std::vector<protocol::Metric>* miners, const StatusOptions& counted,
                        MinerCounts& out) {
  out = MinerCounts();
  int64_t newestNs = placedNs;
  bool sameThresholds = false;
  DeviceMiners row;
  {
    static const std::string kSQL =
        "SELECT f.last_sample_ns, f.counted_offline_ns, " + std::string(kRowColumnsSQL) +
        " FROM devices d LEFT JOIN device_fleet f ON f.device_id = d.id "
        "LEFT JOIN device_miners m ON m.device_id = d.id WHERE d.id = ?1";
    Stmt st = c.query(kSQL);
    st.bind(1, deviceID);
    const Stmt::Step s = st.step();
    if (s == Stmt::Step::Failed) return Error(codes::kUnavailable);
    if (s == Stmt::Step::Row) {
      if (!st.isNull(0)) newestNs = std::max(newestNs, st.int64(0));
      // The vanished list was cut to a window that depends on offlineAfter. If that setting has
      // changed, sightings may be missing from it, so the short path is closed and the list comes
      // from the table.
      sameThresholds = !st.isNull(1) && st.int64(1) == counted.offlineAfter.count();
      readDeviceRow(st, 2, row);
    }
  }
  const std::vector<protocol::Metric> none;
  const std::vector<protocol::Metric>& ms = miners != nullptr ? *miners : none;
  const std::vector<std::string> keys = minerKeys(ms);
  if (placedNs < newestNs || (row.valid && placedNs < row.placedNs)) {
    return deriveLate(c, deviceID, sampleID, placedNs, ms, keys, row, newestNs, counted, out);
  }
  const int64_t digest = digestOf(keys);
  DeviceMiners next;
  next.sampleID = sampleID;
  next.placedNs = placedNs;
  next.foldedNs = row.foldedNs;
  next.digest = digest;
  next.averages.reserve(ms.size());

  // The same miners as the newest sample's: their averages move, and the
  // table takes them only when its time has come.
  if (row.valid && sameThresholds && row.digest == digest && row.averages.size() == ms.size()) {
    for (size_t i = 0; i < ms.size(); ++i) {
      next.averages.push_back(
          moved(row.averages[i], row.placedNs, usable(ms[i].HashrateTH), placedNs));
    }
    const int64_t keep = std::max(kMaxSampleAge.count(), counted.offlineAfter.count());
    // The table is not read on this path: a known sighting can only age out here, while a miner
    // that comes or goes changes the digest.
    for (const int64_t seen : row.vanished) {
      if (placedNs - seen <= keep) next.vanished.push_back(seen);
    }
    // Until this much time has passed the table lags behind. Readers lay the newest stored sample
    // over it, so they see its readings meanwhile.
    if (placedNs - row.foldedNs >= kMinerFoldEvery.count()) {
      std::vector<MinerState> states;
      states.reserve(ms.size());
      for (size_t i = 0; i < ms.size(); ++i) {
        // First seen is given as placedNs for lack of the table's value; the upsert keeps an
        // earlier one that the row holds.
        states.push_back(stateOf(ms[i], keys[i], sampleID, placedNs, next.averages[i], placedNs));
      }
      if (Error err = writeRows(c, deviceID, RowWrite::Fold, states)) return err;
      next.foldedNs = placedNs;
    }
    out = countAll(ms, next.averages, next.vanished, placedNs, counted);
    return writeDeviceRow(c, deviceID, next);
  }

  // Other miners than the newest sample's (or no row to go by): the table
  // takes the miners of the sample before as last seen then, and all of
  // this one's.
  std::unordered_map<std::string, MinerState> table;
  if (Error err = tableMiners(c, deviceID, table)) return err;
  std::unordered_map<std::string, size_t> before;  // key -> index in the row
  if (row.valid) {
    std::optional<std::vector<protocol::Metric>> prev;
    if (Error err = sampleMiners(c, row.sampleID, prev)) return err;
    // Without the earlier sample, or with a differing count, its averages cannot be assigned;
    // before stays empty and the table's averages are used.
    if (prev && prev->size() == row.averages.size()) {
      const std::vector<std::string> prevKeys = minerKeys(*prev);
      std::vector<MinerState> left;
      for (size_t j = 0; j < prev->size(); ++j) {
        before.emplace(prevKeys[j], j);
        const auto found = table.find(prevKeys[j]);
        const int64_t first =
            found == table.end() ? row.placedNs : nanosOf(found->second.firstSeen);
        MinerState m =
            stateOf((*prev)[j], prevKeys[j], row.sampleID, row.placedNs, row.averages[j], first);
        // The copy in memory gets the same sighting as the database row, because first seen and
        // the vanished list are worked out from it further down.
        table[prevKeys[j]] = m;
        left.push_back(std::move(m));
      }
      // Between folds the table is behind, so a miner missing from the new sample would otherwise
      // keep too early a last sighting.
      if (Error err = writeRows(c, deviceID, RowWrite::Fold, left)) return err;
    }
  }
  std::vector<MinerState> states;
  states.reserve(ms.size());
  for (size_t i = 0; i < ms.size(); ++i) {
    const std::optional<double> hashrate = usable(ms[i].HashrateTH);
    std::optional<double> average = hashrate;
    int64_t first = placedNs;
    if (const auto b = before.find(keys[i]); b != before.end()) {
      average = moved(row.averages[b->second], row.placedNs, hashrate, placedNs);
    } else if (const auto t = table.find(keys[i]); t != table.end()) {
      const int64_t readNs = nanosOf(t->second.readingAt);
      // If the table's reading is later than this sample, dt would be negative, so the average
      // stays as it is.
      average = placedNs >= readNs ? moved(t->second.hashrateAverage, readNs, hashrate, placedNs)
                                   : t->second.hashrateAverage;
    }
    if (const auto t = table.find(keys[i]); t != table.end()) {
      first = std::min(first, nanosOf(t->second.firstSeen));
    }
    next.averages.push_back(average);
    states.push_back(stateOf(ms[i], keys[i], sampleID, placedNs, average, first));
  }
  if (Error err = writeRows(c, deviceID, RowWrite::Fold, states)) return err;
  next.foldedNs = placedNs;
  const std::unordered_set<std::string_view> present(keys.begin(), keys.end());
  next.vanished = vanishedOf(table, present, placedNs, counted);
  out = countAll(ms, next.averages, next.vanished, placedNs, counted);
  return writeDeviceRow(c, deviceID, next);
}

Error readDeviceMiners(Conn& c, std::string_view deviceID, std::vector<MinerState>& out) {
  out.clear();
  if (Error err = eachTableMiner(
          c, deviceID, [&](std::string_view, MinerState m) { out.push_back(std::move(m)); })) {
    return err;
  }
  // An inner join: once retention has removed the newest sample there is no row, and the table's
  // states stand alone.
  static const std::string kSQL = "SELECT " + std::string(kRowColumnsSQL) +
                                  ", s.body FROM device_miners m JOIN samples s ON "
                                  "s.id = m.sample_id WHERE m.device_id = ?1";
  Stmt st = c.query(kSQL);
  st.bind(1, deviceID);
  const Stmt::Step s = st.step();
  if (s == Stmt::Step::Failed) return Error(codes::kUnavailable);
  std::vector<MinerState> present;
  if (s == Stmt::Step::Row) {
    DeviceMiners row;
    readDeviceRow(st, 0, row);
    present = presentStates(st.text(6), row, out);
  }
  // Runs with an empty list too, since it also puts out in key order.
  overlay(out, std::move(present));
  return Error();
}

Error readAllMiners(Conn& c, std::unordered_map<std::string, std::vector<MinerState>>& out) {
  out.clear();
  if (Error err = eachTableMiner(c, "", [&](std::string_view device, MinerState m) {
        out[std::string(device)].push_back(std::move(m));
      })) {
    return err;
  }
  static const std::string kSQL = "SELECT " + std::string(kRowColumnsSQL) +
                                  ", s.body, m.device_id FROM device_miners m JOIN samples s ON "
                                  "s.id = m.sample_id";
  Stmt st = c.query(kSQL);
  Stmt::Step s;
  while ((s = st.step()) == Stmt::Step::Row) {
    DeviceMiners row;
    readDeviceRow(st, 0, row);
    std::vector<MinerState>& miners = out[std::string(st.text(7))];
    // presentStates has finished reading miners by the time overlay starts changing it, because
    // its result is an argument passed by value.
    overlay(miners, presentStates(st.text(6), row, miners));
  }
  if (s == Stmt::Step::Failed) return Error(codes::kUnavailable);
  for (auto& [device, miners] : out) {
    // overlay sorts the devices it is called for; those without a stored newest sample are put in
    // order here.
    std::sort(miners.begin(), miners.end(),
              [](const MinerState& a, const MinerState& b) { return a.key < b.key; });
  }
  return Error();
}

// Reads eight columns from first on: three thresholds, then five counts. It returns false, with
// out untouched, when one is NULL or the counts were made with other thresholds. With offlineOnly
// the hot and degraded thresholds are not compared, so those two counts may then rest on other
// limits.
bool countedWith(const Stmt& st, int first, const StatusOptions& o, bool offlineOnly,
                 MinerCounts& out) {
  for (int col = first; col < first + 8; ++col) {
    if (st.isNull(col)) return false;
  }
  if (st.int64(first) != static_cast<int64_t>(o.offlineAfter.count())) return false;
  if (!offlineOnly && (st.real(first + 1) != o.hotAt || st.real(first + 2) != o.degradedBelow)) {
    return false;
  }
  out.kept = st.int64(first + 3);
  out.down = st.int64(first + 4);
  out.serialConflict = st.int64(first + 5);
  out.hot = st.int64(first + 6);
  out.degraded = st.int64(first + 7);
  return true;
}

}  // namespace qx::registry
