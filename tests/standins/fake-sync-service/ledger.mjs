// The ledger and blob routes of the stand-in: one append-only ledger of signed entries per
// account, chunked blob upload and download. Entry hashes are computed here from the entry's
// fields by this file's own manifest code, so the stand-in is an independent check of the
// client library's.
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { blake3 } from "@noble/hashes/blake3.js";

export const MANIFEST_LABEL = "vellumly/manifest/v1";
const CHUNK_BYTES = 1 << 20;
const ZERO_HASH = Buffer.alloc(32).toString("base64");
const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const ENTRY_KEYS = ["file_id", "path_ct", "size", "client_mtime", "version", "parent_version", "device_id", "tombstone",
  "blob_ref", "wrapped_ck", "prev_entry_hash", "last_seen_head", "entry_sig", "op_id"];

const uuidBytes = (text) => Buffer.from(text.replace(/-/g, ""), "hex");
function u64(value) {
  const b = Buffer.alloc(8);
  b.writeBigUInt64LE(BigInt(value));
  return b;
}

export function manifestBytes(e) {
  const parts = [Buffer.from(MANIFEST_LABEL, "ascii")];
  const field = (bytes) => {
    const len = Buffer.alloc(4);
    len.writeUInt32LE(bytes.length);
    parts.push(len, bytes);
  };
  field(uuidBytes(e.file_id));
  field(Buffer.from(e.path_ct, "base64"));
  field(u64(e.size));
  field(u64(e.client_mtime));
  field(u64(e.version));
  field(u64(e.parent_version));
  field(uuidBytes(e.device_id));
  field(Buffer.from([e.tombstone ? 1 : 0]));
  field(Buffer.from(e.blob_ref, "utf8"));
  field(Buffer.from(e.wrapped_ck, "base64"));
  field(Buffer.from(e.prev_entry_hash, "base64"));
  field(Buffer.from(e.last_seen_head, "base64"));
  field(uuidBytes(e.op_id));
  return Buffer.concat(parts);
}

export function entryHash(e) {
  return Buffer.from(blake3(Buffer.concat([manifestBytes(e), Buffer.from(e.entry_sig, "base64")]))).toString("base64");
}

// Checks an entry's signature with a raw 32-byte Ed25519 public key.
export function verifyEntry(e, publicKey) {
  const der = Buffer.concat([Buffer.from("302a300506032b6570032100", "hex"), publicKey]);
  const key = crypto.createPublicKey({ key: der, format: "der", type: "spki" });
  return crypto.verify(null, manifestBytes(e), key, Buffer.from(e.entry_sig, "base64"));
}

export function isLedgerPath(p) {
  return p === "/v1/blobs" || p.startsWith("/v1/blobs/") || p === "/v1/manifest/commit" || p === "/v1/changes";
}

// Compares dotted version texts number by number.
function versionBelow(a, b) {
  const x = a.split(".").map(Number), y = b.split(".").map(Number);
  for (let i = 0; i < Math.max(x.length, y.length); i++) {
    if ((x[i] ?? 0) !== (y[i] ?? 0)) return (x[i] ?? 0) < (y[i] ?? 0);
  }
  return false;
}

export class Ledgers {
  constructor({ dataDir, quota, maxFile, minVersion }) {
    this.dataDir = dataDir;
    this.quota = quota;
    this.maxFile = maxFile;
    this.minVersion = minVersion;
    this.ledgers = new Map(); // account -> {entries: [{seq, entry, hash}], used}
    this.uploads = new Map(); // blob ref -> {count, chunks: Map}
    this.blobs = new Map(); // blob ref -> Buffer (also written under dataDir when given)
    this.faults = []; // {name, times, arg}
  }

  ledger(account) {
    if (!this.ledgers.has(account)) this.ledgers.set(account, { entries: [], used: 0 });
    return this.ledgers.get(account);
  }

  head(account) {
    const l = this.ledger(account);
    const last = l.entries.at(-1);
    return { seq: last ? last.seq : 0, head_hash: last ? last.hash : ZERO_HASH };
  }

  // Takes one armed fault of this name, if any.
  take(name) {
    const f = this.faults.find((x) => x.name === name && x.times > 0);
    if (!f) return null;
    f.times -= 1;
    return f;
  }

  arm({ name, times = 1, arg = null }) {
    this.faults.push({ name, times, arg });
  }

  state(account) {
    return { head: this.head(account), entries: this.ledger(account).entries.map(({ seq, entry, hash }) => ({ seq, entry, hash })) };
  }

