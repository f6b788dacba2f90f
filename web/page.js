// The page: takes a packed file, has workers read it (cvworker.js, the core
// in WebAssembly) and shows what they find.  Everything from the file reaches
// the page as text: names and values go into textContent, never into markup.
"use strict";

(() => {
    const $ = (id) => document.getElementById(id);
    const params = new URLSearchParams(location.search);
    // Slice size for reading the file; the tests give small ones.
    const slice = Number(params.get("slice")) || undefined;

    let file = null;
    let session = null;     // the worker that listed the file; it also re-shows names
    let rows = [];          // entry messages, in order
    const jobs = new Set(); // workers extracting or zipping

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

    function eaLine(ea) {
        const type = ea.type === undefined ? "no type" : ea.type === 0xfffd ? "text"
                   : ea.type === 0xfffe ? "binary" : "type 0x" + ea.type.toString(16).padStart(4, "0");
        const li = el("li");
        li.append(el("strong", ea.name), " (" + type + ", " + ea.size + " bytes): ");
        li.append(el("code", ea.text !== undefined ? ea.text : ea.hex.replace(/(..)(?!$)/g, "$1 ")));
        if (ea.flags & 0x80) li.append(" [critical]");
        return li;
    }

    function easCell(row) {
        const td = el("td");
        td.className = "eas-cell";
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

    function addRow(row) {
        rows.push(row);
        const tr = el("tr");
        tr.dataset.index = row.index;
        if (row.problems.length > 0) tr.className = "damaged";
        tr.append(el("td", row.name + (row.kind === "directory" ? "\\" : ""), "name"),
                  el("td", String(row.size), "num"), el("td", String(row.packed), "num"),
                  el("td", row.time_text, "stamp"), el("td", row.attr_text), easCell(row),
                  statusCell(row));
        const td = el("td");
        if (row.kind === "file") {
            const b = el("button", "Download");
            b.type = "button";
            b.addEventListener("click", () => extract(row));
            td.append(b);
        }
        tr.append(td);
        $("rows").append(tr);
    }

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

    function worker(onMessage, onFailure) {
        const w = new Worker("cvworker.js");
        w.onmessage = (e) => onMessage(e.data);
        w.onerror = (e) => {
            e.preventDefault();
            onFailure(e.message || "the worker stopped");
        };
        return w;
    }

    function open(f) {
        stopAll();
        file = f;
        rows = [];
        $("rows").replaceChildren();
        $("totals").replaceChildren();
        $("listing").hidden = false;
        $("zip").hidden = true;
        say("");
        setState("reading");
        showProgress("reading", 0, f.size);
        const failed = (why) => {
            setState("failed");
            say("Could not read " + f.name + ": " + why, "bad");
            stopAll();
            hideProgress();
        };
        session = worker((m) => {
            if (m.type === "entry") addRow(m);
            else if (m.type === "progress") {
                if (document.body.dataset.state === "reading") showProgress(m.what, m.done, m.total);
            } else if (m.type === "display") redisplay(m);
            else if (m.type === "failed") failed(m.text);
            else if (m.type === "end" || m.type === "error") finished(f, m);
        }, failed);
        session.postMessage({type: "list", file: f, codepage: $("codepage").value, slice});
    }

    function finished(f, end) {
        showTotals(end);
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
        $("zip").hidden = rows.length === 0;
        hideProgress();
    }

    // Another code page: the session worker shows the stored names and text
    // values again.
    function codepageChanged() {
        if (!session || rows.length === 0) return;
        const items = [];
        for (const r of rows) {
            items.push([r.stored, true]);
            for (const ea of r.eas) if (ea.stored !== undefined) items.push([ea.stored, false]);
        }
        session.postMessage({type: "display", codepage: $("codepage").value, items});
    }

    function redisplay(m) {
        if (m.codepage !== $("codepage").value) return;
        let k = 0;
        const trs = $("rows").children;
        rows.forEach((r, i) => {
            r.name = m.items[k++];
            for (const ea of r.eas) if (ea.stored !== undefined) ea.text = m.items[k++];
            const tr = trs[i];
            tr.children[0].textContent = r.name + (r.kind === "directory" ? "\\" : "");
            tr.replaceChild(easCell(r), tr.children[5]);
        });
        document.body.dataset.codepage = m.codepage;
    }

    function save(blob, name) {
        const a = el("a");
        a.href = URL.createObjectURL(blob);
        a.download = name;
        document.body.append(a);
        a.click();
        a.remove();
        setTimeout(() => URL.revokeObjectURL(a.href), 60000);
    }

    // The last component of a name, as a name the system saving it takes.
    function saveName(name) {
        const last = name.split(/[\\/]/).filter((p) => p.length > 0).pop() || "file";
        return last.replace(/[\x00-\x1f\x7f:*?"<>|]/g, "_");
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
            else if (m.type === "download") {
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
            save(m.blob, saveName(row.name));
            if (m.problems.length > 0)
                say(row.name + " is damaged (" + m.problems.join("; ") +
                        "); what could be read was saved.", "bad");
        });
    }

    function zip() {
        const base = file.name.replace(/\.[^.]*$/, "") || "archive";
        const notes = [];
        runJob({type: "zip", file, codepage: $("codepage").value, slice}, "making the zip",
               file.size, (m) => {
            save(m.blob, base + ".zip");
            if (notes.length > 0) say(base + ".zip was saved, but:\n" + notes.join("\n"), "bad");
        }, (m) => {
            if (m.type === "error") notes.push("it ends where the damage is: " + m.text);
            else if (m.type === "note") notes.push(m.text);
        });
    }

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
    $("codepage").addEventListener("change", codepageChanged);
    $("zip").addEventListener("click", zip);
    $("cancel").addEventListener("click", () => {
        const listing = document.body.dataset.state === "reading";
        for (const w of jobs) w.terminate();
        jobs.clear();
        if (listing) {
            if (session) session.terminate();
            session = null;
            setState("stopped");
            say("Stopped: the listing is incomplete.", "bad");
        }
        hideProgress();
    });
    setState("idle");
})();
