// The enrolled devices of each account: a device is enrolled when a sign-in or registration
// ends in a session, named by the `device_name` its register/finish or login/finish sent.
// GET /v1/devices lists them with `current` on the caller's device; DELETE /v1/devices/<id>
// (a second-factor code in the body) revokes one, which ends that device's sessions.
import { totpCode } from "./accounts.mjs";

const TOTP_STEP_MS = 30_000;

// ctx: {routes, state, ApiError, authenticate, requireString}
export function installDeviceRoutes(ctx) {
  const { routes, state, ApiError, authenticate, requireString } = ctx;
  const devices = new Map(); // device id -> {account_id, name, enrolled_at, revoked}
  const pendingNames = new Map(); // pending_auth_id -> device name
  const tokenDevice = new Map(); // access token -> device id

  const wrap = (path, after) => {
    const inner = routes[path];
    if (!inner) return;
    routes[path] = (body, req) => {
      const answer = inner(body, req);
      after(body, answer);
      return answer;
    };
  };
  const rememberName = (body, answer) => {
    if (typeof answer?.pending_auth_id === "string" && typeof body?.device_name === "string")
      pendingNames.set(answer.pending_auth_id, body.device_name);
  };
  const enrol = (body, answer) => {
    if (typeof answer?.device_id !== "string") return;
    const session = state.sessions.get(answer.refresh_token);
    if (!session) return;
    devices.set(answer.device_id, {
      account_id: session.account_id,
      name: pendingNames.get(body?.pending_auth_id) ?? "",
      enrolled_at: new Date().toISOString(),
      revoked: false,
    });
    pendingNames.delete(body?.pending_auth_id);
    tokenDevice.set(answer.access_token, answer.device_id);
  };
  const refreshed = (body, answer) => {
    const session = state.sessions.get(answer?.refresh_token);
    if (session) tokenDevice.set(answer.access_token, session.device_id);
  };
  wrap("/v1/auth/register/finish", rememberName);
  wrap("/v1/auth/login/finish", rememberName);
  wrap("/v1/auth/totp/verify", enrol);
  wrap("/v1/auth/recovery/use", enrol);
  wrap("/v1/auth/refresh", refreshed);

  const bearer = (req) => (req.headers["authorization"] ?? "").replace(/^Bearer /, "");
  const codeMatches = (account, code) => {
    if (!account.totp_secret) return code === account.totp;
    const now = Date.now();
    return [-1, 0, 1].some((k) => totpCode(account.totp_secret, now + k * TOTP_STEP_MS) === code);
  };
  // The caller's account and device; a revoked device's token is refused.
  const caller = (req) => {
    const accountId = authenticate(req);
    const deviceId = tokenDevice.get(bearer(req)) ?? null;
    if (deviceId && devices.get(deviceId)?.revoked) throw new ApiError(401, "device_revoked");
    return { accountId, deviceId };
  };

  // Routes with another method than POST: the answer, or undefined when not ours.
  function handle(method, path, url, body, req) {
    if (method === "GET" && path === "/v1/devices") {
      const { accountId, deviceId } = caller(req);
      const list = [...devices]
        .filter(([, d]) => d.account_id === accountId && !d.revoked)
        .map(([id, d]) => ({ id, name: d.name, enrolled_at: d.enrolled_at, current: id === deviceId }));
      return { devices: list };
    }
    const m = /^\/v1\/devices\/([^/]+)$/.exec(path);
    if (method === "DELETE" && m) {
      const { accountId } = caller(req);
      const account = state.accounts.get(accountId);
      if (!codeMatches(account, requireString(body, "totp_code"))) throw new ApiError(401, "invalid_totp");
      const device = devices.get(m[1]);
      if (!device || device.account_id !== accountId || device.revoked) throw new ApiError(404, "not_found");
      device.revoked = true;
      for (const [token, s] of state.sessions) if (s.device_id === m[1]) state.sessions.delete(token);
      return { revoked: true };
    }
    return undefined;
  }

  return { handle };
}
