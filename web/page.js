// The page: takes a packed file, has workers read it (cvworker.js, the core
// in WebAssembly) and shows what they find.  Everything from the file reaches
// the page as text: names and values go into textContent, never into markup.
//
// The listing stays in the worker that read it; the table holds only the
// rows in view (and a margin), fetched from there a screen at a time, with a
// spacer above and below standing for the rest.  Rows differ in height: each
// is measured once drawn, and the others are taken to be of the estimate.
"use strict";

(() => {
    const $ = (id) => document.getElementById(id);
    const params = new URLSearchParams(location.search);
    // Slice size for reading the file; the tests give small ones.
    const slice = Number(params.get("slice")) || undefined;
    // A row's height before it is drawn, and how far beyond the view rows
    // are drawn, in pixels.
    const ESTIMATE = 36, MARGIN = 600;
    // Rows asked for around those missing, and how many rows and icons are
    // kept at most.
    const FETCH_EXTRA = 60, KEEP_ROWS = 3000, KEEP_ICONS = 2000;

    let file = null;
    let session = null;     // the worker that listed the file and keeps the listing
    let anyRows = false;
    const jobs = new Set(); // workers extracting, previewing or zipping

    // The view: the rows the filter keeps, in the order asked for.
    const view = {seq: 0, shown: 0, total: 0, filter: "", sort: "", dir: 1, sortedLive: false};
    let heights = new Float64Array(0);
    let offsets = new Float64Array(1);
    let offsetsStale = false;
    const cache = new Map();      // position -> row
    const elements = new Map();   // position -> its <tr>
    const asked = new Set();      // windows asked for, by their first position
    const icons = new Map();      // entry index -> ImageData, or null while asked for

    function setState(state) {
        document.body.dataset.state = state;
    }

    function say(text, kind) {
        const box = $("message");
        box.textContent = text;
        box.className = kind || "";
    }

    function el(tag, text, className) {
        const e = document.createElement(tag);
        if (text !== undefined) e.textContent = text;
        if (className) e.className = className;
        return e;
    }

    function button(text, onClick) {
        const b = el("button", text);
        b.type = "button";
        b.addEventListener("click", onClick);
        return b;
    }

    // The worker's script: its own file when served, the copy inlined in the
    // page when it is one self-contained file.
    let inlineWorker = null;
    function newWorker() {
        const inline = $("cvworker-source");
        if (!inline) return new Worker("cvworker.js");
        if (!inlineWorker)
            inlineWorker = URL.createObjectURL(new Blob([inline.textContent],
                                                        {type: "text/javascript"}));
        return new Worker(inlineWorker);
    }

    function worker(onMessage, onFailure) {
        const w = newWorker();
        w.onmessage = (e) => onMessage(e.data);
        w.onerror = (e) => {
            e.preventDefault();
            onFailure(e.message || "the worker stopped");
        };
        return w;
    }

    // --- the cells ----------------------------------------------------------------

    // A name that may break after each `\`, and nowhere else unless it must.
    function nameNode(text) {
        const span = el("span", undefined, "stored");
        const parts = text.split("\\");
        parts.forEach((part, i) => {
            if (part.length > 0) span.append(part);
            if (i + 1 < parts.length) span.append("\\", el("wbr"));
        });
        return span;
    }

    function hexSpaced(hex) {
        return hex.replace(/(..)(?!$)/g, "$1 ");
    }

    // What an EA's value shows: a text as text, a list item by item, an icon
    // by its size, and bytes folded to their first ones.
    function valueNode(v) {
        let node;
        if (v.text !== undefined) {
            node = el("span", v.text.replace(/\r\n/g, "\n"), "text");
        } else if (v.items !== undefined) {
            node = el("ul", undefined, "items");
            for (const item of v.items) {
                const li = el("li");
                li.append(valueNode(item));
                node.append(li);
            }
        } else if (v.icon !== undefined) {
            node = el("span", v.icon.width + " × " + v.icon.height + ", " + v.icon.bits +
                              (v.icon.bits === 1 ? " bit" : " bits") + ", " + v.icon.images +
                              (v.icon.images === 1 ? " image" : " images"), "picture");
        } else {
            node = el("details", undefined, "bytes");
            const more = v.size > v.preview.length / 2;
            node.append(el("summary", v.type + ", " + v.size + " bytes: " + hexSpaced(v.preview) +
                                          (more ? " …" : "")));
            node.append(el("code", v.hex !== undefined ? hexSpaced(v.hex)
                                   : "(the first " + v.preview.length / 2 + " of " + v.size +
                                     " bytes are shown)"));
            node.addEventListener("toggle", schedule);
        }
        if (v.fault === undefined) return node;
        const wrap = el("span");
        wrap.append(node, el("span", " [damaged: " + v.fault + "]", "fault"));
        return wrap;
    }

    function eaLine(ea) {
        const li = el("li");
        li.append(el("strong", ea.name), " (" + ea.value.type + ", " + ea.size + " bytes)");
        if (ea.flags & 0x80) li.append(" [critical]");
        li.append(": ", valueNode(ea.value));
        return li;
    }

    function easCell(row) {
        const td = el("td", undefined, "eas-cell");
        if (row.eas.length === 0) return td;
        const ul = el("ul", undefined, "eas");
        for (const ea of row.eas) ul.append(eaLine(ea));
        td.append(ul);
        return td;
    }

    // What the tester says of an entry: OK, or each problem and warning.
    function statusCell(row) {
        const td = el("td", undefined, row.problems.length > 0 ? "status bad" : "status");
        if (row.problems.length === 0 && row.warnings.length === 0) td.textContent = "OK";
        for (const p of row.problems) td.append(el("div", "FAILED: " + p));
        for (const w of row.warnings) td.append(el("div", "WARNING: " + w));
        return td;
    }

    function iconCanvas(row) {
        const c = el("canvas", undefined, "icon");
        c.width = row.icon.width;
        c.height = row.icon.height;
        c.dataset.index = row.index;
        const picture = icons.get(row.index);
        if (picture) draw(c, picture);
        else if (!icons.has(row.index)) {
            icons.set(row.index, null);
            session.postMessage({type: "icon", index: row.index, at: row.icon.at,
                                 bytes: row.icon.bytes});
        }
        return c;
    }

    function draw(canvas, picture) {
        canvas.getContext("2d").putImageData(picture, 0, 0);
        canvas.dataset.drawn = "1";
    }

    function gotIcon(m) {
        if (icons.size > KEEP_ICONS) icons.delete(icons.keys().next().value);
        const picture = new ImageData(new Uint8ClampedArray(m.rgba.buffer), m.width, m.height);
        icons.set(m.index, picture);
        for (const c of document.querySelectorAll('canvas.icon[data-index="' + m.index + '"]'))
            draw(c, picture);
    }

    function rowElement(row, pos) {
        const tr = el("tr");
        tr.dataset.index = row.index;
        tr.dataset.pos = pos;
        if (row.problems.length > 0) tr.className = "damaged";
        const name = el("td", undefined, "name");
        if (row.icon) name.append(iconCanvas(row));
        name.append(nameNode(row.name + (row.kind === "directory" ? "\\" : "")));
        if (row.longname) name.append(el("div", row.longname, "long-name"));
        tr.append(name, el("td", String(row.size), "num"), el("td", String(row.packed), "num"),
                  el("td", row.time_text, "stamp"), el("td", row.attr_text, "attr"),
                  easCell(row), statusCell(row));
        const actions = el("td", undefined, "actions");
        if (row.kind === "file") {
            actions.append(button("Download", () => extract(row)), " ",
                           button("Preview", () => preview(row)));
        } else {
            actions.append(button("Download as zip", () => zip(row)));
        }
        tr.append(actions);
        return tr;
    }

    // --- the rows in view ---------------------------------------------------------

    function setShown(n, keep) {
        const old = heights;
        heights = new Float64Array(n).fill(ESTIMATE);
        if (keep) heights.set(old.subarray(0, Math.min(n, old.length)));
        view.shown = n;
        offsetsStale = true;
        document.body.dataset.shown = n;
    }

    function forget() {
        cache.clear();
        elements.clear();
        asked.clear();
    }

    function layOut() {
        if (!offsetsStale) return;
        offsets = new Float64Array(view.shown + 1);
        for (let i = 0; i < view.shown; i++) offsets[i + 1] = offsets[i] + heights[i];
        offsetsStale = false;
    }

    // The position whose row covers height y (the last one for y past the end).
    function positionAt(y) {
        let lo = 0, hi = view.shown;
        while (hi - lo > 1) {
            const mid = (lo + hi) >> 1;
            if (offsets[mid] <= y) lo = mid;
            else hi = mid;
        }
        return lo;
    }

    let scheduled = false;
    function schedule() {
        if (scheduled) return;
        scheduled = true;
        requestAnimationFrame(() => {
            scheduled = false;
            render();
        });
    }

    function spacer(height) {
        const tr = el("tr", undefined, "spacer");
        const td = el("td");
        td.colSpan = 8;
        td.style.height = height + "px";
        tr.append(td);
        return tr;
    }

    function render() {
        const scroller = $("scroller"), body = $("rows");
        layOut();
        const top = scroller.scrollTop;
        const first = view.shown === 0 ? 0 : positionAt(Math.max(0, top - MARGIN));
        const last = view.shown === 0 ? -1 :
            positionAt(top + scroller.clientHeight + MARGIN);
        let missingFrom = -1, missingTo = -1;
        const trs = [];
        for (let p = first; p <= last; p++) {
            const row = cache.get(p);
            if (!row) {
                if (missingFrom < 0) missingFrom = p;
                missingTo = p;
                const tr = el("tr", undefined, "placeholder");
                tr.dataset.pos = p;
                tr.append(el("td", "…"));
                trs.push(tr);
                continue;
            }
            let tr = elements.get(p);
            if (!tr) {
                tr = rowElement(row, p);
                elements.set(p, tr);
            }
            trs.push(tr);
        }
        if (missingFrom >= 0) ask(missingFrom, missingTo);
        body.replaceChildren(spacer(offsets[first]), ...trs,
                             spacer(offsets[view.shown] - offsets[last + 1]));
        // Rows now drawn take their real heights; where rows above the view
        // changed, the view moves with them so that what is seen stays put.
        let above = 0, changed = false;
        for (const tr of trs) {
            const p = Number(tr.dataset.pos);
            const h = tr.getBoundingClientRect().height;
            if (Math.abs(h - heights[p]) < 0.5) continue;
            if (offsets[p] + heights[p] <= top) above += h - heights[p];
            heights[p] = h;
            changed = true;
        }
        if (changed) {
            offsetsStale = true;
            layOut();
            body.firstChild.firstChild.style.height = offsets[first] + "px";
            body.lastChild.firstChild.style.height = offsets[view.shown] - offsets[last + 1] + "px";
            if (above !== 0) scroller.scrollTop = top + above;
        }
        // What was drawn away from the view is dropped.
        if (elements.size > 2 * (last - first + 1) + 200)
            for (const p of elements.keys()) if (p < first || p > last) elements.delete(p);
        if (cache.size > KEEP_ROWS)
            for (const p of cache.keys()) if (p < first - FETCH_EXTRA || p > last + FETCH_EXTRA) cache.delete(p);
        document.body.dataset.rendered = trs.length - (missingFrom < 0 ? 0 : missingTo - missingFrom + 1);
        document.body.dataset.view = missingFrom < 0 ? "ready" : "loading";
    }

    function ask(from, to) {
        from = Math.max(0, from - FETCH_EXTRA);
        const count = to - from + 1 + FETCH_EXTRA;
        if (asked.has(from)) return;
        asked.add(from);
        session.postMessage({type: "rows", from, count, seq: view.seq});
    }

    function gotRows(m) {
        if (m.seq !== view.seq) return;
        asked.delete(m.from);
        m.rows.forEach((row, i) => cache.set(m.from + i, row));
        schedule();
    }

    // A filter or an order: the worker makes the view, and the table starts
    // again from its top.
    function changeView() {
        if (!session) return;
        view.seq++;
        forget();
        document.body.dataset.view = "loading";
        session.postMessage({type: "view", filter: view.filter, sort: view.sort, dir: view.dir,
                             seq: view.seq});
    }

    function gotView(m) {
        if (m.seq !== view.seq) return;
        setShown(m.shown, false);
        $("scroller").scrollTop = 0;
        render();
    }

    // More rows were read: the view grows at its end, or, sorted, anywhere.
    function gotCount(m) {
        view.total = m.total;
        document.body.dataset.total = m.total;
        if (m.sorted) forget();
        if (m.shown !== view.shown || m.sorted) {
            setShown(m.shown, !m.sorted);
            // Rows asked for near the old end may have come back short.
            for (const [p] of cache) if (p >= m.shown) cache.delete(p);
            asked.clear();
        }
        schedule();
    }

    function sortBy(key) {
        if (view.sort === key) view.dir = -view.dir;
        else {
            view.sort = key;
            view.dir = 1;
        }
        for (const th of document.querySelectorAll("#listing th[data-sort]")) {
            th.setAttribute("aria-sort", th.dataset.sort !== view.sort ? "none"
                            : view.dir > 0 ? "ascending" : "descending");
        }
        changeView();
    }

    // --- reading, and what it ends with --------------------------------------

    function showTotals(end) {
        const tr = $("totals");
        tr.replaceChildren(
            el("td", end.entries + " entries (" + end.files + " files, " + end.directories +
                     " directories)"),
            el("td", String(end.size), "num"), el("td", String(end.packed), "num"),
            el("td", ""), el("td", ""), el("td", ""), el("td", ""), el("td", ""));
    }

    function showProgress(what, done, total) {
        $("progress-box").hidden = false;
        $("cancel").hidden = false;
        $("progress-what").textContent = what;
        $("progress").max = Math.max(total, 1);
        $("progress").value = done;
        const pct = total > 0 ? Math.floor((100 * done) / total) : 100;
        $("progress-text").textContent = pct + "% of " + total + " bytes";
    }

    function hideProgress() {
        if (jobs.size > 0 || document.body.dataset.state === "reading") return;
        $("progress-box").hidden = true;
        $("cancel").hidden = true;
    }

    function stopAll() {
        if (session) session.terminate();
        session = null;
        for (const w of jobs) w.terminate();
        jobs.clear();
    }

    function open(f) {
        stopAll();
        file = f;
        anyRows = false;
        view.seq++;
        forget();
        icons.clear();
        setShown(0, false);
        document.body.dataset.view = "loading";
        $("rows").replaceChildren();
        $("totals").replaceChildren();
        $("listing").hidden = false;
        $("zip").hidden = true;
        $("preview").hidden = true;
        say("");
        setState("reading");
        document.body.dataset.codepage = $("codepage").value;
        showProgress("reading", 0, f.size);
        const failed = (why) => {
            setState("failed");
            say("Could not read " + f.name + ": " + why, "bad");
            stopAll();
            hideProgress();
        };
        session = worker((m) => {
            if (m.type === "count") gotCount(m);
            else if (m.type === "rows") gotRows(m);
            else if (m.type === "view") gotView(m);
            else if (m.type === "icon") gotIcon(m);
            else if (m.type === "progress") {
                if (document.body.dataset.state === "reading") showProgress(m.what, m.done, m.total);
            } else if (m.type === "failed") failed(m.text);
            else if (m.type === "end" || m.type === "error") finished(f, m);
        }, failed);
        session.postMessage({type: "list", file: f, codepage: $("codepage").value, slice,
                             filter: view.filter, sort: view.sort, dir: view.dir});
    }

    function finished(f, end) {
        showTotals(end);
        anyRows = end.entries > 0;
        document.body.dataset.memory = end.memory;
        // The tester's summary line, and first the damage that ended the
        // reading, if any.
        const summary = end.summary;
        if (end.type === "error") {
            setState("damaged");
            say(f.name + " is damaged: " + end.text + ". Everything before the damage is listed " +
                    "and can be saved.\n" + summary, "bad");
        } else if (end.failed > 0) {
            setState("damaged");
            say(summary, "bad");
        } else {
            setState("done");
            say(summary, "good");
        }
        $("zip").hidden = !anyRows;
        hideProgress();
        // Drawn now, so that the view says at once whether rows are still
        // to come.
        render();
    }

    // --- saving and looking ------------------------------------------------------

    function save(blob, name) {
        const a = el("a");
        a.href = URL.createObjectURL(blob);
        a.download = name;
        document.body.append(a);
        a.click();
        a.remove();
        setTimeout(() => URL.revokeObjectURL(a.href), 60000);
    }

    // The last component of an entry's name as decoded (never as shown, which
    // escapes control bytes), with only what file systems refuse replaced.
    function saveName(plain) {
        const last = plain.split("\\").filter((p) => p.length > 0).pop() || "file";
        return last.replace(/[\x00-\x1f\x7f<>:"/\\|?*]/g, "_");
    }

    function runJob(message, what, total, done, other) {
        const failed = (why) => {
            say("Could not finish " + what + ": " + why, "bad");
            jobs.delete(w);
            w.terminate();
            hideProgress();
        };
        const w = worker((m) => {
            if (m.type === "progress") showProgress(m.what, m.done, m.total);
            else if (m.type === "failed") failed(m.text);
            else if (m.type === "download" || m.type === "preview") {
                jobs.delete(w);
                w.terminate();
                hideProgress();
                done(m);
            } else if (other) other(m);
        }, failed);
        jobs.add(w);
        showProgress(what, 0, total);
        w.postMessage(message);
    }

    function extract(row) {
        runJob({type: "extract", file, entry: row, codepage: $("codepage").value, slice},
               "extracting", row.size, (m) => {
            save(m.blob, saveName(row.plain));
            if (m.problems.length > 0)
                say(row.name + " is damaged (" + m.problems.join("; ") +
                        "); what could be read was saved.", "bad");
        });
    }

    function preview(row) {
        runJob({type: "preview", file, entry: row, codepage: $("codepage").value, slice},
               "reading for a preview", row.size, (m) => showPreview(row, m));
    }

    function showPreview(row, m) {
        const box = $("preview-body");
        $("preview-title").textContent = row.name;
        let node;
        if (m.kind === "text") {
            node = el("pre", m.text.replace(/\r\n/g, "\n"), "text");
        } else if (m.kind === "picture") {
            node = el("canvas", undefined, "picture");
            node.width = m.width;
            node.height = m.height;
            node.getContext("2d").putImageData(
                new ImageData(new Uint8ClampedArray(m.rgba.buffer), m.width, m.height), 0, 0);
        } else if (m.kind === "image") {
            node = el("img", undefined, "picture");
            node.alt = row.name;
            node.src = URL.createObjectURL(m.blob);
        } else {
            node = el("pre", "No preview for this kind of file. Its first bytes:\n" + m.hex, "bytes");
        }
        const parts = [node];
        if (!m.whole && m.kind === "text")
            parts.unshift(el("p", "The first " + m.text.length + " characters of " + m.size +
                                   " bytes.", "note"));
        box.replaceChildren(...parts);
        box.dataset.kind = m.kind;
        box.dataset.index = row.index;
        $("preview").hidden = false;
    }

    // The whole archive, or one folder of it, as a zip.
    function zip(folder) {
        const base = folder ? saveName(folder.plain)
                            : file.name.replace(/\.[^.]*$/, "") || "archive";
        const notes = [];
        runJob({type: "zip", file, codepage: $("codepage").value, slice,
                folder: folder ? folder.stored : undefined}, "making the zip", file.size, (m) => {
            save(m.blob, base + ".zip");
            if (notes.length > 0) say(base + ".zip was saved, but:\n" + notes.join("\n"), "bad");
        }, (m) => {
            if (m.type === "error") notes.push("it ends where the damage is: " + m.text);
            else if (m.type === "note") notes.push(m.text);
        });
    }

    // --- the controls ------------------------------------------------------------

    $("file").addEventListener("change", (e) => {
        if (e.target.files.length > 0) open(e.target.files[0]);
    });
    const drop = $("drop");
    drop.addEventListener("dragover", (e) => {
        e.preventDefault();
        drop.classList.add("over");
    });
    drop.addEventListener("dragleave", () => drop.classList.remove("over"));
    drop.addEventListener("drop", (e) => {
        e.preventDefault();
        drop.classList.remove("over");
        if (e.dataTransfer.files.length > 0) open(e.dataTransfer.files[0]);
    });
    // Another code page: the file is read again in it.
    $("codepage").addEventListener("change", () => {
        if (file) open(file);
    });
    $("filter").addEventListener("input", (e) => {
        view.filter = e.target.value;
        changeView();
    });
    for (const th of document.querySelectorAll("#listing th[data-sort]"))
        th.querySelector("button").addEventListener("click", () => sortBy(th.dataset.sort));
    $("scroller").addEventListener("scroll", schedule);
    window.addEventListener("resize", schedule);
    $("zip").addEventListener("click", () => zip(null));
    $("preview-close").addEventListener("click", () => {
        $("preview").hidden = true;
    });
    $("cancel").addEventListener("click", () => {
        const listing = document.body.dataset.state === "reading";
        for (const w of jobs) w.terminate();
        jobs.clear();
        if (listing && session) {
            session.postMessage({type: "stop"});
            setState("stopped");
            say("Stopped: the listing is incomplete.", "bad");
        }
        hideProgress();
    });
    setState("idle");
})();
