// The worker's side of the page (appended to the core's WebAssembly glue).
// Each worker does the jobs the page gives it, reading the packed file in
// slices from the File object, so that neither the page's thread nor its
// memory carries the work.
//
// The worker that lists a file keeps the listing: the page shows it a screen
// at a time and asks for the rows in view, filtered and sorted here.
//   {type: "list", file, codepage, slice, filter, sort, dir}   reads every
//       entry with its damage; answers "count" as rows come, then "end" or
//       "error" with the totals
//   {type: "view", filter, sort, dir, seq}   which rows, in which order;
//       answers {type: "view", seq, shown, total}
//   {type: "rows", from, count, seq}   rows of the view; answers {type:
//       "rows", seq, from, rows}
//   {type: "icon", index, at, bytes}   an entry's icon as RGBA pixels
//   {type: "stop"}   reads no further; what was read stays listed
// Other workers do one job each:
//   {type: "extract", file, entry, codepage, slice}   one file's bytes
//   {type: "preview", file, entry, codepage, slice}   the start of one file
//       as text, a picture or bytes
//   {type: "zip", file, codepage, slice, folder}   the whole archive, or one
//       folder (its stored name in hex), as a zip
// and answer with {type: "progress" | "download" | "preview" | "note" |
// "error" | "failed", ...}.
"use strict";

const NEED_INPUT = 0, AGAIN = 1, NEED_EAS = 2, DONE = 3;
const MODE = {list: 0, scan: 1, extract: 2, zip: 3};
const DEFAULT_SLICE = 1 << 20;
// A preview reads no more of a file than this.
const PREVIEW_BYTES = 4 << 20;
// The largest side of a picture a preview draws, and of an icon.
const PREVIEW_SIDE = 4096, ICON_SIDE = 1024;

let ready = false;
const queued = [];
Module.onRuntimeInitialized = () => {
    ready = true;
    for (const e of queued.splice(0)) receive(e);
};
self.onmessage = (e) => (ready ? receive(e) : queued.push(e));

function receive(e) {
    const m = e.data;
    let work;
    if (m.type === "list") work = listJob(m);
    else if (m.type === "stop") work = Promise.resolve(listing.stopped = true);
    else if (m.type === "view") work = Promise.resolve(setView(m));
    else if (m.type === "rows") work = Promise.resolve(sendRows(m));
    else if (m.type === "icon") work = iconJob(m);
    else if (m.type === "extract") work = extractJob(m);
    else if (m.type === "preview") work = previewJob(m);
    else if (m.type === "zip") work = zipJob(m);
    else return;
    work.catch((err) => postMessage({type: "failed", text: describe(err)}));
}

function describe(err) {
    if (err && err.message) return err.message;
    return String(err);
}

// --- the listing ---------------------------------------------------------------

// Every row read so far, and the view of them the page shows: the positions
// of the rows the filter keeps, in the order asked for.
const listing = {file: null, rows: [], order: [], filter: "", sort: "", dir: 1, sorted: true,
                 stopped: false};

function keyOf(row) {
    if (row.key === undefined) row.key = (row.name + "\n" + (row.longname || "")).toLowerCase();
    return row.key;
}

function kept(row) {
    return listing.filter === "" || keyOf(row).includes(listing.filter);
}

// What each column sorts by.
const SORT_KEYS = {
    name: (r) => r.name.toLowerCase(),
    size: (r) => r.size,
    packed: (r) => r.packed,
    time: (r) => r.time_text,
    attr: (r) => r.attr_text,
    eas: (r) => r.eas.length * 1e12 + r.feasize,
    status: (r) => r.problems.length * 2 + (r.warnings.length > 0 ? 1 : 0),
};

function sortView() {
    if (listing.sorted) return;
    listing.sorted = true;
    const by = SORT_KEYS[listing.sort];
    if (!by) return;
    const rows = listing.rows, dir = listing.dir;
    const keys = new Map();
    for (const i of listing.order) keys.set(i, by(rows[i]));
    listing.order.sort((a, b) => {
        const x = keys.get(a), y = keys.get(b);
        return x < y ? -dir : x > y ? dir : a - b;
    });
}

