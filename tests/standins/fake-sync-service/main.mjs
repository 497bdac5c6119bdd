// Stand-in for the account and sync service, for tests and local runs. It listens on 127.0.0.1
// only, on two ports chosen by the system: the service port speaks the account API; the control
// port (never the service port) serves the test-only routes.
//
//   node main.mjs --port 0 [--log FILE]
//   first line on stdout: "listening <service port> control <control port>"
//
// The OPAQUE server side comes from @serenity-kit/opaque, which speaks unpadded base64url; the
// wire speaks padded standard base64, so every OPAQUE message is translated at this edge. The
// client stretches its password itself; the server side has no stretching of its own.
import crypto from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import * as opaque from "@serenity-kit/opaque";
import { Ledgers, isLedgerPath } from "./ledger.mjs";
import { installAccountRoutes } from "./accounts.mjs";
import { installDeviceRoutes } from "./devices.mjs";

// Limits of a local server that any local program can reach.
const MAX_BODY_BYTES = 1 << 20;
const HEADERS_TIMEOUT_MS = 10_000;
const REQUEST_TIMEOUT_MS = 30_000;
const MAX_CONNECTIONS = 64;
const ACCESS_TOKEN_SECONDS = 900;
// The account's OPAQUE key stretching (memory in KiB), used only by the /register control route.
const CLIENT_STRETCHING = { memory: 19456, iterations: 2, parallelism: 1 };

function parseArgs(argv) {
  const args = { port: 0, log: null, data: null, quota: null, maxFile: null, minVersion: null };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === "--port") args.port = Number(argv[++i]);
    else if (argv[i] === "--log") args.log = argv[++i];
    else if (argv[i] === "--data") args.data = argv[++i];
    else if (argv[i] === "--quota") args.quota = Number(argv[++i]);
    else if (argv[i] === "--max-file") args.maxFile = Number(argv[++i]);
    else if (argv[i] === "--min-version") args.minVersion = argv[++i];
    else throw new Error(`unknown argument ${argv[i]}`);
  }
  return args;
}

const b64ToUrl = (s) => Buffer.from(s, "base64").toString("base64url");
const urlToB64 = (s) => Buffer.from(s, "base64url").toString("base64");
const randomId = () => crypto.randomUUID();
const sixDigits = () => String(crypto.randomInt(0, 1_000_000)).padStart(6, "0");

class ApiError extends Error {
  constructor(status, code) {
    super(code);
    this.status = status;
    this.code = code;
  }
}

// ---- State -------------------------------------------------------------------------------------

const tokenSecret = crypto.randomBytes(32);
const state = {
  serverSetup: null,
  accounts: new Map(), // account id -> {email, record, key_bundle, kdf, totp}
  byEmail: new Map(), // email -> account id
  registrations: new Map(), // registration id -> {email, account_id}
  logins: new Map(), // login id -> {account_id, serverLoginState}
  pendingAuth: new Map(), // pending_auth_id -> account id
  sessions: new Map(), // refresh token -> {account_id, session_id, device_id}
  changes: new Map(), // change id -> {account_id}
  faults: new Map(), // path -> [fault, ...] for the next requests to that path
  holds: new Map(), // hold name -> {released, waiters: [resolve, ...]}
  connections: 0, // connections the service port accepted
  closeAfter: new Map(), // path -> answers still to be followed by closing their connection
};

function holdNamed(name) {
  if (!state.holds.has(name)) state.holds.set(name, { released: false, waiters: [] });
  return state.holds.get(name);
}

function issueAccessToken(accountId) {
  const header = Buffer.from(JSON.stringify({ alg: "HS256", typ: "JWT" })).toString("base64url");
  const exp = Math.floor(Date.now() / 1000) + ACCESS_TOKEN_SECONDS;
  const payload = Buffer.from(JSON.stringify({ sub: accountId, exp })).toString("base64url");
  const sig = crypto.createHmac("sha256", tokenSecret).update(`${header}.${payload}`).digest("base64url");
  return `${header}.${payload}.${sig}`;
}