  // Answers one request under /v1/, or returns false when the path is not ours.
  handle(req, res, raw, url, account, send) {
    const p = url.pathname;
    if (this.minVersion) {
      const v = req.headers["x-vellumly-client-version"];
      if (typeof v !== "string" || versionBelow(v, this.minVersion)) return send(426, { min_version: this.minVersion });
    }
    if (req.method === "POST" && p === "/v1/blobs") return this.chunk(req, res, raw, send);
    if (req.method === "GET" && p.startsWith("/v1/blobs/")) return this.download(res, decodeURIComponent(p.slice(10)), send);
    if (req.method === "POST" && p === "/v1/manifest/commit") return this.commit(res, raw, account, send);
    if (req.method === "GET" && p === "/v1/changes") return this.changes(url, account, send);
    return send(404, { error: "not_found" });
  }

  chunk(req, res, raw, send) {
    const ref = req.headers["x-blob-ref"];
    const index = Number(req.headers["x-chunk-index"]);
    const count = Number(req.headers["x-chunk-count"]);
    if (typeof ref !== "string" || !UUID_V4.test(ref) || !Number.isInteger(index) || !Number.isInteger(count) ||
        count < 1 || index < 0 || index >= count || raw.length > CHUNK_BYTES)
      return send(400, { error: "bad_chunk" });
    const up = this.uploads.get(ref) ?? { count, chunks: new Map() };
    up.chunks.set(index, raw);
    this.uploads.set(ref, up);
    if (up.chunks.size === up.count) {
      const blob = Buffer.concat([...Array(up.count).keys()].map((i) => up.chunks.get(i)));
      this.blobs.set(ref, blob);
      if (this.dataDir) fs.writeFileSync(path.join(this.dataDir, `${ref}.blob`), blob, { mode: 0o600 });
      this.uploads.delete(ref);
    }
    const drop = this.faults.find((f) => f.name === "drop_after_chunk" && f.times > 0 && f.arg === index);
    if (drop) {
      drop.times -= 1;
      return res.socket.destroy();
    }
    return send(200, { ok: true });
  }

  download(res, ref, send) {
    let blob = this.blobs.get(ref);
    if (!blob) return send(404, { error: "not_found" });
    if (this.take("flip_blob_byte") && blob.length) {
      blob = Buffer.from(blob);
      blob[0] ^= 0x01;
    }
    if (this.take("extra_blob_byte")) blob = Buffer.concat([blob, Buffer.from([0])]);
    res.writeHead(200, { "content-type": "application/octet-stream", "content-length": blob.length });
    res.end(blob);
  }

  commit(res, raw, account, send) {
    let entry;
    try {
      entry = JSON.parse(raw.toString("utf8"));
    } catch {
      return send(400, { error: "bad_json" });
    }
    if (!entry || ENTRY_KEYS.some((k) => entry[k] === undefined)) return send(400, { error: "bad_entry" });
    const other = this.take("conflict_other");
    if (other) return send(409, other.arg ?? { error: "other_conflict" });
    const l = this.ledger(account);
    const head = this.head(account);
    if (entry.prev_entry_hash !== head.head_hash) return send(409, { error: "stale_head", head });
    if (this.maxFile !== null && entry.size > this.maxFile) return send(413, { error: "file_too_large" });
    if (this.quota !== null && l.used + entry.size > this.quota) return send(413, { error: "quota_exceeded" });
    const hash = entryHash(entry);
    const seq = head.seq + 1;
    l.entries.push({ seq, entry, hash });
    l.used += entry.size;
    if (this.take("commit_lost")) return res.socket.destroy();
    const forked = Boolean(this.take("forked"));
    return send(200, { seq, head_hash: hash, forked });
  }

  changes(url, account, send) {
    const since = Number(url.searchParams.get("since") ?? "0");
    let items = this.ledger(account).entries.filter((e) => e.seq > since)
      .map(({ seq, entry }) => ({ seq, entry: { ...entry } }));
    if (items.length) {
      if (this.take("feed_gap")) items[0].seq += 1;
      if (this.take("feed_repeat")) items.push({ ...items.at(-1) });
      if (this.take("feed_bad_sig")) {
        const sig = Buffer.from(items[0].entry.entry_sig, "base64");
        sig[0] ^= 0x01;
        items[0].entry.entry_sig = sig.toString("base64");
      }
      if (this.take("feed_short_sig")) {
        items[0].entry.entry_sig = Buffer.from(items[0].entry.entry_sig, "base64").subarray(0, 63).toString("base64");
      }
      if (this.take("feed_wrong_prev")) items[0].entry.prev_entry_hash = Buffer.alloc(32, 7).toString("base64");
      if (this.take("feed_unknown_last_seen")) items[0].entry.last_seen_head = Buffer.alloc(32, 9).toString("base64");
    }
    return send(200, items);
  }
}