function setView(m) {
    listing.filter = (m.filter || "").toLowerCase();
    listing.sort = m.sort || "";
    listing.dir = m.dir < 0 ? -1 : 1;
    listing.order = [];
    listing.rows.forEach((r, i) => kept(r) && listing.order.push(i));
    listing.sorted = listing.sort === "";
    sortView();
    if (m.seq !== undefined)
        postMessage({type: "view", seq: m.seq, shown: listing.order.length,
                     total: listing.rows.length});
}

function addRow(row) {
    const i = listing.rows.length;
    listing.rows.push(row);
    if (!kept(row)) return;
    listing.order.push(i);
    if (listing.sort !== "") listing.sorted = false;
}

function sendRows(m) {
    sortView();
    const from = Math.max(0, m.from), to = Math.min(listing.order.length, from + m.count);
    const rows = [];
    for (let p = from; p < to; p++) rows.push(listing.rows[listing.order[p]]);
    postMessage({type: "rows", seq: m.seq, from, rows});
}

function postCount() {
    postMessage({type: "count", total: listing.rows.length, shown: listing.order.length,
                 sorted: listing.sort !== ""});
}

async function listJob(m) {
    listing.file = m.file;
    listing.rows = [];
    listing.stopped = false;
    setView(m);
    const job = newJob(MODE.list, m.codepage, m.file);
    try {
        await pump(job, m.file, 0, {
            slice: m.slice,
            enough: () => listing.stopped,
            progress: (done) => {
                postCount();
                postMessage({type: "progress", what: "reading", done, total: m.file.size});
            },
            onMessage: (msg) => {
                if (msg.type === "entry") {
                    addRow(msg);
                } else if (msg.type === "end" || msg.type === "error") {
                    postCount();
                    // The end says how much memory the core took, for the
                    // page to show that slices, not the file, went through it.
                    postMessage(Object.assign(msg, {memory: HEAPU8.length}));
                }
            },
        });
    } finally {
        _cvw_free(job);
    }
}

// An entry's icon, read from the file where the listing found it.
async function iconJob(m) {
    const bytes = new Uint8Array(await listing.file.slice(m.at, m.at + m.bytes).arrayBuffer());
    const picture = pictureOf(bytes, 0, ICON_SIDE);
    if (!picture) return;
    postMessage(Object.assign({type: "icon", index: m.index}, picture), [picture.rgba.buffer]);
}

// The picture the core decodes from an OS/2 icon or bitmap file, or null.
function pictureOf(bytes, size, side) {
    const p = _malloc(Math.max(bytes.length, 1));
    HEAPU8.set(bytes, p);
    const ok = _cvw_picture(p, bytes.length, size, side);
    _free(p);
    if (!ok) return null;
    const width = _cvw_picture_width(), height = _cvw_picture_height();
    const at = _cvw_picture_rgba();
    return {width, height, rgba: HEAPU8.slice(at, at + width * height * 4)};
}

// --- one job each ----------------------------------------------------------------

// The bytes the page may save, kept as a Blob (which the browser may hold
// on disk) with a tail of recent pieces.  A write may go back to bytes
// already written, as a zip writer does to fill in sizes and checksums.
class Output {
    constructor() {
        this.blob = new Blob([]);
        this.blobSize = 0;
        this.tail = [];  // pieces after the blob, in order
        this.size = 0;
    }
    write(offset, bytes) {
        if (offset > this.size) {
            this.append(new Uint8Array(offset - this.size));
        }
        if (offset === this.size) {
            this.append(bytes);
            return;
        }
        const end = offset + bytes.length;
        if (end > this.size) {
            this.append(new Uint8Array(end - this.size));
        }
        if (offset >= this.blobSize) {
            this.patchTail(offset, bytes);
        } else {
            this.flush();
            this.blob = new Blob([this.blob.slice(0, offset), bytes, this.blob.slice(end)]);
        }
    }
    append(bytes) {
        this.tail.push(bytes);
        this.size += bytes.length;
        if (this.size - this.blobSize >= (8 << 20)) this.flush();
    }
    patchTail(offset, bytes) {
        let at = this.blobSize;
        for (const piece of this.tail) {
            const from = Math.max(offset, at), to = Math.min(offset + bytes.length, at + piece.length);
            if (from < to) piece.set(bytes.subarray(from - offset, to - offset), from - at);
            at += piece.length;
        }
    }
    flush() {
        if (this.tail.length === 0) return;
        this.blob = new Blob([this.blob, ...this.tail]);
        this.blobSize = this.size;
        this.tail = [];
    }
    take(type) {
        this.flush();
        return new Blob([this.blob], {type});
    }
}

