#!/usr/bin/env python3
"""Man pages made from cpchsim's own help and its documentation.

  tools/man-pages.py CPCHSIM SOURCE_DIR OUTPUT_DIR VERSION

Writes OUTPUT_DIR/man1/cpchsim.1 and cpchsim-COMMAND.1, each the text of
`cpchsim help [COMMAND]` in man(7) form with EXAMPLES (the command's lines
from the documentation's command blocks, which the docs test runs), FILES,
ENVIRONMENT and SEE ALSO; and OUTPUT_DIR/man5/cpchsim-scenario.5 and
cpchsim-study.5, the file formats, made from the sections of the user guide
and the studies page that describe them. The pages say what the help and
the documentation say.
"""

import re
import subprocess
import sys
from pathlib import Path

HEADINGS = {"Arguments", "Options", "Commands", "Exit status"}
ENTRY = re.compile(r"^  (\S.*?)(?: {2,}(\S.*))?$")
FENCE = re.compile(r"^( *)(`{3,})(\w*)\s*$")
NOTES = re.compile(r"^ *<!-- doc-test: (.*?) *-->$")
MAX_EXAMPLES = 6

# The file-format pages: (name, title, documentation page, the heading the
# section starts at, the text that starts what follows it).
FORMAT_PAGES = [
    ("cpchsim-scenario", "the scenario file of cpchsim", "docs/user-guide.md", "## A scenario file", "\n## "),
    ("cpchsim-study", "the study file of cpchsim: a scenario with a [study] table", "docs/studies.md",
     "## Parameter studies", "\n**Running.**"),
]

MODELS_FOLDER = ("BINDIR/../lib/cpchsim/models/",
                 "the model modules (.so) and, beside each, its description files (.model.toml, .format.toml)")
SCENARIO_FILE = ("SCENARIO.toml", "a scenario file; see cpchsim-scenario(5)")
STUDY_FILE = ("STUDY.toml", "a study file; see cpchsim-study(5)")
STORE = ("STUDY.db", "the study's store, one SQLite file beside the study file (STUDY.db.lock: its lock)")
RESULTS = ("DIR/scalars.csv, DIR/statistics.csv, DIR/run.json", "the result files of --out DIR")
# What each page lists under FILES; the commands that read models also get
# ENVIRONMENT.
FILES = {
    "": [SCENARIO_FILE, STUDY_FILE, STORE, MODELS_FOLDER],
    "run": [SCENARIO_FILE, RESULTS, MODELS_FOLDER],
    "check": [SCENARIO_FILE, STUDY_FILE, MODELS_FOLDER],
    "init": [SCENARIO_FILE],
    "models": [MODELS_FOLDER],
    "find-file": [SCENARIO_FILE],
    "study": [STUDY_FILE, STORE, MODELS_FOLDER],
    "results": [STORE],
    "report": [STORE, ("DB_report/index.html", "the report's page, beside its figures and tables")],
    "plot": [STORE],
    "view": [RESULTS, ("DIR/index.html", "the run viewer's page")],
    "help": [],
}
READS_MODELS = {"", "run", "check", "models", "study"}


def escaped_chars(text: str) -> str:
    return text.replace("\\", "\\e").replace("-", "\\-")


def line_start(text: str) -> str:
    """A text line that man(7) does not read as a request."""
    return "\\&" + text if text[:1] in (".", "'") else text


def escaped(text: str) -> str:
    return line_start(escaped_chars(text))


def inline(text: str) -> str:
    """Markdown inline text in man(7): code and bold in bold, links by their text."""
    text = re.sub(r"!\[[^\]]*\]\([^)]*\)", "", text)
    text = re.sub(r"\[([^\]]+)\]\([^)]*\)", r"\1", text)
    out = []
    for part in re.split(r"(`[^`]+`|\*\*[^*]+\*\*)", text):
        if len(part) > 1 and part.startswith("`") and part.endswith("`"):
            out.append("\\fB" + escaped_chars(part[1:-1]) + "\\fR")
        elif len(part) > 3 and part.startswith("**") and part.endswith("**"):
            out.append("\\fB" + escaped_chars(part[2:-2].replace("`", "")) + "\\fR")
        else:
            out.append(escaped_chars(part))
    return line_start("".join(out))


