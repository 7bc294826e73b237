// The administration API, same origin. A session's anti-CSRF token goes
// with every request that changes something.
export interface Me {
  name: string;
  role: "admin" | "viewer";
  sites: string[];
  enterprise: string | null;
  via: "session" | "token";
  csrf_token?: string;
}

export class ApiError extends Error {
  constructor(
    readonly status: number,
    readonly code: string,
    message: string,
    readonly field?: string,
  ) {
    super(message);
  }
}

let csrf = "";

export function setCsrfToken(token: string | undefined): void {
  csrf = token ?? "";
}

export async function api<T>(method: string, path: string, body?: unknown): Promise<T> {
  const headers: Record<string, string> = { Accept: "application/json" };
  if (body !== undefined) headers["Content-Type"] = "application/json";
  if (method !== "GET" && csrf !== "") headers["X-CSRF-Token"] = csrf;
  const init: RequestInit = { method, headers, credentials: "same-origin", cache: "no-store" };
  if (body !== undefined) init.body = JSON.stringify(body);
  let res: Response;
  try {
    res = await fetch(`/api/v1${path}`, init);
  } catch {
    throw new ApiError(0, "network", "the registry cannot be reached");
  }
  if (res.status === 204) return undefined as T;
  let data: unknown = null;
  try {
    data = await res.json();
  } catch {
    throw new ApiError(res.status, "bad_answer", `the registry answered ${res.status} without JSON`);
  }
  if (!res.ok) {
    const e = (data as { error?: { code?: string; message?: string; field?: string } }).error ?? {};
    throw new ApiError(res.status, e.code ?? "error", e.message ?? `error ${res.status}`, e.field);
  }
  return data as T;
}