let output = null;
Module.onWrite = (offset, bytes) => output.write(offset, bytes);

// A job on `file`, whose name the tester's summary line gives.
function newJob(mode, codepage, file) {
    const cp = stringOnHeap(codepage), name = stringOnHeap(file.name);
    const job = _cvw_job(mode, cp, name);
    _free(cp);
    _free(name);
    if (job === 0) throw new Error("code page " + codepage + " is not known");
    return job;
}

function stringOnHeap(text) {
    const n = lengthBytesUTF8(text) + 1;
    const p = _malloc(n);
    stringToUTF8(text, p, n);
    return p;
}

// Feeds the job the file from `start` in slices until the job is done,
// handing each message it says to onMessage and each piece of output to
// onOutput.  options.eas(index) gives a zip job an entry's EA block;
// options.enough() ends the job early once it returns true.
async function pump(job, file, start, options) {
    const slice = options.slice || DEFAULT_SLICE;
    const size = file.size;
    let pos = start;
    let want = NEED_INPUT;
    let lastProgress = 0;
    for (;;) {
        drain(job, options);
        if (want === DONE || (options.enough && options.enough())) break;
        if (want === AGAIN) {
            want = _cvw_run(job);
            continue;
        }
        if (want === NEED_EAS) {
            const block = await options.eas();
            HEAPU8.set(block, _cvw_ea_room(job, block.length));
            want = _cvw_give_eas(job);
            continue;
        }
        // Chunk data a scan passes over is never read.
        const skip = options.scan ? _cvw_skippable(job) : 0;
        if (skip > 0) {
            const n = Math.min(skip, size - pos);
            _cvw_skipped(job, n);
            pos += n;
            if (pos < size) continue;
        }
        const n = Math.min(slice, size - pos);
        const bytes = n > 0 ? new Uint8Array(await file.slice(pos, pos + n).arrayBuffer()) : null;
        const room = _cvw_room(job, n);
        if (bytes) HEAPU8.set(bytes, room);
        pos += n;
        want = _cvw_feed(job, n, pos >= size ? 1 : 0);
        const now = Date.now();
        if (options.progress && now - lastProgress >= 100) {
            lastProgress = now;
            options.progress(pos - start);
        }
    }
    if (options.progress) options.progress(pos - start);
}

function drain(job, options) {
    const text = UTF8ToString(_cvw_messages(job));
    const n = _cvw_output_size(job);
    if (n > 0 && options.onOutput) {
        const p = _cvw_output(job);
        options.onOutput(HEAPU8.slice(p, p + n));
    }
    _cvw_clear(job);
    if (text.length === 0) return;
    for (const line of text.split("\n")) {
        if (line.length > 0) options.onMessage(JSON.parse(line));
    }
}

function progressTo(total, what) {
    return (done) => postMessage({type: "progress", what, done, total});
}

// One entry's bytes, up to `limit` of them: the pieces, and its row.
async function readEntry(m, limit, what) {
    const job = newJob(MODE.extract, m.codepage, m.file);
    const pieces = [];
    let entry = null, got = 0;
    try {
        await pump(job, m.file, m.entry.offset, {
            slice: m.slice,
            progress: progressTo(Math.min(m.entry.size, limit), what),
            onOutput: (bytes) => {
                pieces.push(bytes);
                got += bytes.length;
            },
            enough: () => got >= limit,
            onMessage: (msg) => {
                if (msg.type === "entry") entry = msg;
                else if (msg.type === "error") postMessage({type: "error", text: msg.text});
            },
        });
    } finally {
        _cvw_free(job);
    }
    return {pieces, entry, got};
}

async function extractJob(m) {
    const {pieces, entry} = await readEntry(m, Infinity, "extracting");
    const blob = new Blob(pieces, {type: "application/octet-stream"});
    postMessage({type: "download", blob, index: m.entry.index,
                 problems: entry ? entry.problems : ["the entry could not be read"]});
}