// The account id of a valid bearer token, else a 401.
function authenticate(req) {
  const auth = req.headers["authorization"] ?? "";
  const m = /^Bearer ([A-Za-z0-9_-]+)\.([A-Za-z0-9_-]+)\.([A-Za-z0-9_-]+)$/.exec(auth);
  if (!m) throw new ApiError(401, "unauthorized");
  const expected = crypto.createHmac("sha256", tokenSecret).update(`${m[1]}.${m[2]}`).digest();
  const given = Buffer.from(m[3], "base64url");
  if (given.length !== expected.length || !crypto.timingSafeEqual(given, expected))
    throw new ApiError(401, "unauthorized");
  const payload = JSON.parse(Buffer.from(m[2], "base64url").toString("utf8"));
  if (payload.exp < Date.now() / 1000 || !state.accounts.has(payload.sub)) throw new ApiError(401, "unauthorized");
  return payload.sub;
}

// The ledger of a request: a token this service issued names its account; for the engine's own
// tests any other bearer token names a ledger of its own, except one starting "bad".
function ledgerAccount(req) {
  const auth = req.headers["authorization"] ?? "";
  if (!auth.startsWith("Bearer ")) return null;
  try {
    return authenticate(req);
  } catch {
    const token = auth.slice(7);
    return token && !token.startsWith("bad") ? `token:${token}` : null;
  }
}

function requireString(body, key) {
  if (typeof body?.[key] !== "string") throw new ApiError(400, "bad_request");
  return body[key];
}

function requireKdf(body) {
  const kdf = { m_kib: body.kdf_m_kib, t: body.kdf_t, p: body.kdf_p, salt: body.kdf_salt };
  for (const k of ["m_kib", "t", "p"]) if (!Number.isInteger(kdf[k]) || kdf[k] < 0) throw new ApiError(400, "bad_request");
  if (typeof kdf.salt !== "string") throw new ApiError(400, "bad_request");
  return kdf;
}

function sessionAnswer(accountId, includeBundle) {
  const account = state.accounts.get(accountId);
  const refresh = crypto.randomBytes(32).toString("base64url");
  const session = { account_id: accountId, session_id: randomId(), device_id: randomId() };
  state.sessions.set(refresh, session);
  const answer = {
    access_token: issueAccessToken(accountId),
    refresh_token: refresh,
    expires_in: ACCESS_TOKEN_SECONDS,
    session_id: session.session_id,
    device_id: session.device_id,
  };
  if (includeBundle) {
    answer.key_bundle = account.key_bundle;
    answer.kdf = account.kdf;
  }
  return answer;
}

// ---- Account routes ----------------------------------------------------------------------------

