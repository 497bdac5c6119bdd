// The account routes of the sign-in flows: e-mail verification with a mailbox, registration by
// verified registration id, RFC 6238 second factor with enrolment and recovery codes, token
// refresh with rotation, logout, account deletion and security reset. Installed over the core
// routes of main.mjs, whose older request forms keep working.
import crypto from "node:crypto";

const TOTP_STEP_SECONDS = 30;
const TOTP_DIGITS = 6;
const RECOVERY_CODES = 8;
const RESET_DELAY_SECONDS = 72 * 3600;

const BASE32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
function base32(bytes) {
  let bits = 0, value = 0, out = "";
  for (const b of bytes) {
    value = (value << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out += BASE32[(value >>> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += BASE32[(value << (5 - bits)) & 31];
  return out;
}

// RFC 4226 / 6238 with HMAC-SHA1.
export function totpCode(secret, atMs = Date.now()) {
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(Math.floor(atMs / 1000 / TOTP_STEP_SECONDS)));
  const mac = crypto.createHmac("sha1", secret).update(counter).digest();
  const offset = mac[mac.length - 1] & 0xf;
  const n = (mac.readUInt32BE(offset) & 0x7fffffff) % 10 ** TOTP_DIGITS;
  return String(n).padStart(TOTP_DIGITS, "0");
}

// ctx: {routes, state, ApiError, issueAccessToken, authenticate, requireString, randomId, sessionAnswer}
export function installAccountRoutes(ctx) {
  const { routes, state, ApiError, issueAccessToken, authenticate, requireString, randomId, sessionAnswer } = ctx;
  const mailbox = new Map(); // e-mail -> last verification code
  const verifications = new Map(); // registration id -> {email, code, verified}
  const resets = new Map(); // reset id -> {account_id, status, complete_after}
  const knobs = { expires_in: 900 };
  const core = { ...routes };

  const sixDigits = () => String(crypto.randomInt(0, 1_000_000)).padStart(6, "0");
  const accountOf = (id) => {
    const account = state.accounts.get(id);
    if (!account) throw new ApiError(401, "unauthorized");
    return account;
  };
  // An account whose code comes from its TOTP secret; older accounts keep their fixed code.
  const useTotpSecret = (account) => {
    account.totp_secret = crypto.randomBytes(20);
    Object.defineProperty(account, "totp", { get: () => totpCode(account.totp_secret), configurable: true });
  };
  const checkCode = (account, code) => {
    if (!account.totp_secret) return code === account.totp;
    const now = Date.now();
    return [-1, 0, 1].some((k) => totpCode(account.totp_secret, now + k * TOTP_STEP_SECONDS * 1000) === code);
  };
  const newSession = (accountId, includeBundle) => {
    accountOf(accountId);
    return { ...sessionAnswer(accountId, includeBundle), expires_in: knobs.expires_in };
  };

  Object.assign(routes, {
    "/v1/auth/verify-email": (body) => {
      if (typeof body?.registration_id === "string") {
        const v = verifications.get(body.registration_id);
        if (!v) throw new ApiError(404, "unknown_registration");
        if (requireString(body, "code") !== v.code) throw new ApiError(400, "invalid_code");
        v.verified = true;
        return {};
      }
      const email = requireString(body, "email");
      if (state.byEmail.has(email)) throw new ApiError(409, "email_taken");
      const id = randomId();
      const code = sixDigits();
      verifications.set(id, { email, code, verified: false });
      mailbox.set(email, code);
      return { registration_id: id };
    },
    "/v1/auth/register/start": (body, req) => {
      if (typeof body?.registration_id !== "string") return core["/v1/auth/register/start"](body, req);
      const v = verifications.get(body.registration_id);
      if (!v || !v.verified) throw new ApiError(403, "email_not_verified");
      const answer = core["/v1/auth/register/start"]({ email: v.email, opaque_request: body.opaque_request }, req);
      verifications.delete(body.registration_id);
      // The OPAQUE registration goes on under the verified id.
      const reg = state.registrations.get(answer.registration_id);
      state.registrations.delete(answer.registration_id);
      state.registrations.set(body.registration_id, reg);
      return { opaque_response: answer.opaque_response };
    },
    "/v1/auth/register/finish": (body, req) => {
      const kdf = body?.kdf;
      const flat =
        kdf && typeof kdf === "object"
          ? { ...body, kdf_m_kib: kdf.m_kib, kdf_t: kdf.t, kdf_p: kdf.p, kdf_salt: kdf.salt }
          : body;
      const answer = core["/v1/auth/register/finish"](flat, req);
      const account = accountOf(answer.account_id);
      useTotpSecret(account);
      account.totp_enrolled = false;
      const pending = randomId();
      state.pendingAuth.set(pending, answer.account_id);
      return { ...answer, pending_auth_id: pending };
    },
    "/v1/auth/totp/enroll": (body) => {
      const accountId = state.pendingAuth.get(requireString(body, "pending_auth_id"));
      if (!accountId) throw new ApiError(401, "unknown_pending_auth");
      const account = accountOf(accountId);
      const secret = base32(account.totp_secret);
      return { secret, otpauth_uri: `otpauth://totp/Vellumly:${encodeURIComponent(account.email)}?secret=${secret}` };
    },
    "/v1/auth/totp/verify": (body) => {
      const accountId = state.pendingAuth.get(requireString(body, "pending_auth_id"));
      if (!accountId) throw new ApiError(401, "unknown_pending_auth");
      const account = accountOf(accountId);
      if (!checkCode(account, requireString(body, "code"))) throw new ApiError(401, "invalid_totp");
      state.pendingAuth.delete(body.pending_auth_id);
      const answer = newSession(accountId, body.include_bundle === true);
      if (account.totp_enrolled === false) {
        account.totp_enrolled = true;
        account.recovery_codes = Array.from({ length: RECOVERY_CODES }, () => crypto.randomBytes(5).toString("hex"));
        answer.recovery_codes = [...account.recovery_codes];
      }
      return answer;
    },
    // E-mail addresses are matched without regard to ASCII case, as a real service would.
    "/v1/auth/login/start": (body, req) => {
      const given = typeof body?.email === "string" ? body.email.toLowerCase() : null;
      const known = [...state.byEmail.keys()].find((e) => e.toLowerCase() === given);
      return core["/v1/auth/login/start"](known ? { ...body, email: known } : body, req);
    },
    "/v1/auth/login/finish": (body, req) => {
      const finish = body?.opaque_finalization ?? body?.opaque_finish;
      const answer = core["/v1/auth/login/finish"]({ ...body, opaque_finish: finish }, req);
      const account = accountOf(state.pendingAuth.get(answer.pending_auth_id));
      return { ...answer, totp_enrolled: account.totp_enrolled !== false };
    },
    "/v1/auth/recovery/use": (body) => {
      const accountId = state.pendingAuth.get(requireString(body, "pending_auth_id"));
      if (!accountId) throw new ApiError(401, "unknown_pending_auth");
      const account = accountOf(accountId);
      const code = requireString(body, "recovery_code");
      const at = (account.recovery_codes ?? []).indexOf(code);
      if (at < 0) throw new ApiError(401, "invalid_recovery_code");
      account.recovery_codes.splice(at, 1);
      state.pendingAuth.delete(body.pending_auth_id);
      return newSession(accountId, body.include_bundle === true);
    },
    "/v1/auth/refresh": (body) => {
      const token = requireString(body, "refresh_token");
      const session = state.sessions.get(token);
      if (!session || !state.accounts.has(session.account_id)) throw new ApiError(401, "invalid_refresh_token");
      // Rotation: the old refresh token is spent.
      state.sessions.delete(token);
      const next = crypto.randomBytes(32).toString("base64url");
      state.sessions.set(next, session);
      return {
        access_token: issueAccessToken(session.account_id),
        refresh_token: next,
        expires_in: knobs.expires_in,
        session_id: session.session_id,
      };
    },
    "/v1/auth/logout": (body, req) => {
      authenticate(req);
      return {};
    },
    "/v1/security-reset/request": (body) => {
      const accountId = state.byEmail.get(requireString(body, "email"));
      const code = requireString(body, "recovery_code");
      const account = accountId ? state.accounts.get(accountId) : null;
      if (!account || !(account.recovery_codes ?? []).includes(code)) throw new ApiError(401, "invalid_recovery_code");
      const id = randomId();
      const completeAfter = new Date(Date.now() + RESET_DELAY_SECONDS * 1000).toISOString();
      resets.set(id, { account_id: accountId, status: "pending", complete_after: completeAfter });
      return { reset_id: id, complete_after: completeAfter };
    },
    "/v1/security-reset/cancel": (body) => {
      const reset = resets.get(requireString(body, "reset_id"));
      if (!reset) throw new ApiError(404, "not_found");
      const account = state.accounts.get(reset.account_id);
      if (!(account?.recovery_codes ?? []).includes(requireString(body, "recovery_code")))
        throw new ApiError(401, "invalid_recovery_code");
      reset.status = "cancelled";
      return {};
    },
  });

  // Routes with another method than POST: {status, body} or undefined when not ours.
  function handle(method, path, url, body, req) {
    if (method === "DELETE" && path === "/v1/account") {
      const accountId = authenticate(req);
      const account = accountOf(accountId);
      if (!checkCode(account, requireString(body, "totp_code"))) throw new ApiError(401, "invalid_totp");
      state.accounts.delete(accountId);
      state.byEmail.delete(account.email);
      for (const [token, s] of state.sessions) if (s.account_id === accountId) state.sessions.delete(token);
      return { deleted: true };
    }
    if (method === "GET" && path === "/v1/security-reset/status") {
      const reset = resets.get(url.searchParams.get("reset_id") ?? "");
      if (!reset) throw new ApiError(404, "not_found");
      return { status: reset.status, complete_after: reset.complete_after, cancellable: reset.status === "pending" };
    }
    return undefined;
  }

  // Control routes: the mailbox, the current code, recovery codes, token life and reset status.
  function control(path, body) {
    if (path === "/mailbox") {
      const code = mailbox.get(body?.email ?? "");
      return code ? { code } : null;
    }
    if (path === "/recovery-codes") {
      const account = state.accounts.get(state.byEmail.get(body?.email ?? "") ?? "");
      return account ? { codes: [...(account.recovery_codes ?? [])] } : null;
    }
    if (path === "/expires-in") {
      knobs.expires_in = body.seconds;
      return { ok: true };
    }
    if (path === "/reset-status") {
      const reset = resets.get(body?.reset_id ?? "");
      if (!reset) return null;
      reset.status = body.status;
      return { ok: true };
    }
    return undefined;
  }

  return { handle, control };
}