// Pictures a browser draws by itself, by their first bytes.
const IMAGE_TYPES = [
    [[0x89, 0x50, 0x4E, 0x47], "image/png"],
    [[0xFF, 0xD8, 0xFF], "image/jpeg"],
    [[0x47, 0x49, 0x46, 0x38], "image/gif"],
];

function hexOf(bytes) {
    return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join(" ");
}

async function previewJob(m) {
    const {pieces, got} = await readEntry(m, PREVIEW_BYTES, "reading for a preview");
    const bytes = new Uint8Array(Math.min(got, PREVIEW_BYTES));
    let at = 0;
    for (const p of pieces) {
        const n = Math.min(p.length, bytes.length - at);
        bytes.set(p.subarray(0, n), at);
        at += n;
    }
    const whole = m.entry.size <= PREVIEW_BYTES;
    const reply = {type: "preview", index: m.entry.index, size: m.entry.size, whole};
    const picture = pictureOf(bytes, 0, PREVIEW_SIDE);
    if (picture) {
        postMessage(Object.assign(reply, {kind: "picture"}, picture), [picture.rgba.buffer]);
        return;
    }
    const image = IMAGE_TYPES.find(([magic]) => magic.every((b, i) => bytes[i] === b));
    if (image && whole) {
        postMessage(Object.assign(reply, {kind: "image", blob: new Blob([bytes], {type: image[1]})}));
        return;
    }
    const cp = stringOnHeap(m.codepage);
    const p = _malloc(Math.max(bytes.length, 1));
    HEAPU8.set(bytes, p);
    const text = UTF8ToString(_cvw_text(cp, p, bytes.length));
    _free(p);
    _free(cp);
    if (text.length > 0 || bytes.length === 0) {
        postMessage(Object.assign(reply, {kind: "text", text}));
        return;
    }
    postMessage(Object.assign(reply, {kind: "binary", hex: hexOf(bytes.subarray(0, 256))}));
}

async function zipJob(m) {
    // Both the zip and the tar keep an entry's EAs ahead of its data, and a
    // packed file keeps them after it: a first pass over the framing finds
    // each EA block, the second reads the entries.
    const blocks = new Map();
    let job = newJob(MODE.scan, m.codepage, m.file);
    try {
        await pump(job, m.file, 0, {
            scan: true,
            slice: m.slice,
            progress: progressTo(m.file.size, "looking for EAs"),
            onMessage: (msg) => {
                if (msg.type === "entry" && msg.feasize > 0 && msg.ea_offset !== undefined)
                    blocks.set(msg.index, [msg.ea_offset, msg.feasize]);
            },
        });
    } finally {
        _cvw_free(job);
    }
    output = new Output();
    let waiting = -1;
    const messages = [];
    let failure = null;
    job = newJob(MODE.zip, m.codepage, m.file);
    if (m.folder) {
        const path = new Uint8Array(m.folder.length / 2);
        for (let i = 0; i < path.length; i++) path[i] = parseInt(m.folder.substr(2 * i, 2), 16);
        const p = _malloc(Math.max(path.length, 1));
        HEAPU8.set(path, p);
        _cvw_zip_folder(job, p, path.length);
        _free(p);
    }
    try {
        await pump(job, m.file, 0, {
            slice: m.slice,
            progress: progressTo(m.file.size, "making the zip"),
            eas: async () => {
                // Damage before the block: the entry goes without its EAs,
                // and the reader reports the damage when it gets there.
                if (!blocks.has(waiting)) return new Uint8Array(0);
                const [at, n] = blocks.get(waiting);
                return new Uint8Array(await m.file.slice(at, at + n).arrayBuffer());
            },
            onMessage: (msg) => {
                if (msg.type === "need_eas") waiting = msg.index;
                else if (msg.type === "note" || msg.type === "error") messages.push(msg);
                else if (msg.type === "failed") failure = msg;
            },
        });
    } finally {
        _cvw_free(job);
    }
    // A zip that could not be finished is not handed out.
    if (failure) {
        postMessage(failure);
        output = null;
        return;
    }
    for (const msg of messages) postMessage(msg);
    postMessage({type: "download", blob: output.take("application/zip"), zip: true});
    output = null;
}
