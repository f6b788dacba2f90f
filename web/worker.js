// The worker's side of the page (appended to the core's WebAssembly glue).
// Each worker does one job the page gives it, reading the packed file in
// slices from the File object, so that neither the page's thread nor its
// memory carries the work:
//   {type: "list", file, codepage, slice}      every entry with its damage;
//       afterwards {type: "display", codepage, items} shows stored bytes in
//       another code page
//   {type: "extract", file, entry, codepage, slice}  one file's bytes
//   {type: "zip", file, codepage, slice}       the whole archive as a zip
// and answers with {type: "entry" | "progress" | "end" | "error" | "note" |
// "download" | "display" | "failed", ...}.
"use strict";

const NEED_INPUT = 0, AGAIN = 1, NEED_EAS = 2, DONE = 3;
const MODE = {list: 0, scan: 1, extract: 2, zip: 3};
const DEFAULT_SLICE = 1 << 20;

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
    else if (m.type === "extract") work = extractJob(m);
    else if (m.type === "zip") work = zipJob(m);
    else if (m.type === "display") work = Promise.resolve(display(m));
    else return;
    work.catch((err) => postMessage({type: "failed", text: describe(err)}));
}

function describe(err) {
    if (err && err.message) return err.message;
    return String(err);
}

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
// onOutput.  hooks.eas(index) gives a zip job an entry's EA block.
async function pump(job, file, start, options) {
    const slice = options.slice || DEFAULT_SLICE;
    const size = file.size;
    let pos = start;
    let want = NEED_INPUT;
    let lastProgress = 0;
    for (;;) {
        drain(job, options);
        if (want === DONE) break;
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

async function listJob(m) {
    const job = newJob(MODE.list, m.codepage, m.file);
    try {
        await pump(job, m.file, 0, {
            slice: m.slice,
            progress: progressTo(m.file.size, "reading"),
            // The end says how much memory the core took, for the page to show
            // that slices, not the file, went through it.
            onMessage: (msg) => postMessage(msg.type === "end" || msg.type === "error"
                                            ? Object.assign(msg, {memory: HEAPU8.length}) : msg),
        });
    } finally {
        _cvw_free(job);
    }
}

// Stored bytes (hex) as a code page shows them: items are [hex, isName].
function display(m) {
    const cp = stringOnHeap(m.codepage);
    const shown = m.items.map(([hex, isName]) => {
        const n = hex.length / 2;
        const p = _malloc(Math.max(n, 1));
        for (let i = 0; i < n; i++) HEAPU8[p + i] = parseInt(hex.substr(2 * i, 2), 16);
        const text = UTF8ToString(_cvw_display(cp, p, n, isName ? 1 : 0));
        _free(p);
        return text;
    });
    _free(cp);
    postMessage({type: "display", codepage: m.codepage, items: shown});
}

async function extractJob(m) {
    const job = newJob(MODE.extract, m.codepage, m.file);
    const pieces = [];
    let entry = null;
    try {
        await pump(job, m.file, m.entry.offset, {
            slice: m.slice,
            progress: progressTo(m.entry.size, "extracting"),
            onOutput: (bytes) => pieces.push(bytes),
            onMessage: (msg) => {
                if (msg.type === "entry") entry = msg;
                else if (msg.type === "error") postMessage({type: "error", text: msg.text});
            },
        });
    } finally {
        _cvw_free(job);
    }
    const blob = new Blob(pieces, {type: "application/octet-stream"});
    postMessage({type: "download", blob, index: m.entry.index,
                 problems: entry ? entry.problems : ["the entry could not be read"]});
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
    job = newJob(MODE.zip, m.codepage, m.file);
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
            },
        });
    } finally {
        _cvw_free(job);
    }
    for (const msg of messages) postMessage(msg);
    postMessage({type: "download", blob: output.take("application/zip"), zip: true});
    output = null;
}
