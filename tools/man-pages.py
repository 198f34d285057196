#!/usr/bin/env python3
"""Man pages made from cpchsim's own help: cpchsim.1 and cpchsim-COMMAND.1.

  tools/man-pages.py CPCHSIM OUTPUT_DIR VERSION

Each page is the text of `cpchsim help [COMMAND]` in man(7) form, so the
pages say what the help says.
"""

import re
import subprocess
import sys
from pathlib import Path

HEADINGS = {"Arguments", "Options", "Commands", "Exit status"}
ENTRY = re.compile(r"^  (\S.*?)(?: {2,}(\S.*))?$")


def escaped(text: str) -> str:
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return "\\&" + text if text[:1] in (".", "'") else text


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


def page(name: str, help_text: str, version: str) -> str:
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
    return "\n".join(out) + "\n"


def main() -> int:
    cpchsim, output, version = sys.argv[1], Path(sys.argv[2]), sys.argv[3]
    output.mkdir(parents=True, exist_ok=True)

    def help_of(*words):
        return subprocess.run([cpchsim, "help", *words], capture_output=True, text=True, check=True).stdout

    top = help_of()
    (output / "cpchsim.1").write_text(page("cpchsim", top, version))
    for command, _ in entries(dict(sections(top)).get("Commands", [])):
        (output / f"cpchsim-{command}.1").write_text(page(f"cpchsim-{command}", help_of(command), version))
    return 0


if __name__ == "__main__":
    sys.exit(main())
