#!/usr/bin/env python3
"""The table of the models' attributes in docs/model.md, made from what
`cpchsim models` reports (and so from the models' description files).

  tools/attribute-table.py CPCHSIM docs/model.md            # check: status 1 when it differs
  tools/attribute-table.py CPCHSIM docs/model.md --update   # rewrite the table in place

The table sits between the lines "<!-- attribute table -->" and
"<!-- end of attribute table -->".
"""

import argparse
import re
import subprocess
import sys
from pathlib import Path

BEGIN = "<!-- attribute table -->"
END = "<!-- end of attribute table -->"
ATTRIBUTE = re.compile(r'^    "(?P<name>[^"]+)": (?P<type>\w+), default (?P<default>[^,]+)(?:, (?:range )?(?P<range>.*))?$')


def attribute_rows(cpchsim: str):
    listing = subprocess.run([cpchsim, "models"], capture_output=True, text=True, check=True).stdout
    rows, model, last = [], None, None
    for line in listing.splitlines():
        if line.startswith("model "):
            model = line.split()[1]
        elif line.startswith("packet format") or line.startswith("kernel distributions"):
            model = None
        elif model and (match := ATTRIBUTE.match(line)):
            last = [model, match["name"], match["type"], match["default"], match["range"] or "any", ""]
            rows.append(last)
        elif model and last and line.startswith("        "):
            last[5] = line.strip()
    return rows


def table_text(rows) -> str:
    lines = ["| Model | Attribute | Type | Default | Range | Meaning (unit) |", "|---|---|---|---|---|---|"]
    for model, name, kind, default, allowed, meaning in rows:
        lines.append(f'| `{model}` | "{name}" | {kind} | {default} | {allowed} | {meaning} |')
    return "\n".join(lines) + "\n"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("cpchsim")
    parser.add_argument("page", type=Path)
    parser.add_argument("--update", action="store_true")
    args = parser.parse_args()
    page = args.page.read_text()
    if BEGIN not in page or END not in page:
        print(f"{args.page}: no {BEGIN} ... {END} lines", file=sys.stderr)
        return 1
    head, rest = page.split(BEGIN, 1)
    written, tail = rest.split(END, 1)
    wanted = "\n" + table_text(attribute_rows(args.cpchsim))
    if args.update:
        args.page.write_text(head + BEGIN + wanted + END + tail)
        return 0
    if written != wanted:
        print(f"{args.page}: the attribute table differs from `cpchsim models`; "
              f"run tools/attribute-table.py CPCHSIM {args.page} --update\nwanted:{wanted}\nwritten:{written}",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