const routes = {
  "/v1/auth/register/start": (body) => {
    const email = requireString(body, "email");
    if (state.byEmail.has(email)) throw new ApiError(409, "email_taken");
    const accountId = randomId();
    const registrationId = randomId();
    const { registrationResponse } = opaque.server.createRegistrationResponse({
      serverSetup: state.serverSetup,
      userIdentifier: accountId,
      registrationRequest: b64ToUrl(requireString(body, "opaque_request")),
    });
    state.registrations.set(registrationId, { email, account_id: accountId });
    return { registration_id: registrationId, opaque_response: urlToB64(registrationResponse) };
  },
  "/v1/auth/register/finish": (body) => {
    const reg = state.registrations.get(requireString(body, "registration_id"));
    if (!reg) throw new ApiError(404, "unknown_registration");
    state.registrations.delete(body.registration_id);
    const account = {
      email: reg.email,
      record: b64ToUrl(requireString(body, "opaque_upload")),
      key_bundle: requireString(body, "key_bundle"),
      kdf: requireKdf(body),
      totp: sixDigits(),
    };
    state.accounts.set(reg.account_id, account);
    state.byEmail.set(reg.email, reg.account_id);
    return { account_id: reg.account_id };
  },
  "/v1/auth/login/start": (body) => {
    const email = requireString(body, "email");
    const accountId = state.byEmail.get(email);
    // An unknown e-mail gets the package's dummy answer, so it looks like any other.
    const { serverLoginState, loginResponse } = opaque.server.startLogin({
      serverSetup: state.serverSetup,
      userIdentifier: accountId ?? email,
      registrationRecord: accountId ? state.accounts.get(accountId).record : null,
      startLoginRequest: b64ToUrl(requireString(body, "opaque_request")),
    });
    const loginId = randomId();
    state.logins.set(loginId, { account_id: accountId, serverLoginState });
    return { login_id: loginId, opaque_response: urlToB64(loginResponse) };
  },
  "/v1/auth/login/finish": (body) => {
    const login = state.logins.get(requireString(body, "login_id"));
    if (!login) throw new ApiError(404, "unknown_login");
    state.logins.delete(body.login_id);
    let ok = false;
    try {
      opaque.server.finishLogin({
        serverLoginState: login.serverLoginState,
        finishLoginRequest: b64ToUrl(requireString(body, "opaque_finish")),
      });
      ok = login.account_id !== undefined;
    } catch {
      ok = false;
    }
    if (!ok) throw new ApiError(401, "invalid_credentials");
    const pending = randomId();
    state.pendingAuth.set(pending, login.account_id);
    return { pending_auth_id: pending };
  },
  "/v1/auth/totp/verify": (body) => {
    const accountId = state.pendingAuth.get(requireString(body, "pending_auth_id"));
    if (!accountId) throw new ApiError(401, "unknown_pending_auth");
    if (requireString(body, "code") !== state.accounts.get(accountId).totp) throw new ApiError(401, "invalid_totp");
    state.pendingAuth.delete(body.pending_auth_id);
    return sessionAnswer(accountId, body.include_bundle === true);
  },
  "/v1/auth/passphrase/change/start": (body, req) => {
    const accountId = authenticate(req);
    if (requireString(body, "totp_code") !== state.accounts.get(accountId).totp) throw new ApiError(401, "invalid_totp");
    const { registrationResponse } = opaque.server.createRegistrationResponse({
      serverSetup: state.serverSetup,
      userIdentifier: accountId,
      registrationRequest: b64ToUrl(requireString(body, "opaque_request")),
    });
    const changeId = randomId();
    state.changes.set(changeId, { account_id: accountId });
    return { change_id: changeId, opaque_response: urlToB64(registrationResponse) };
  },
  "/v1/auth/passphrase/change/finish": (body, req) => {
    const accountId = authenticate(req);
    const change = state.changes.get(requireString(body, "change_id"));
    if (!change || change.account_id !== accountId) throw new ApiError(404, "unknown_change");
    const account = state.accounts.get(accountId);
    const kdf = requireKdf(body);
    const keyBundle = requireString(body, "key_bundle");
    const record = b64ToUrl(requireString(body, "opaque_upload"));
    state.changes.delete(body.change_id);
    Object.assign(account, { record, key_bundle: keyBundle, kdf });
    return { ok: true };
  },
};

const accounts = installAccountRoutes({
  routes, state, ApiError, issueAccessToken, authenticate, requireString, randomId, sessionAnswer,
});
const devices = installDeviceRoutes({ routes, state, ApiError, authenticate, requireString });

// ---- HTTP --------------------------------------------------------------------------------------

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on("data", (chunk) => {
      size += chunk.length;
      if (size > MAX_BODY_BYTES) {
        reject(new ApiError(413, "body_too_large"));
        req.destroy();
        return;
      }
      chunks.push(chunk);
    });
    req.on("end", () => resolve(Buffer.concat(chunks)));
    req.on("error", reject);
  });
}

function sendJson(res, status, value) {
  const text = JSON.stringify(value);
  res.writeHead(status, { "content-type": "application/json", "content-length": Buffer.byteLength(text) });
  res.end(text);
}

// A server on the limits above whose handler receives the whole body; a body over the cap, or
// one that breaks off, is answered here.
function hardened(handler) {
  const server = http.createServer(async (req, res) => {
    let raw;
    try {
      raw = await readBody(req);
    } catch (e) {
      return sendJson(res, e.status ?? 400, { error: e.code ?? "bad_request" });
    }
    return handler(req, res, raw);
  });
  server.headersTimeout = HEADERS_TIMEOUT_MS;
  server.requestTimeout = REQUEST_TIMEOUT_MS;
  server.maxConnections = MAX_CONNECTIONS;
  return server;
}

