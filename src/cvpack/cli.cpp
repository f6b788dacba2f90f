// The command line: subcommands and their options, parsed with CLI11.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>

#include "cv/names.h"
#include "cvpack/cvpack.h"
#include "cvpack/mount.h"

#ifndef CVPACK_VERSION
// Stands in only when the build defines no CVPACK_VERSION; --version then prints "cvpack 0.0".
#define CVPACK_VERSION "0.0"
#endif

namespace cvpack {

// The line is put together first and written with one call. Standard output is flushed before it,
// so that names already printed there come ahead of the message when both streams end in the same
// terminal or file. The text goes out as it is, so callers pass names through
// cv::escape_for_display themselves.
void warn(const std::string& text) {
    const std::string line = "cvpack: " + text + "\n";
    std::fflush(stdout);
    std::fputs(line.c_str(), stderr);
}

namespace {

// CLI11 keeps references to the fields of c and fills them while parsing, so c has to outlive the
// parse. With codepage false there is no -O and c.codepage keeps its default.
void add_common(CLI::App& app, Common& c, bool codepage) {
    if (codepage)
        app.add_option("-O,--codepage", c.codepage,
                       "code page of the stored names: 437, 850, 852, 857, 860, 861, 863, 865, "
                       "866, 932 ... or raw (default 850)")
            ->type_name("CP");
    // The range makes 0 or 257 a parse error, which run turns into kUsage, so a subcommand never
    // gets such a count from the command line.
    app.add_option("-j,--jobs", c.jobs,
                   "threads to work on (default 1; for test and extract, one per core for an "
                   "archive of 1 MB or more)")
        ->type_name("N")
        ->check(CLI::Range(1, 256));
    app.add_flag("-q,--quiet", c.quiet, "say only what went wrong");
    app.add_flag("-v,--verbose", c.verbose, "say more");
}

}  // namespace

// Declares every subcommand, parses, checks what CLI11 cannot, then hands the filled options to
// one run_ function and returns its exit status. The option structs are locals bound by reference,
// so they are declared in this function's outer scope, where they live until the subcommand has
// returned.
int run(int argc, char** argv) {
    CLI::App app{
        "Creates, lists, tests, extracts and converts Corvane packed files, draws their icons "
        "and writes manifests of them.",
        "cvpack"};
    app.set_version_flag("--version", std::string("cvpack ") + CVPACK_VERSION);
    // A command line without a subcommand is a parse error. The dispatch at the end relies on
    // this: whatever no test there has claimed must be extract.
    app.require_subcommand(1);
    app.footer(
        "Exit status: 0 done, 1 usage error, 2 the archive cannot be opened or created, 3 the "
        "archive is damaged, 4 some entry failed, was refused or skipped, 5 a mount cannot be "
        "made or ended.");

    CreateOptions create;
    auto* c = app.add_subcommand("create", "pack files and directory trees into a packed file");
    c->add_option("ARCHIVE", create.archive, "the packed file to write ('-': standard output)")
        ->required();
    c->add_option("PATH", create.paths, "files and directories to pack");
    c->add_option("-C,--directory", create.directory,
                  "read the PATHs beneath DIR (the archive's own path stays as given)")
        ->type_name("DIR");
    // An option that fills a vector would otherwise take every word after it: in "--exclude '*.o'
    // src" the folder src would become a second pattern. With extra arguments off, each --exclude
    // takes one word.
    c->add_option("--exclude", create.exclude,
                  "leave out files and folders matching PATTERN, anywhere in the tree "
                  "(repeatable)")
        ->type_name("PATTERN")
        ->allow_extra_args(false);
    c->add_option("-T,--files-from", create.files_from,
                  "pack the paths listed in FILE too, one a line ('-': standard input)")
        ->type_name("FILE");
    // Makes ten flags, -0 to -9. The callback runs during the parse, long after this loop has
    // ended, so it captures level by value and only create by reference.
    for (int level = 0; level <= 9; level++) {
        const std::string name = "-" + std::to_string(level);
        c->add_flag_callback(
            name, [&create, level] { create.level = level; },
            level == 0   ? "store every chunk"
            : level == 1 ? "compress fastest"
            : level == 9 ? "compress smallest"
            : level == 6 ? "the default"
                         : "");
    }
    // The range keeps 0 off the command line, which leaves a chunk_size of 0 free to mean the
    // default in run_create.
    c->add_option(
         "--chunk-size", create.chunk_size,
         "bytes per chunk, 1 to 1000000 (default " + std::to_string(kDefaultChunkSize) + ")")
        ->type_name("BYTES")
        ->check(CLI::Range(1, 1000000));
    c->add_flag("-L,--dereference", create.follow_links,
                "follow symbolic links (default: skip them with a warning)");
    add_common(*c, create.common, true);

    ListOptions list;
    auto* l = app.add_subcommand("list", "list what a packed file holds");
    l->add_option("ARCHIVE", list.archive, "the packed file ('-': standard input)")->required();
    l->add_option("NAMES", list.names, "members or shell patterns to list (default: all)");
    l->add_flag("--json", list.json, "one JSON document instead of a table (docs/json.md)");
    // Each subcommand has its own options, so -1 means names only here and the fastest compression
    // under create.
    l->add_flag("-1,--names", list.names_only, "only the names, one a line");
    l->add_flag("--slash", list.slash, "show '/' between the components of names, not '\\'");
    add_common(*l, list.common, true);

    TestOptions test;
    auto* t = app.add_subcommand("test", "read and decode everything, writing nothing");
    t->add_option("ARCHIVE", test.archive, "the packed file ('-': standard input)")->required();
    t->add_option("NAMES", test.names, "members or shell patterns to test (default: all)");
    t->add_flag("--salvage", test.salvage,
                "read on past damage from the next entry that can be found, and report what "
                "is lost");
    t->add_flag("--json", test.json, "one JSON document instead of lines");
    add_common(*t, test.common, true);

    ExtractOptions extract;
    auto* x = app.add_subcommand("extract", "unpack a packed file, or some of its members");
    x->add_option("ARCHIVE", extract.archive, "the packed file ('-': standard input)")->required();
    x->add_option("NAMES", extract.names, "members or shell patterns to extract (default: all)");
    x->add_option("-d,--directory", extract.directory, "unpack beneath DIR (made if missing)")
        ->type_name("DIR");
    // Nothing reads this variable after the parse. Replacing is the default, so -o needs a place
    // to be stored only to be accepted and to clash with -n; extract.never_replace alone carries
    // the choice.
    bool replace = false;
    auto* over = x->add_flag("-o,--overwrite", replace, "replace existing files (the default)");
    auto* never =
        x->add_flag("-n,--no-overwrite", extract.never_replace, "never replace an existing file");
    over->excludes(never);
    x->add_option("-x,--exclude", extract.exclude, "leave out members matching PATTERN")
        ->type_name("PATTERN")
        ->allow_extra_args(false);
    x->add_flag("-p,--stdout", extract.to_stdout,
                "write the selected files' contents to standard output");
    x->add_flag("-J,--junk-paths", extract.junk_paths, "drop the folders: every file by its name");
    x->add_option("--max-size", extract.max_size, "write at most BYTES in all (default: no limit)")
        ->type_name("BYTES")
        ->check(CLI::Validator(
            [](std::string& v) {
                // A CLI11 validator returns an empty string to accept and a message to refuse.
                // Only digits pass: "1048576" is accepted, while "10M", "-5" and an empty value
                // are refused.
                return !v.empty() && v.find_first_not_of("0123456789") == std::string::npos
                           ? std::string()
                           : "--max-size takes a number of bytes, not '" + v + "'";
            },
            "BYTES"));
    x->add_option("--ea", extract.ea,
                  "where EAs go: user (user.NAME, what Samba serves as EAs; the default), os2 "
                  "(os2.NAME, where JFS keeps OS/2's own EAs) or none")
        ->type_name("SPACE")
        ->check(CLI::IsMember({"user", "os2", "none"}));
    x->add_flag("--ea-sidecar", extract.ea_sidecar,
                "keep the EAs the file system refuses in NAME:EAS beside the entry, for create");
    // The option is kept in a variable so that --for-share below can exclude it.
    auto* xdg = x->add_flag("--xdg", extract.xdg,
                            "also set user.xdg.comment, user.xdg.tags and user.dublincore.subject "
                            "from .COMMENTS, .KEYPHRASES and .SUBJECT, for file managers");
    x->add_flag("--for-share", extract.for_share,
                "for a Samba share that OS/2 clients use: set nothing they would see as an EA "
                "but the packed EAs (no flag record, no stored names, no --xdg)")
        ->excludes(xdg);
    x->add_flag("--salvage", extract.salvage,
                "read on past damage from the next entry that can be found: unpack what is "
                "left, holes where bytes are lost, and report what is lost");
    x->add_flag("--longnames", extract.longnames,
                "name files and folders by their .LONGNAME EA where they have one (the stored "
                "name is kept for create)");
    add_common(*x, extract.common, true);

    ConvertOptions convert;
    auto* v = app.add_subcommand(
        "convert", "turn a packed file into a zip or a tar that keeps the OS/2 metadata");
    v->add_option("ARCHIVE", convert.archive, "the packed file ('-': standard input)")->required();
    v->add_option("OUT", convert.output,
                  "the zip or tar to write (OUT.zip, OUT.tar, OUT.tar.gz, OUT.tgz, OUT.tar.bz2, "
                  "OUT.tar.xz, OUT.tar.zst; '-': standard output)")
        ->required();
    // With this check run_convert sees "zip", "tar" or, when the option is absent, an empty
    // string.
    v->add_option("--format", convert.format, "zip or tar (default: by OUT's extension)")
        ->type_name("FORMAT")
        ->check(CLI::IsMember({"zip", "tar"}));
    v->add_option("--compress", convert.compress,
                  "compress the tar: gzip, bzip2, xz, zstd or none (default: by OUT's extension)")
        ->type_name("FILTER")
        ->check(CLI::IsMember({"gzip", "bzip2", "xz", "zstd", "none"}));
    add_common(*v, convert.common, true);

    IconsOptions icons;
    auto* i = app.add_subcommand("icons", "write each entry's OS/2 icon as a PNG file");
    i->add_option("ARCHIVE", icons.archive, "the packed file ('-': standard input)")->required();
    i->add_option("NAMES", icons.names, "members or shell patterns (default: all)");
    i->add_option("-d,--directory", icons.directory,
                  "write NAME.png for each entry beneath DIR (made if missing)")
        ->type_name("DIR");
    i->add_option("--size", icons.size,
                  "of an icon with several sizes, the one nearest PIXELS wide (default: the "
                  "largest)")
        ->type_name("PIXELS")
        ->check(CLI::Range(1, 1024));
    add_common(*i, icons.common, true);

    ManifestOptions manifest;
    auto* m = app.add_subcommand(
        "manifest", "one JSON record per entry of each archive (JSON Lines), for bulk work");
    m->add_option("ARCHIVE", manifest.archives, "packed files ('-': standard input)")->required();
    // manifest declares -O by itself instead of calling add_common, so it has no -j, -q or -v, and
    // its code page is checked at the dispatch rather than in the loop over the Common structs.
    m->add_option("-O,--codepage", manifest.codepage, "code page of the stored names (default 850)")
        ->type_name("CP");
    // The mount subcommands have to be registered before the parse. The result is kept because it
    // is asked afterwards whether one of them was named, and then runs it.
    const auto mounting = add_mount_commands(app);

    try {
        // CLI11 reports --help and --version by throwing too, and those exceptions derive from
        // ParseError. They are therefore caught first; app.exit prints the text and gives the
        // status.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // No subcommand was recognised and the first word is no option, so that word is taken for
        // a mistyped subcommand: "cvpack lst a" is told that 'lst' is not one. "cvpack --foo" gets
        // CLI11's own message.
        if (app.get_subcommands().empty() && argc >= 2 && argv[1][0] != '-')
            warn("'" + cv::escape_for_display(argv[1]) +
                 "' is not a subcommand: create, list, test, extract, convert, icons, manifest, "
                 "mount or unmount");
        else
            warn(e.what());
        warn("see 'cvpack --help'");
        // app.exit would return CLI11's own error number here, not the status that the footer
        // promises.
        return kUsage;
    }

    // The code page is checked before anything is opened, so that a mistyped
    // one is a usage error and nothing else happens.
    for (const Common* common : {&create.common, &list.common, &test.common, &extract.common,
                                 &convert.common, &icons.common}) {
        cv::Error why;
        // All six are tested whichever subcommand was given; those not in use still hold their
        // defaults. The page opened here is dropped again. open_codepage later opens it by name
        // without reporting a failure, so this test has to stay ahead of the run_ functions.
        if (!cv::CodePage::open(common->codepage, why)) {
            warn(why.reason);
            return kUsage;
        }
    }
    if (c->parsed()) {
        // Either source of paths will do, so neither can be marked required for CLI11, and the
        // case of both missing is caught here.
        if (create.paths.empty() && create.files_from.empty()) {
            warn("create: give a PATH to pack, or -T FILE");
            warn("see 'cvpack create --help'");
            return kUsage;
        }
        return run_create(create);
    }
    // The clash depends on the value of --ea and not on its presence, since --ea=user goes well
    // with --for-share. That is why it is tested here and not declared with excludes.
    if (x->parsed() && extract.for_share && extract.ea == "os2") {
        warn(
            "extract: --for-share puts the EAs where Samba serves them, in user.NAME: not "
            "with --ea=os2");
        return kUsage;
    }
    if (l->parsed()) return run_list(list);
    if (t->parsed()) return run_test(test);
    if (v->parsed()) return run_convert(convert);
    if (i->parsed()) return run_icons(icons);
    if (m->parsed()) {
        cv::Error why;
        if (!cv::CodePage::open(manifest.codepage, why)) {
            warn(why.reason);
            return kUsage;
        }
        return run_manifest(manifest);
    }
    if (mounting->parsed()) return mounting->run();
    // One subcommand is required and the others have returned above, so this is extract.
    return run_extract(extract);
}

}  // namespace cvpack
