// The administration API's answers, as the console reads them.
export type Counts = Record<string, number>;

export interface Totals {
  site_id?: string;
  site_name?: string;
  devices: Counts;
  miners: Counts;
  open_incidents: Counts;
  installed_miners: number;
  hashrate_th: number;
  power_w: number;
  efficiency_j_th: number | null;
}

export interface Fleet {
  at: string;
  fleet: Totals;
  sites: Totals[];
}

export interface Device {
  id: string;
  name: string;
  site_id: string;
  site_name: string;
  address: string;
  status: string;
  last_seen: string | null;
  hashrate_th: number | null;
  power_w: number | null;
  temperature: number | null;
  miners: number;
  miners_down: number;
}

export interface DevicePage {
  devices: Device[];
  next_cursor: string | null;
}

export interface Miner {
  key: string;
  id: string;
  address: string;
  model: string;
  firmware?: string;
  serial: string;
  mac?: string;
  status: string;
  error: string;
  hashrate_th: number | null;
  hashrate_avg_th: number | null;
  temperature: number | null;
  power_w: number | null;
  uptime_s?: number | null;
  first_seen: string;
  last_seen: string;
}

export interface DeviceDetail {
  at: string;
  device: Device;
  miners: Miner[];
}

export interface Point {
  at: string;
  min: number;
  mean: number;
  max: number;
  samples: number;
}

export interface Series {
  rollup_seconds: number;
  bucket_seconds: number;
  points: Point[];
}

export interface Incident {
  id: number;
  kind: string;
  device_id: string;
  device_name: string;
  miner: string;
  site_id: string;
  opened: string;
  resolved: string | null;
}

export interface Code {
  name: string;
  site_id: string;
  site_name: string;
  enterprise_id: string;
  enterprise_name: string;
  created: string;
  expires: string;
}

export interface CreatedCode extends Omit<Code, "created"> {
  code: string;
  hub_url?: string | null;
}

export interface AuditEvent {
  id: number;
  time: string;
  actor: string;
  source: string;
  action: string;
  target: string;
  detail: unknown;
}

export interface Operator {
  name: string;
  role: "admin" | "viewer";
  sites: string[];
  enterprise: string | null;
  created: string;
  password_set: string;
  tokens: number;
}

export const deviceStatuses = ["online", "stale", "offline", "revoked"] as const;
export const minerStatuses = ["ok", "degraded", "down", "hot", "serial_conflict", "unknown"] as const;
export const incidentKinds = ["offline", "down", "hot", "degraded", "serial_conflict"] as const;
export const ranges = ["1h", "24h", "7d", "30d"] as const;
export type Range = (typeof ranges)[number];