function serviceServer(logFile) {
  return hardened((req, res, raw) => {
    // Joined as text: a path starting "//" must stay a path, not name a host.
    const url = new URL(`http://127.0.0.1${req.url ?? "/"}`);
    const path = url.pathname;
    if (logFile) {
      // Blob chunks are logged by size and digest, not as text.
      const isChunk = req.method === "POST" && path === "/v1/blobs";
      const line = { method: req.method, path, query: url.search, headers: req.headers };
      if (isChunk) {
        line.body_bytes = raw.length;
        line.body_sha256 = crypto.createHash("sha256").update(raw).digest("hex");
      } else line.body = raw.toString("utf8");
      fs.appendFileSync(logFile, JSON.stringify(line) + "\n", { mode: 0o600 });
    }
    const closing = state.closeAfter.get(path) ?? 0;
    if (closing > 0) {
      // The answer goes out whole, then the connection closes, as when a keep-alive time runs out.
      state.closeAfter.set(path, closing - 1);
      const socket = req.socket;
      res.on("finish", () => socket.destroy());
    }
    const fault = state.faults.get(path)?.shift();
    if (fault) return applyFault(fault, req, res);
    if (isLedgerPath(path)) {
      const account = ledgerAccount(req);
      const send = (status, value) => sendJson(res, status, value);
      if (!account) return send(401, { error: "unauthorized" });
      return ledgers.handle(req, res, raw, url, account, send);
    }
    const route = routes[path];
    try {
      const body = raw.length ? JSON.parse(raw.toString("utf8")) : null;
      if (req.method !== "POST") {
        const answer =
          accounts.handle(req.method, path, url, body, req) ?? devices.handle(req.method, path, url, body, req);
        return answer === undefined ? sendJson(res, 404, { error: "not_found" }) : sendJson(res, 200, answer);
      }
      if (!route) return sendJson(res, 404, { error: "not_found" });
      sendJson(res, 200, route(body, req));
    } catch (e) {
      if (e instanceof ApiError) return sendJson(res, e.status, { error: e.code });
      if (e instanceof SyntaxError) return sendJson(res, 400, { error: "bad_json" });
      sendJson(res, 500, { error: "internal" });
    }
  });
}

// A canned next answer for one path: {path, status, headers, body (a JSON value), raw (text,
// sent as text/html unless content_type says otherwise), raw_bytes (that many "x" as the raw
// text), delay_ms, hold (a name: the answer waits until /release names it), drop (close without
// an answer)}.
async function applyFault(fault, req, res) {
  if (typeof fault.hold === "string") {
    const hold = holdNamed(fault.hold);
    if (!hold.released) await new Promise((r) => hold.waiters.push(r));
  }
  if (fault.delay_ms) await new Promise((r) => setTimeout(r, fault.delay_ms));
  if (fault.drop) return req.socket.destroy();
  if (fault.raw_bytes !== undefined) fault.raw = "x".repeat(fault.raw_bytes);
  const text = fault.raw ?? (fault.body === undefined ? "" : JSON.stringify(fault.body));
  const type = fault.raw !== undefined ? fault.content_type ?? "text/html" : "application/json";
  res.writeHead(fault.status ?? 200, {
    ...(fault.headers ?? {}),
    "content-type": type,
    "content-length": Buffer.byteLength(text),
  });
  res.end(text);
}