def sections(help_text: str):
    """(heading, lines) pairs: the usage and description first, under ''."""
    current, lines, found = "", [], []
    for line in help_text.splitlines():
        if line[:-1] in HEADINGS and line.endswith(":"):
            found.append((current, lines))
            current, lines = line[:-1], []
        elif line.startswith("Exit status: ") and not line.startswith(" "):
            found.append((current, lines))
            current, lines = "Exit status", ["  " + line[len("Exit status: "):]]
        else:
            lines.append(line)
    found.append((current, lines))
    return found


def entries(lines):
    """(term, text) pairs of an indented list; continuation lines join the text."""
    items = []
    for line in lines:
        if not line.strip():
            continue
        match = ENTRY.match(line)
        if match and not line.startswith("   "):
            items.append([match.group(1), match.group(2) or ""])
        elif items:
            items[-1][1] = (items[-1][1] + " " + line.strip()).strip()
    return items


def command_blocks(page: str):
    """The text of each shell block of a page that the docs test runs."""
    lines, blocks, i = page.split("\n"), [], 0
    while i < len(lines):
        opening = FENCE.match(lines[i])
        if not opening:
            i += 1
            continue
        notes = NOTES.match(lines[i - 1]) if i > 0 else None
        end = i + 1
        while end < len(lines) and lines[end].strip() != opening.group(2):
            end += 1
        # Blocks left out or expected to fail are no examples to follow.
        noted = notes.group(1) if notes else ""
        if opening.group(3) == "sh" and "not run here" not in noted and "status=" not in noted:
            blocks.append([line.strip() for line in lines[i + 1:end]])
        i = end + 1
    return blocks


def examples(pages, command: str):
    """Up to MAX_EXAMPLES distinct lines that call the command, in page order."""
    found = []
    for page in pages:
        for block in command_blocks(page):
            for line in block:
                words = line.split()
                calls = len(words) >= 2 and words[0] == "cpchsim" and words[1] == command
                if (calls or (not command and words[:1] == ["cpchsim"])) and line not in found:
                    found.append(line)
    return found[:MAX_EXAMPLES]


def see_also(name: str, section: int, commands) -> str:
    pages = [("cpchsim", 1)] + [(f"cpchsim-{c}", 1) for c in commands if c != "help"]
    pages += [(p[0], 5) for p in FORMAT_PAGES]
    return ", ".join(f"\\fB{escaped(p)}\\fR({s})" for p, s in pages if (p, s) != (name, section))


def tail(command: str, name: str, commands, docs) -> list:
    out = []
    found = examples(docs, command)
    if found:
        out.append(".SH EXAMPLES")
        for line in found:
            out += [".PP", ".nf", escaped(line), ".fi"]
    files = FILES.get(command, [])
    if files:
        out.append(".SH FILES")
        for term, text in files:
            out += [".TP", ".B " + escaped(term), escaped(text)]
    if command in READS_MODELS:
        out += [".SH ENVIRONMENT", ".TP", ".B CPCHSIM_MODEL_PATH",
                escaped("more model folders, separated by colons, searched after a scenario's [run] model_dirs "
                        "and before the built-in one")]
    out += [".SH SEE ALSO", see_also(name, 1, commands)]
    return out


def page(name: str, help_text: str, version: str, more) -> str:
    out = [f'.TH {name.upper()} 1 "" "cpchsim {version}" "User Commands"']
    parts = sections(help_text)
    head = [line for line in parts[0][1] if line.strip()]
    usage = [line.replace("Usage: ", "").strip() for line in head if line.startswith(("Usage:", "       "))]
    description = " ".join(line for line in head if not line.startswith(("Usage:", "       ")))
    out += [".SH NAME", escaped(name) + " \\- " + escaped(description)]
    out += [".SH SYNOPSIS"] + [escaped(u) + "\n.br" for u in usage]
    out += [".SH DESCRIPTION", escaped(description)]
    for heading, lines in parts[1:]:
        items = entries(lines)
        out.append(".SH " + heading.upper())
        if not items:
            out.append(escaped(" ".join(line.strip() for line in lines if line.strip())))
        for term, text in items:
            if text:
                out += [".TP", ".B " + escaped(term), escaped(text)]
            else:
                out += [".PP", escaped(term)]
    return "\n".join(out + more) + "\n"


def markdown_section(text: str, start: str, end: str) -> str:
    """The text after the line that starts with start, up to end."""
    begin = text.index("\n", text.index("\n" + start) + 1) + 1
    stop = text.find(end, begin)
    return text[begin:stop if stop >= 0 else len(text)]


def roff_of_markdown(text: str) -> list:
    """Paragraphs, lists, fenced blocks, tables and ### headings in man(7).
    Indented text and blocks after a list item's first paragraph stay in it."""
    out, paragraph = [], []
    lines = text.split("\n")
    in_item = False

    def flush():
        if paragraph:
            out.append(inline(" ".join(paragraph)))
            paragraph.clear()

    def start_block(indented: bool):
        out.append('.IP "" 2' if indented and in_item else ".PP")

    i = 0
    while i < len(lines):
        line = lines[i]
        fence = FENCE.match(line)
        indented = line.startswith("  ")
        if NOTES.match(line):
            i += 1
        elif fence:
            flush()
            in_item = in_item and bool(fence.group(1))
            start_block(bool(fence.group(1)))
            indent, body, i = len(fence.group(1)), [], i + 1
            while i < len(lines) and lines[i].strip() != fence.group(2):
                body.append(escaped(lines[i][indent:]) if lines[i].strip() else "")
                i += 1
            i += 1
            out += [".nf"] + body + [".fi"]
            if i < len(lines) and lines[i].strip():
                start_block(lines[i].startswith("  "))
        elif line.startswith("#"):
            flush()
            in_item = False
            out.append(".SS " + inline(line.lstrip("#").strip()))
            i += 1
        elif line.startswith("|"):
            flush()
            in_item = False
            cells = [c.strip() for c in line.strip("|").split("|")]
            if not all(set(c) <= {"-", ":"} for c in cells):
                out += [".TP", inline(cells[0]), inline(" \\(em ".join(cells[1:]))]
            i += 1
        elif re.match(r"^- ", line):
            flush()
            in_item = True
            out.append(".IP \\(bu 2")
            paragraph.append(line[2:])
            i += 1
        elif not line.strip():
            flush()
            i += 1
            if i < len(lines) and lines[i].strip() and not FENCE.match(lines[i]) and not NOTES.match(lines[i]):
                if not re.match(r"^(- |#|\|)", lines[i]):
                    in_item = in_item and lines[i].startswith("  ")
                    start_block(lines[i].startswith("  "))
        else:
            if not indented:
                in_item = False
            paragraph.append(line.strip())
            i += 1
    flush()
    return out


def format_page(name: str, title: str, text: str, version: str, commands) -> str:
    out = [f'.TH {name.upper()} 5 "" "cpchsim {version}" "File Formats"']
    out += [".SH NAME", escaped(name) + " \\- " + escaped(title), ".SH DESCRIPTION"]
    out += roff_of_markdown(text)
    out += [".SH SEE ALSO", see_also(name, 5, commands)]
    # A paragraph mark right after a heading or before another is empty.
    cleaned = []
    for line in out:
        if line == ".PP" and cleaned and (cleaned[-1] == ".PP" or cleaned[-1].startswith((".SH", ".SS"))):
            continue
        cleaned.append(line)
    return "\n".join(cleaned) + "\n"


def main() -> int:
    cpchsim, source, output, version = sys.argv[1], Path(sys.argv[2]), Path(sys.argv[3]), sys.argv[4]
    (output / "man1").mkdir(parents=True, exist_ok=True)
    (output / "man5").mkdir(parents=True, exist_ok=True)
    docs = [(source / "README.md").read_text()] + [p.read_text() for p in sorted((source / "docs").glob("*.md"))]

    def help_of(*words):
        return subprocess.run([cpchsim, "help", *words], capture_output=True, text=True, check=True).stdout

    top = help_of()
    commands = [command for command, _ in entries(dict(sections(top)).get("Commands", []))]
    (output / "man1" / "cpchsim.1").write_text(page("cpchsim", top, version, tail("", "cpchsim", commands, docs)))
    for command in commands:
        name = f"cpchsim-{command}"
        (output / "man1" / f"{name}.1").write_text(
            page(name, help_of(command), version, tail(command, name, commands, docs)))
    for name, title, doc, start, end in FORMAT_PAGES:
        text = markdown_section((source / doc).read_text(), start, end)
        (output / "man5" / f"{name}.5").write_text(format_page(name, title, text, version, commands))
    return 0


if __name__ == "__main__":
    sys.exit(main())