function controlServer() {
  return hardened((req, res, raw) => {
    const url = new URL(req.url ?? "/", "http://127.0.0.1");
    try {
      if (req.method === "POST" && url.pathname === "/fault") {
        const fault = JSON.parse(raw.toString("utf8"));
        if (typeof fault.path !== "string") return sendJson(res, 400, { error: "path required" });
        if (!state.faults.has(fault.path)) state.faults.set(fault.path, []);
        state.faults.get(fault.path).push(fault);
        return sendJson(res, 200, { ok: true });
      }
      // The next {times} answers to {path} close their connection once sent.
      if (req.method === "POST" && url.pathname === "/close-after") {
        const { path, times = 1 } = JSON.parse(raw.toString("utf8"));
        if (typeof path !== "string" || !Number.isInteger(times)) return sendJson(res, 400, { error: "path required" });
        state.closeAfter.set(path, times);
        return sendJson(res, 200, { ok: true });
      }
      // How many connections the service port accepted so far.
      if (req.method === "GET" && url.pathname === "/connections") {
        return sendJson(res, 200, { connections: state.connections });
      }
      // Lets the answers held under {hold} go, now and from now on.
      if (req.method === "POST" && url.pathname === "/release") {
        const { hold: name } = JSON.parse(raw.toString("utf8"));
        if (typeof name !== "string") return sendJson(res, 400, { error: "hold required" });
        const hold = holdNamed(name);
        hold.released = true;
        for (const go of hold.waiters.splice(0)) go();
        return sendJson(res, 200, { ok: true });
      }
      // A named fault of the ledger routes: {name, times, arg} (README lists the names).
      if (req.method === "POST" && url.pathname === "/ledger-fault") {
        const fault = JSON.parse(raw.toString("utf8"));
        if (typeof fault.name !== "string") return sendJson(res, 400, { error: "name required" });
        ledgers.arm(fault);
        return sendJson(res, 200, { ok: true });
      }
      // Disarms every named fault still armed, so that one test's leftovers never reach another.
      if (req.method === "POST" && url.pathname === "/ledger-fault/clear") {
        ledgers.faults = [];
        return sendJson(res, 200, { ok: true });
      }
      // One ledger: its head and its entries with the hashes this service computed.
      if (req.method === "GET" && url.pathname === "/ledger") {
        const token = url.searchParams.get("token");
        const account = url.searchParams.get("account") ?? (token ? `token:${token}` : "");
        return sendJson(res, 200, ledgers.state(account));
      }
      // An account registered by the package's own client, stretching as our client does: our
    // client's sign-in to it checks the stretching byte for byte.
    if (req.method === "POST" && url.pathname === "/register") {
      const { email, password, key_bundle = "", kdf = null } = JSON.parse(raw.toString("utf8"));
      if (typeof email !== "string" || typeof password !== "string" || state.byEmail.has(email))
        return sendJson(res, 400, { error: "bad_request" });
      const accountId = randomId();
      const { clientRegistrationState, registrationRequest } = opaque.client.startRegistration({ password });
      const { registrationResponse } = opaque.server.createRegistrationResponse({
        serverSetup: state.serverSetup,
        userIdentifier: accountId,
        registrationRequest,
      });
      const { registrationRecord } = opaque.client.finishRegistration({
        clientRegistrationState,
        registrationResponse,
        password,
        keyStretching: { "argon2id-custom": CLIENT_STRETCHING },
      });
      state.accounts.set(accountId, { email, record: registrationRecord, key_bundle, kdf, totp: sixDigits() });
      state.byEmail.set(email, accountId);
      return sendJson(res, 200, { account_id: accountId });
    }
    // The current TOTP code and what the service keeps of an account, by e-mail.
      if (req.method === "POST" && (url.pathname === "/totp" || url.pathname === "/account")) {
        const { email } = JSON.parse(raw.toString("utf8"));
        const accountId = state.byEmail.get(email ?? "");
        if (!accountId) return sendJson(res, 404, { error: "unknown account" });
        const { totp, key_bundle, kdf } = state.accounts.get(accountId);
        if (url.pathname === "/totp") return sendJson(res, 200, { account_id: accountId, code: totp });
        return sendJson(res, 200, { account_id: accountId, key_bundle, kdf });
      }
      if (req.method === "POST") {
        const answer = accounts.control(url.pathname, JSON.parse(raw.toString("utf8") || "null"));
        if (answer === null) return sendJson(res, 404, { error: "unknown" });
        if (answer !== undefined) return sendJson(res, 200, answer);
      }
      sendJson(res, 404, { error: "not_found" });
    } catch {
      sendJson(res, 400, { error: "bad_request" });
    }
  });
}

function listen(server, port) {
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, "127.0.0.1", () => resolve(server.address().port));
  });
}

let ledgers = null;

async function main() {
  const args = parseArgs(process.argv.slice(2));
  if (args.data) fs.mkdirSync(args.data, { recursive: true, mode: 0o700 });
  ledgers = new Ledgers({ dataDir: args.data, quota: args.quota, maxFile: args.maxFile, minVersion: args.minVersion });
  await opaque.ready;
  state.serverSetup = opaque.server.createSetup();
  if (args.log) fs.writeFileSync(args.log, "", { mode: 0o600 });
  const service = serviceServer(args.log);
  service.on("connection", () => state.connections++);
  const servicePort = await listen(service, args.port);
  const controlPort = await listen(controlServer(), 0);
  process.stdout.write(`listening ${servicePort} control ${controlPort}\n`);
  // The test that started us going away ends us too.
  process.stdin.on("end", () => process.exit(0));
  process.stdin.resume();
}

main().catch((e) => {
  process.stderr.write(`fake-sync-service: ${e.stack ?? e}\n`);
  process.exit(1);
});
